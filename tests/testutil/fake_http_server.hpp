// A small HTTP/1.1 server on 127.0.0.1 and a port of the kernel's choosing,
// for tests that need a peer: another real-time server, a CGI program, a
// proxy. Each connection is served on a thread of its own, with keep-alive;
// every request is recorded before the handler answers it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::testutil {

struct FakeRequest {
  std::string method;
  std::string target;                         // as sent: a path, an absolute URL or host:port
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body = R"({"result":"ok"})";
  // Never answer: the connection is held open until the server stops.
  bool hang = false;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler = {});
  ~FakeHttpServer();  // stops
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }
  std::string URL() const;  // http://127.0.0.1:port

  void SetHandler(Handler handler);
  std::vector<FakeRequest> Requests() const;
  // Connections accepted so far (keep-alive reuse shows as fewer).
  std::size_t Connections() const;
  // Waits until at least n requests arrived; false at the deadline.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  // Closes the listener and every connection, releases hanging answers and
  // joins the threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kestrova::testutil
