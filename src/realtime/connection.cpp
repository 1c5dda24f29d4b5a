/*
 * Implements the small per-connection store and the printed forms of the peer's address. Store
 * access goes through storeMutex_, while the address is fixed at construction and needs no lock.
 */
#include "realtime/connection.hpp"

#include <fmt/format.h>

#include "metrics/registry.hpp"

namespace kestrova::realtime {

metrics::Gauge& OpenWebSockets() {
  // The gauge is registered on the first call only; later calls return the same one.
  static auto& gauge = metrics::Registry::Default().AddGauge(
      "kestrova_websocket_connections_open", "WebSocket connections open, authenticated or not.");
  return gauge;
}

std::string Connection::Get(const std::string& key) const {
  std::lock_guard lock(storeMutex_);
  if (key == "socketId") return socketId_;
  if (key == "userId") return userId_;
  if (key == "session_id") return sessionId_;
  // An unknown key reads as empty, and Set ignores it.
  return {};
}

void Connection::Set(const std::string& key, std::string value) {
  std::lock_guard lock(storeMutex_);
  if (key == "socketId") {
    socketId_ = std::move(value);
    // Kept in step with socketId_ under the lock, so Authenticated() can answer without taking it.
    // Setting an empty id turns it off again.
    authenticated_.store(!socketId_.empty(), std::memory_order_release);
  } else if (key == "userId")
    userId_ = std::move(value);
  else if (key == "session_id")
    sessionId_ = std::move(value);
}

std::string Connection::RequestURL() const {
  std::lock_guard lock(storeMutex_);
  return requestURL_;
}

void Connection::SetRequestURL(std::string url) {
  std::lock_guard lock(storeMutex_);
  requestURL_ = std::move(url);
}

std::string Connection::RemoteAddrPort() const {
  // A colon marks an IPv6 address, bracketed to set off the port: "[::1]:8080".
  if (remoteIP_.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", remoteIP_, remotePort_);
  return fmt::format("{}:{}", remoteIP_, remotePort_);
}

std::string RemoteAddrOf(const registry::SocketPtr& socket) {
  if (!socket) return {};
  if (auto* c = dynamic_cast<const Connection*>(socket.get())) return c->RemoteAddrPort();
  return socket->RemoteAddress();
}

}  // namespace kestrova::realtime
