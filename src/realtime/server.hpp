// The server: one listener for both faces (WebSocket hub on GET "/", the
// HTTP API on every other route), TLS or plain, on a fixed port or the first
// free one of a range.
#pragma once

#include "realtime/http_router.hpp"
#include "realtime/write_path.hpp"
#include "realtime/ws_handlers.hpp"
#include "support/kt_error.hpp"

#include <memory>
#include <string>

namespace kestrova::realtime {

class Server {
 public:
  // Reads the configuration in force; the logs must be set up already.
  // ioThreads: the I/O loops, one thread each.
  static std::unique_ptr<Server> New(int ioThreads);
  ~Server();

  // The route tables register the HTTP routes and the WebSocket
  // dispatcher here before Run.
  Router& GetRouter();
  void SetWsHandlers(WsHandlers handlers);

  // Serves until the listener fails or Stop is called; returns why.
  KTError Run();
  // Closes the listener from any thread; Run then returns.
  void Stop();
  // The port bound by Run (0 before).
  int Port() const;
  // How the I/O loops write to sockets.
  WritePath Writes() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::realtime
