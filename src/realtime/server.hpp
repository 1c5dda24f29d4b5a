// The server: one listener for both faces (WebSocket hub on GET "/", the
// HTTP API on every other route), TLS or plain, on a fixed port or the first
// free one of a range. With node.internal_listen a second, plain-HTTP
// listener on a fixed address serves every HTTP route and no WebSocket;
// with node.internal_only the public one then keeps only the routes of
// Face::Public.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "realtime/http_router.hpp"
#include "realtime/write_path.hpp"
#include "realtime/ws_handlers.hpp"
#include "support/kt_error.hpp"

namespace kestrova::realtime {

class Server {
 public:
  // Reads the configuration in force; the logs must be set up already.
  // ioThreads: the I/O loops, one thread each; tasks: where the handlers
  // and WebSocket messages run, which outlive the server.
  static std::unique_ptr<Server> New(int ioThreads, tasks::Pools& tasks);
  ~Server();

  // The route tables register the HTTP routes and the WebSocket
  // dispatcher here before Run.
  Router& GetRouter();
  tasks::Pools& Tasks() const;
  // The server's stop: the route tables read it (/health), BeginDrain and
  // CloseWebSockets move it on.
  services::DrainGate& Drain() const;
  void SetWsHandlers(WsHandlers handlers);

  // Called by Run on its thread once the listeners are bound and before the
  // first connection is accepted (systemd's readiness).
  void SetOnListening(std::function<void()> fn);

  // Serves until a listener fails or Stop is called; returns why.
  KTError Run();
  // Closes the listeners from any thread; Run then returns.
  void Stop();

  // A graceful stop (see services::DrainPhase), from any thread. Run keeps running:
  // the caller ends the process when the drain is done.
  // Closes the listeners and enters Finishing.
  void BeginDrain();
  // Enters Closing.
  void CloseWebSockets();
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
