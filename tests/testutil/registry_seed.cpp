/*
 * Enters a user, session and socket into the registry through a WriteView, then sets the returned
 * session's expiry and device type.
 */
#include "testutil/registry_seed.hpp"

#include <chrono>

namespace kestrova::testutil {

std::shared_ptr<RecordingSocket> SeedSocket(registry::WriteView& view, const SocketSeed& seed) {
  using namespace std::chrono_literals;
  auto& info = view.FindOrAdd(seed.user);
  info.UserID = seed.user;
  if (seed.connectState) info.SetConnectState(*seed.connectState);
  // Tests the optional, not the pointer: a null socket given on purpose stays null.
  auto socket = seed.recording ? *seed.recording : std::make_shared<RecordingSocket>(seed.socket);
  auto& session = view.AddSocket(seed.user, seed.session, seed.socket, socket, seed.autoState);
  session.Expire = seed.expire.value_or(std::chrono::system_clock::now() + 1h);
  session.SetDeviceType(seed.deviceType);
  return socket;
}

}  // namespace kestrova::testutil
