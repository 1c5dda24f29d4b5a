// One outbound HTTP client over libcurl: a transport (proxy, idle-connection
// cap) and a time limit. Safe for concurrent use: every thread keeps its
// own easy handle per client, so a thread's connections are reused from one
// request to the next without the handles ever being shared.
#pragma once

#include "outbound/client.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrova::outbound {

struct PostRequest {
  std::string url;
  Header headers;
  std::string body;
  std::string basicUser;  // server Basic credentials; none when both empty
  std::string basicPassword;
  bool basicAuth = false;
  std::chrono::milliseconds deadline{0};  // overrides the client's limit when not 0
  std::size_t maxResponseBytes = 0;        // 0: no bound; past it the body fails
};

struct PostResponse {
  long status = 0;
  std::string body;
  // The status arrived but the body did not (a reset, the deadline).
  KTError bodyErr;
  // The exchange ended at its time limit (before or after the status), as
  // opposed to a quick failure such as a refused connection.
  bool timedOut = false;
};

class HttpClient {
 public:
  // timeout 0: no limit of the client's own.
  HttpClient(Transport transport, std::chrono::milliseconds timeout);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs the request. A transport failure comes back as an error whose
  // text names the method, the URL and libcurl's reason, beside a response
  // that says only whether the time limit ended it.
  Result<PostResponse> Post(const PostRequest& request) const;

  const Transport& transport() const { return transport_; }

 private:
  const std::uint64_t id_;  // keys the per-thread handles
  const Transport transport_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace kestrova::outbound
