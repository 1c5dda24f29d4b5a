// Call signalling in process: the real action table and dispatcher, the
// real database (a scratch copy of the schema), sockets that record what
// they are sent, and a push sender that records what it is handed.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registry/registry.hpp"
#include "routes/ws_actions.hpp"
#include "support/json.hpp"
#include "testutil/pg.hpp"
#include "testutil/recording_push_sender.hpp"
#include "testutil/recording_socket.hpp"
#include "testutil/services.hpp"

namespace kestrova::calls::test {

namespace json = support::json;
using SocketPtr = std::shared_ptr<testutil::RecordingSocket>;

// User agents of the three kinds of client.
inline constexpr const char* BrowserAgent = "Mozilla/5.0 (X11; Linux x86_64)";
inline constexpr const char* IOSAppAgent = "Mozilla/5.0 (iPhone) KestrovaiOS/7.1";
inline constexpr const char* AndroidAppAgent = "Mozilla/5.0 (Linux; Android 12) KestrovaAOS/7.1";

struct SessionSpec {
  std::string userAgent = BrowserAgent;
  std::string deviceToken{};  // "token" or, for iOS, "token,voipToken"
  std::string decimalID{};    // the row id in decimal; made up when empty
  int expiresInSeconds = 3600;
};

// How a device announces itself in "connect_s".
struct Capabilities {
  bool webrtc = true;   // voice and video
  bool screen = false;  // screen shares
};

struct Device {
  SocketPtr socket;
  std::string user;
  std::string session;
  std::string socketID() const { return socket->Get("socketId"); }
};

class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static testutil::ScratchDatabase& Db();

  // This server becomes the main server of a federation whose one node
  // connection is 127.0.0.1:peerPort; the installation's base URL names
  // 127.0.0.1. The server itself is reached as http://127.0.0.1:3000.
  void UseFederation(int peerPort, const std::string& pushNotification = "");

  // A user of the database: connectState "o" is an explicit offline.
  std::string AddUser(const std::string& connectState = "");
  // A login session; returns its session id.
  std::string AddSession(const std::string& user, const SessionSpec& spec = {});
  // A socket that authenticated with "connect_s" under a new session.
  Device Connect(const std::string& user, const Capabilities& caps = {},
                 const SessionSpec& spec = {});
  // Another socket of the same session.
  Device ConnectAgain(const Device& device, const Capabilities& caps = {});

  // Sends one frame through the dispatcher; returns the frames the socket
  // received meanwhile (the reply last).
  std::vector<json::object> Act(const Device& device, json::object frame);
  json::object Reply(const Device& device, json::object frame);
  // The frames a socket got since the last look.
  std::vector<json::object> Fresh(const Device& device);
  // The socket closes; the server's disconnect path runs.
  void Close(const Device& device);

  registry::WebRTCInfo CallOf(const std::string& user) const;
  bool Registered(const std::string& user) const;

  // The frames of the usual steps.
  json::object CallFrame(const Device& caller, const std::string& callee,
                         const std::string& type = "video");
  json::object AnswerFrame(const Device& callee, const std::string& caller,
                           const std::string& status);

  std::shared_ptr<testutil::RecordingPushSender> pushes_ =
      std::make_shared<testutil::RecordingPushSender>();
  testutil::TestServices services_{pushes_};
  routes::ActionTable actions_ = routes::ActionsByName(services_);
  std::string prefix_;

 private:
  std::map<const testutil::RecordingSocket*, std::size_t> seen_;
};

// The frames' texts as JSON objects.
std::vector<json::object> Objects(const std::vector<std::string>& texts);
std::string S(const json::value& v);
// The frame with that "action", if any.
std::optional<json::object> WithAction(const std::vector<json::object>& frames,
                                       const std::string& action);

}  // namespace kestrova::calls::test
