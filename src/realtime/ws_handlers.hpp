// What the WebSocket sessions hand their events to. The network layer knows
// no action; the dispatcher above it fills these before the server runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "realtime/http_router.hpp"
#include "registry/socket.hpp"
#include "services/drain_gate.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::realtime {

struct WsHandlers {
  // On the connection's I/O thread, once the upgrade is done; must not wait.
  std::function<void(const registry::SocketPtr&, std::string_view userAgent)> onConnect;
  // One text frame; on the task pool, one frame of a connection at a time.
  std::function<void(const registry::SocketPtr&, std::string_view message)> onMessage;
  // On the task pool after the connection has closed.
  std::function<void(const registry::SocketPtr&)> onDisconnect;
  // The reply to a frame that no worker could take; on the I/O thread.
  std::function<std::string(std::string_view message)> busyReply;
};

// Both faces of a listener, as the sessions see them.
struct Handlers {
  Router http;
  WsHandlers ws;
  // Whether GET "/" upgrades; where not, it is a route like any other.
  bool webSockets = true;
  // Where handlers and WebSocket messages run: the server's task pools.
  tasks::Pools* tasks = nullptr;
  // The server's stop, which the sessions follow.
  services::DrainGate* drain = nullptr;
};

}  // namespace kestrova::realtime
