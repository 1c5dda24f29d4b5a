// What the registry and the handlers need of one open WebSocket. The hub
// implements it; tests implement it without a network.
#pragma once

#include <memory>
#include <string>

namespace kestrova::registry {

class Socket {
 public:
  virtual ~Socket() = default;

  // Queues a frame for writing and returns at once; never waits for the
  // network, so it may be called under the registry lock. A frame sent to
  // a full queue or a closed socket is dropped.
  virtual void Send(const std::shared_ptr<const std::string>& frame) = 0;

  // Asks the hub to close the connection and returns at once. The hub's
  // disconnect callback runs later on the task pool and takes the registry
  // lock itself, so this is safe to call under the write lock.
  virtual void Close() = 0;

  virtual bool IsClosed() const = 0;

  // The per-connection store: "socketId", "userId", "session_id". Empty
  // text when a key was never set. Safe from any thread.
  virtual std::string Get(const std::string& key) const = 0;
  virtual void Set(const std::string& key, std::string value) = 0;

  // The address of the peer, without port.
  virtual std::string RemoteAddress() const = 0;

  // This server as the client reached it: "https" when the upgrade request
  // came over TLS, else "http", then "://" and the request's Host header as
  // received (with its port, if any), no path. Calls record it as the
  // party's origin so that answers can be sent back to this server. Empty
  // when the socket has no upgrade request behind it.
  virtual std::string RequestURL() const { return {}; }
};

using SocketPtr = std::shared_ptr<Socket>;

}  // namespace kestrova::registry
