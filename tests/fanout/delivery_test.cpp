#include "fanout/delivery.hpp"

#include "registry/registry.hpp"
#include "testutil/drain.hpp"
#include "testutil/recording_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::fanout {
namespace {

[[maybe_unused]] const auto* drainAtEnd = ::testing::AddGlobalTestEnvironment(new testutil::DrainTasksAtEnd);

using namespace std::chrono_literals;
using testutil::RecordingSocket;
namespace json = support::json;

struct SocketSpec {
  std::string id;
  std::string autoState = "online";
};

struct SessionSpec {
  SessionSpec(std::string i, std::vector<SocketSpec> s, bool e = false, std::string d = {})
      : id(std::move(i)), sockets(std::move(s)), expired(e), deviceType(std::move(d)) {}
  std::string id;
  std::vector<SocketSpec> sockets;
  bool expired;
  std::string deviceType;
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { store().ResetForTest(); }
  void TearDown() override { store().ResetForTest(); }

  static registry::Store& store() { return registry::Store::Instance(); }

  // Registers a user with its sessions; returns its sockets by id.
  std::map<std::string, std::shared_ptr<RecordingSocket>> addUser(const std::string& userID,
                                                                  const std::vector<SessionSpec>& sessions,
                                                                  const std::string& connectState = {}) {
    std::map<std::string, std::shared_ptr<RecordingSocket>> out;
    registry::WriteView view(store());
    auto& info = view.FindOrAdd(userID);
    info.UserID = userID;
    info.ConnectState = connectState;
    for (const auto& s : sessions) {
      registry::Session session;
      session.Expire = std::chrono::system_clock::now() + (s.expired ? -1s : 1h);
      session.DeviceType = s.deviceType;
      for (const auto& sock : s.sockets) {
        session.AutoState[sock.id] = sock.autoState;
        auto socket = std::make_shared<RecordingSocket>(sock.id);
        view.SetSocket(sock.id, socket);
        out[sock.id] = socket;
        sockets_[sock.id] = socket;
      }
      info.Sessions[s.id] = session;
    }
    return out;
  }

  bool userRegistered(const std::string& userID) {
    return registry::ReadView(store()).Find(userID) != nullptr;
  }

  static json::object frame(std::string action, std::string key, std::string value) {
    json::object o;
    o["result"] = "ok";
    o["action"] = std::move(action);
    o[key] = std::move(value);
    return o;
  }

  std::map<std::string, std::shared_ptr<RecordingSocket>> sockets_;
};

TEST_F(DeliveryTest, SendNotifyWritesTheSameBytesToEverySocketOfTheUser) {
  auto s = addUser("u1", {{"sess-web", {{"tab1"}, {"tab2"}}}, {"sess-phone", {{"phone"}}, false, "iOS"}});

  ASSERT_FALSE(sendNotify({"u1"}, frame("notify_x", "chat_id", "c1")));

  for (const auto& id : {"tab1", "tab2", "phone"}) {
    ASSERT_TRUE(s[id]->WaitForFrames(1)) << id;
    EXPECT_EQ(s[id]->Texts(), std::vector<std::string>{R"({"action":"notify_x","chat_id":"c1","result":"ok"})"});
  }
  // One encoding shared by every socket, never a copy per socket.
  EXPECT_EQ(s["tab1"]->Frames()[0].get(), s["tab2"]->Frames()[0].get());
  EXPECT_EQ(s["tab1"]->Frames()[0].get(), s["phone"]->Frames()[0].get());
}

TEST_F(DeliveryTest, SendNotifyToAUserListedTwiceWritesTwice) {
  auto s = addUser("u1", {{"sess", {{"a"}}}});
  ASSERT_FALSE(sendNotify({"u1", "u1"}, frame("notify_x", "id", "1")));
  ASSERT_TRUE(s["a"]->WaitForFrames(2));
  EXPECT_EQ(s["a"]->FrameCount(), 2u);
}

TEST_F(DeliveryTest, SendNotifyRemovesExpiredSessionsAndSkipsTheirSockets) {
  auto s = addUser("u1", {{"old", {{"stale"}}, true}});
  auto w = addUser("witness", {{"sess", {{"w"}}}});

  // Users are handled in order on one task, so once the witness has its
  // frame the first user has been dealt with.
  ASSERT_FALSE(sendNotify({"u1", "witness"}, frame("notify_x", "id", "1")));
  ASSERT_TRUE(w["w"]->WaitForFrames(1));

  EXPECT_EQ(s["stale"]->FrameCount(), 0u);
  EXPECT_TRUE(s["stale"]->IsClosed());
  EXPECT_FALSE(userRegistered("u1"));
}

TEST_F(DeliveryTest, SendNotifySkipsAVanishedSocketAndReachesTheOthers) {
  auto s = addUser("u1", {{"sess", {{"gone"}, {"here"}}}});
  // Listed in the session but no longer in the socket map.
  registry::WriteView(store()).DeleteSockets({"gone"});
  ASSERT_FALSE(sendNotify({"u1"}, frame("notify_x", "id", "1")));
  ASSERT_TRUE(s["here"]->WaitForFrames(1));
  EXPECT_EQ(s["gone"]->FrameCount(), 0u);
}

TEST_F(DeliveryTest, SendNotifyOfUnknownUsersIsNoError) {
  auto w = addUser("witness", {{"sess", {{"w"}}}});
  ASSERT_FALSE(sendNotify({"nobody", "", "witness"}, frame("notify_x", "id", "1")));
  ASSERT_TRUE(w["w"]->WaitForFrames(1));
}

TEST_F(DeliveryTest, UnencodablePayloadFailsBeforeTouchingTheRegistry) {
  auto s = addUser("u1", {{"old", {{"stale"}}, true}});
  json::object bad = frame("notify_x", "id", "1");
  bad["ratio"] = std::numeric_limits<double>::quiet_NaN();

  auto err = sendNotify({"u1"}, bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().rfind("failed to parse send parameters: sendParameter:[map[", 0), 0u) << err.Error();
  EXPECT_NE(err.Error().find("error:[json: unsupported value: NaN]"), std::string::npos) << err.Error();

  err = SendNotifyWithoutSpecifiedId("u1", "", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().rfind("failed to parse send parameters:", 0), 0u);

  {
    registry::WriteView view(store());
    fanout::VanishedSockets vanished;
    err = ToUsers(view, {"u1"}, bad, vanished);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().rfind("failed to parse send parameter: param:[", 0), 0u) << err.Error();

  // The expired session would have been swept by any delivery that ran.
  EXPECT_TRUE(userRegistered("u1"));
  EXPECT_FALSE(s["stale"]->IsClosed());
}

TEST_F(DeliveryTest, WithoutSpecifiedIdSkipsTheSendingSocket) {
  auto s = addUser("u1", {{"sess", {{"A"}, {"B"}}}, {"phone", {{"C"}}}});
  ASSERT_FALSE(SendNotifyWithoutSpecifiedId("u1", "A", frame("notify_message_read_myself", "chat_id", "c1")));
  EXPECT_EQ(s["A"]->FrameCount(), 0u);
  EXPECT_EQ(s["B"]->Texts(),
            std::vector<std::string>{R"({"action":"notify_message_read_myself","chat_id":"c1","result":"ok"})"});
  EXPECT_EQ(s["C"]->FrameCount(), 1u);
}

TEST_F(DeliveryTest, WithoutSpecifiedIdToALoneSocketSendsNothing) {
  auto s = addUser("u1", {{"sess", {{"A"}}}});
  EXPECT_FALSE(SendNotifyWithoutSpecifiedId("u1", "A", frame("notify_x", "id", "1")));
  EXPECT_FALSE(SendNotifyWithoutSpecifiedId("nobody", "A", frame("notify_x", "id", "1")));
  EXPECT_EQ(s["A"]->FrameCount(), 0u);
}

TEST_F(DeliveryTest, WithoutSpecifiedIdUnderTheCallersWriteLock) {
  auto s = addUser("u1", {{"sess", {{"A"}, {"B"}}}, {"old", {{"stale"}}, true}});
  fanout::VanishedSockets vanished;
  {
    // Taking the lock again would deadlock; the test would hang here.
    registry::WriteView view(store());
    EXPECT_FALSE(SendNotifyWithoutSpecifiedId(view, "u1", "A", frame("notify_x", "id", "1"), vanished));
  }
  EXPECT_EQ(vanished.tag, "notify_x");
  EXPECT_TRUE(vanished.ids.empty());
  EXPECT_EQ(s["B"]->FrameCount(), 1u);
  EXPECT_EQ(s["stale"]->FrameCount(), 0u);
  EXPECT_TRUE(s["stale"]->IsClosed());
}

TEST_F(DeliveryTest, ToUserStopsAtAVanishedSocket) {
  auto s = addUser("u1", {{"sess", {{"a-gone"}, {"b-here"}}}});
  registry::WriteView(store()).DeleteSockets({"a-gone"});
  auto err = ToUser("u1", "", frame("notify_x", "id", "1"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "WebSocket session is not present: id:[a-gone]");
  // Sockets of a session are walked in id order, so b-here came after.
  EXPECT_EQ(s["b-here"]->FrameCount(), 0u);
}

TEST_F(DeliveryTest, ToUserOfAnUnknownUserIsNoError) {
  EXPECT_FALSE(ToUser("nobody", "", frame("notify_x", "id", "1")));
}

TEST_F(DeliveryTest, ToUserKeepsExpiredSessions) {
  auto s = addUser("u1", {{"old", {{"stale"}}, true}, {"sess", {{"A"}, {"B"}}}});
  ASSERT_FALSE(ToUser("u1", "A", frame("notify_x", "id", "1")));
  EXPECT_EQ(s["A"]->FrameCount(), 0u);
  EXPECT_EQ(s["B"]->FrameCount(), 1u);
  EXPECT_EQ(s["stale"]->FrameCount(), 1u);
  EXPECT_FALSE(s["stale"]->IsClosed());
}

TEST_F(DeliveryTest, ToUsersSweepsAndWritesUnderTheCallersLock) {
  auto s = addUser("u1", {{"old", {{"stale"}}, true}, {"sess", {{"A"}}}});
  auto t = addUser("u2", {{"sess", {{"B"}}}});
  auto gone = addUser("u3", {{"sess", {{"C-gone"}, {"D"}}}});
  registry::WriteView(store()).DeleteSockets({"C-gone"});
  fanout::VanishedSockets vanished;
  {
    registry::WriteView view(store());
    EXPECT_FALSE(ToUsers(view, {"u1", "u2", "nobody", "u3"}, frame("notify_x", "id", "1"), vanished));
  }
  // Noted under the lock, for the caller to log once it is let go.
  EXPECT_EQ(vanished.ids, std::vector<std::string>{"C-gone"});
  EXPECT_EQ(gone["D"]->FrameCount(), 1u);
  EXPECT_EQ(s["A"]->FrameCount(), 1u);
  EXPECT_EQ(s["stale"]->FrameCount(), 0u);
  EXPECT_TRUE(s["stale"]->IsClosed());
  EXPECT_EQ(t["B"]->FrameCount(), 1u);
}

struct Notice {
  std::string ChatID;
  std::string Action;
  bool Mentioned = false;
  KT_RECORD(Notice, KT_FIELD(ChatID, "chat_id"), KT_FIELD(Action, "action"), KT_FIELD(Mentioned, "mentioned"))
};

TEST_F(DeliveryTest, RecordPayloadKeepsDeclarationOrder) {
  auto s = addUser("u1", {{"sess", {{"A"}}}});
  Notice n{"c1", "notify_add_message", true};
  ASSERT_FALSE(SendNotifyWithoutSpecifiedId("u1", "", n));
  EXPECT_EQ(s["A"]->Texts(),
            std::vector<std::string>{R"({"chat_id":"c1","action":"notify_add_message","mentioned":true})"});
  EXPECT_EQ(Payload(n).ActionTag(), "");
  EXPECT_EQ(Payload(frame("notify_x", "id", "1")).ActionTag(), "notify_x");
}

TEST_F(DeliveryTest, MapPayloadIsEncodedWithSortedKeysAtEveryLevel) {
  auto s = addUser("u1", {{"sess", {{"A"}}}});
  json::object inner;
  inner["z"] = 1;
  inner["a"] = "<b>";
  json::object payload;
  payload["result"] = "ok";
  payload["action"] = "notify_x";
  payload["data"] = inner;
  ASSERT_FALSE(SendNotifyWithoutSpecifiedId("u1", "", payload));
  EXPECT_EQ(s["A"]->Texts(),
            std::vector<std::string>{R"({"action":"notify_x","data":{"a":"\u003cb\u003e","z":1},"result":"ok"})"});
}

// Presence decides for sendNotify and ToUsers only; the self notification
// and ToUser reach every socket whatever the user chose.
struct PresenceCase {
  std::string name;
  std::string connectState;
  std::vector<std::string> autoStates;
  bool presenceDelivers;
};

class PresenceTest : public DeliveryTest, public ::testing::WithParamInterface<PresenceCase> {
 protected:
  std::vector<std::shared_ptr<RecordingSocket>> addCase() {
    SessionSpec session{"sess", {}};
    for (std::size_t i = 0; i < GetParam().autoStates.size(); ++i) {
      session.sockets.push_back({"s" + std::to_string(i), GetParam().autoStates[i]});
    }
    auto m = addUser("u1", {session}, GetParam().connectState);
    std::vector<std::shared_ptr<RecordingSocket>> out;
    for (auto& [id, sock] : m) out.push_back(sock);
    return out;
  }
  static std::size_t expected(bool delivers) { return delivers ? 1 : 0; }
};

TEST_P(PresenceTest, SendNotify) {
  auto socks = addCase();
  auto w = addUser("witness", {{"w", {{"w"}}}});
  ASSERT_FALSE(sendNotify({"u1", "witness"}, frame("notify_x", "id", "1")));
  ASSERT_TRUE(w["w"]->WaitForFrames(1));
  for (auto& s : socks) EXPECT_EQ(s->FrameCount(), expected(GetParam().presenceDelivers));
}

TEST_P(PresenceTest, ToUsers) {
  auto socks = addCase();
  {
    registry::WriteView view(store());
    fanout::VanishedSockets vanished;
    ASSERT_FALSE(ToUsers(view, {"u1"}, frame("notify_x", "id", "1"), vanished));
  }
  for (auto& s : socks) EXPECT_EQ(s->FrameCount(), expected(GetParam().presenceDelivers));
}

TEST_P(PresenceTest, WithoutSpecifiedIdIgnoresPresence) {
  auto socks = addCase();
  ASSERT_FALSE(SendNotifyWithoutSpecifiedId("u1", "", frame("notify_x", "id", "1")));
  for (auto& s : socks) EXPECT_EQ(s->FrameCount(), 1u);
}

TEST_P(PresenceTest, ToUserIgnoresPresence) {
  auto socks = addCase();
  ASSERT_FALSE(ToUser("u1", "", frame("notify_x", "id", "1")));
  for (auto& s : socks) EXPECT_EQ(s->FrameCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, PresenceTest,
    ::testing::Values(PresenceCase{"OneOnlineSocket", "", {"online"}, true},
                      PresenceCase{"OneOfThreeOnline", "", {"away", "online", "away"}, true},
                      PresenceCase{"AllAway", "", {"away", "away"}, true},
                      PresenceCase{"ChoseBusy", "busy", {"online"}, true},
                      PresenceCase{"ChoseAway", "away", {"online"}, true},
                      PresenceCase{"ChoseOfflineWhileOnline", "offline", {"online", "online"}, false},
                      PresenceCase{"ChoseOfflineAllAway", "offline", {"away"}, false},
                      PresenceCase{"AutoStateOfflineIsAway", "", {"offline"}, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrova::fanout
