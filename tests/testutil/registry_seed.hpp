// Connected users in the registry without a network, registered the way
// authentication registers them (typed device kind and chosen state, the
// socket beside its id in its session).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "registry/registry.hpp"
#include "testutil/recording_socket.hpp"

namespace kestrova::testutil {

struct SocketSeed {
  std::string user{};
  std::string session{};
  std::string socket{};
  std::string autoState = "online";
  std::string deviceType{};                   // "iOS", "Android", anything else
  std::optional<registry::Time> expire{};     // default: an hour from now
  std::optional<std::string> connectState{};  // the user's chosen state; default: left as it is
  // The socket to register; default: a new RecordingSocket named socket.
  // A null one is registered as a connection that is gone.
  std::optional<std::shared_ptr<RecordingSocket>> recording{};
};

// Lists the socket under the user's session (both made as needed, the
// user's id set) and registers it. Returns the registered socket.
std::shared_ptr<RecordingSocket> SeedSocket(registry::WriteView& view, const SocketSeed& seed);

}  // namespace kestrova::testutil
