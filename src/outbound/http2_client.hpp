// One long-lived HTTP/2 connection per host, many requests in flight on it.
// APNs asks its providers to keep their connections open and to multiplex
// notifications over them instead of opening one per notification, and a
// batch of 500 FCM sends should not go one after another. A libcurl multi
// handle on a thread of its own does the I/O; callers on any thread hand it
// requests and get each answer through a callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "outbound/client.hpp"
#include "support/kt_error.hpp"

namespace kestrova::outbound {

struct Http2Request {
  std::string url;                   // https only
  std::vector<std::string> headers;  // "name: value"; a value holding CR, LF or NUL is refused
  std::string body;                  // always POSTed
};

struct Http2Response {
  long status = 0;  // 0 when err is set
  std::string body;
  // Response headers by lower-case name (the last value of a repeated one).
  std::map<std::string, std::string> headers;
  long httpVersion = 0;  // 2 for HTTP/2, 1 for HTTP/1.x
  KTError err;           // no answer: refused, unreachable, time limit, TLS, too large
};

class Http2Client {
 public:
  struct Options {
    outbound::Transport transport;  // the proxy (a CONNECT tunnel for https) or none
    std::string caFile;             // PEM bundle to trust; empty: the system's trust store
    // Connecting, the proxy tunnel and the TLS handshake together.
    std::chrono::milliseconds connectTimeout{10000};
    // A whole request, from the moment it is handed over (waiting for a
    // stream included) to the last byte of the answer.
    std::chrono::milliseconds requestTimeout{30000};
    // Requests handed over and not yet answered; past it Submit refuses.
    std::size_t maxPending = 20000;
    std::size_t maxResponseBytes = 64 * 1024;
    // Streams open at once on the connection (the server may allow fewer).
    long maxConcurrentStreams = 1000;
  };

  using Done = std::function<void(Http2Response)>;

  // name labels the thread and the errors ("APNs", "FCM").
  Http2Client(std::string name, Options options);
  // Answers what is still pending with an error and joins the thread.
  ~Http2Client();
  Http2Client(const Http2Client&) = delete;
  Http2Client& operator=(const Http2Client&) = delete;

  // Sends the request; done runs exactly once with the answer, on the
  // client's thread (so it must not block: hand longer work to a pool), or
  // on the calling thread when the request is refused at once.
  void Submit(Http2Request request, Done done);
  // Sends and waits for the answer (bounded by the time limits).
  Http2Response Perform(Http2Request request);

  // Connections opened so far.
  std::size_t ConnectionsOpened() const;
  const Options& options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Requests of every client handed over and not yet done with: answered and
// their callback returned. A stop waits for these, as it waits for tasks:
// a push on the wire is work of an event already accepted.
std::size_t Http2RequestsInFlight();

// text as one segment of a URL path: everything but the unreserved
// characters percent-escaped, so that a stored value never changes the path.
std::string EscapePathSegment(std::string_view text);

// A header value, or an error when the value would break the header block.
KTError CheckHeaderValue(std::string_view name, std::string_view value);

}  // namespace kestrova::outbound
