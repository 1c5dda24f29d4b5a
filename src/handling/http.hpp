// An HTTP request as the route handlers see it: fully read, and the
// response built in memory. Free of Beast, so that handlers compile
// without it; the network layer fills and sends these.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace kestrova::handling {

struct HttpRequest {
  std::string Method;                                        // "GET", "POST", ...
  std::string Path;                                          // the URL path, without the query
  std::string Query;                                         // the raw query string, without "?"
  std::string Proto;                                         // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> Headers;  // in arrival order
  std::string Body;
  // The body could not be read in full (it exceeded the body limit or the
  // connection failed while reading it); Body holds what arrived.
  std::string BodyError;
  std::string RemoteIP;  // the connection's peer, without port

  // The first value of a header, names compared case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
  // The value of a cookie of the "Cookie" header; none when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
};

struct HttpResponse {
  int Status = 0;  // 0: nothing written yet
  std::string ContentType;
  std::string Body;
  // Error texts collected while handling, shown in the access log.
  std::string Errors;

  bool Written() const { return Status != 0; }
  // Both do nothing once the answer is given (AnswerNow).
  void JSON(int status, const support::json::object& body);
  void Text(int status, std::string body);

  // Gives the answer written so far, for a handler on a task that must
  // answer in the middle of its work (the one way to do so): the client
  // has it at once while the handler goes on. From then on the answer
  // stands (later writes are ignored), so a request is answered exactly
  // once. Where the network layer set no SendEarly (handlers on the I/O
  // thread, tests), the answer stays here and goes out when the handler
  // returns.
  void AnswerNow();
  bool Answered() const { return answered_; }

  // Set by the network layer for a handler that runs on a task: called
  // once, on the handler's task, with the answer to send.
  std::function<void(HttpResponse)> SendEarly;

 private:
  bool answered_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

}  // namespace kestrova::handling
