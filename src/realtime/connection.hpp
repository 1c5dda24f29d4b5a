// What every WebSocket connection of the hub shares whatever its transport:
// the per-connection store and the peer's address. Free of Beast, so the
// action handlers and tests can use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "metrics/counters.hpp"
#include "registry/socket.hpp"

namespace kestrova::realtime {

// WebSocket sessions upgraded and not yet reported closed (their
// disconnect callback handed to the task pool); kept by the sessions.
metrics::Gauge& OpenWebSockets();

class Connection : public registry::Socket {
 public:
  Connection(std::string remoteIP, std::uint16_t remotePort)
      : remoteIP_(std::move(remoteIP)), remotePort_(remotePort) {}

  std::string Get(const std::string& key) const override;
  void Set(const std::string& key, std::string value) override;
  std::string RemoteAddress() const override { return remoteIP_; }
  std::string RequestURL() const override;
  // Set once from the upgrade request, before any handler sees the socket.
  void SetRequestURL(std::string url);
  // ip:port, as the connect and disconnect lines show it.
  std::string RemoteAddrPort() const;
  // Whether the connection has been given its socket id, which only a
  // successful authentication does. Read by the connection's loop to hold
  // it to the time it has to authenticate.
  bool Authenticated() const { return authenticated_.load(std::memory_order_acquire); }

 private:
  // Handlers (task pool) and the disconnect path (task pool) read and write
  // the store concurrently; the three keys are all it ever holds.
  mutable std::mutex storeMutex_;
  std::string socketId_;
  std::string userId_;
  std::string sessionId_;
  std::string requestURL_;  // guarded by storeMutex_ as well
  std::atomic<bool> authenticated_{false};
  const std::string remoteIP_;
  const std::uint16_t remotePort_;
};

// ip:port of a socket when it is one of ours, else its address.
std::string RemoteAddrOf(const registry::SocketPtr& socket);

}  // namespace kestrova::realtime
