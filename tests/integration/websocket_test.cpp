// The WebSocket face of the real server: authentication, presence, the
// reply envelope, frame limits and self notifications.
#include "integration/frontend_fixture.hpp"

#include <fmt/format.h>

#include <thread>

namespace kestrova::testutil {
namespace {

using namespace std::chrono_literals;

class WebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cluster = TestPgFromEnv();
    if (!cluster) return;
    db_ = new FrontendDb(*cluster);
    server_ = new TestServer(db_->Params());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete db_;
    server_ = nullptr;
    db_ = nullptr;
  }
  void SetUp() override {
    KT_REQUIRE_TEST_PG();
    ASSERT_TRUE(server_->Ready()) << server_->Stderr() << server_->Log("error");
  }
  int port() const { return server_->Port(); }

  static FrontendDb* db_;
  static TestServer* server_;
};

FrontendDb* WebSocketTest::db_ = nullptr;
TestServer* WebSocketTest::server_ = nullptr;

TEST_F(WebSocketTest, AuthenticatesAndEchoesMessageID) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  WsClient c;
  ASSERT_TRUE(c.Connect(port()));
  auto reply = c.Call({{"action", "connect_s"}, {"session_id", session}, {"_msgID", 17}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(support::EncodeMap(*reply),
            R"({"_msgID":17,"exist_relay_server":false,"result":"ok","use_network_separate":"off"})");
  // A second authentication changes nothing and says only "ok".
  auto again = c.Call({{"action", "connect_s"}, {"session_id", "other"}, {"_msgID", "a1"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(support::EncodeMap(*again), R"({"_msgID":"a1","result":"ok"})");
  EXPECT_TRUE(server_->WaitForLog("info", "Authenticated. UserID: [" + user + "]"));
}

struct AuthFailure {
  std::string name;
  std::function<json::object(FrontendDb&)> frame;
  std::string errorNo;     // empty: none expected
  std::string errorText;   // a part of "error"
};

class AuthFailureTest : public WebSocketTest, public ::testing::WithParamInterface<AuthFailure> {};

TEST_P(AuthFailureTest, AnswersNG) {
  const auto& tc = GetParam();
  WsClient c;
  ASSERT_TRUE(c.Connect(port()));
  auto reply = c.Call(tc.frame(*db_));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], "ng");
  if (tc.errorNo.empty()) {
    EXPECT_FALSE(reply->contains("error_no"));
  } else {
    EXPECT_EQ(S((*reply)["error_no"]), tc.errorNo);
  }
  ASSERT_TRUE((*reply)["error"].is_string());
  EXPECT_NE(std::string((*reply)["error"].get_string()).find(tc.errorText), std::string::npos)
      << (*reply)["error"];
  // Still unauthenticated: a modify request is answered "ok" and ignored.
  auto after = c.Call({{"action", "request_modify_connect_auto"}, {"session_id", "x"}, {"connect_state", "away"}});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["result"], "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthFailureTest,
    ::testing::Values(
        AuthFailure{"NoSessionID", [](FrontendDb&) { return json::object{{"action", "connect_s"}}; }, "",
                    "failed to get \"session_id\": payload:[map[action:connect_s]] error:[key [session_id] is not present]"},
        AuthFailure{"SessionIDNotText",
                    [](FrontendDb&) { return json::object{{"action", "connect_s"}, {"session_id", 5}}; }, "",
                    "key [session_id] is not string"},
        AuthFailure{"UnknownSession",
                    [](FrontendDb&) { return json::object{{"action", "connect_s"}, {"session_id", "nope"}}; },
                    "rs_error_session_unknown", "failed to fetch session information: sessionID:[nope]"},
        AuthFailure{"ExpiredSession",
                    [](FrontendDb& db) {
                      auto u = db.AddUser();
                      return json::object{{"action", "connect_s"},
                                          {"session_id", db.AddSession(u, SessionRow{"Mozilla/5.0", -60, ""})}};
                    },
                    "rs_error_session_unknown", "session data has expired"},
        AuthFailure{"InactiveUser",
                    [](FrontendDb& db) {
                      auto u = db.AddUser("", "9");
                      return json::object{{"action", "connect_s"}, {"session_id", db.AddSession(u)}};
                    },
                    "rs_error_session_unknown", "the user state corresponding to the session data is invalid"}),
    [](const auto& info) { return info.param.name; });

TEST_F(WebSocketTest, UndecodableFramesGetNoReplyAndTheConnectionGoesOn) {
  WsClient c;
  ASSERT_TRUE(c.Connect(port()));
  for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), std::string(R"({"action":5})"),
                                 std::string(R"({"action":"Connect_s","session_id":"x"})")}) {
    ASSERT_TRUE(c.SendText(bad));
  }
  ASSERT_TRUE(c.SendBinary(R"({"action":"get_connect","_msgID":"bin"})"));
  // Frames are handled in order, so the reply to this one proves that none
  // of the frames before it produced a reply.
  // Each logged error also writes its trace file, which takes a while.
  auto reply = c.Call({{"action", "get_connect"}, {"_msgID", "last"}}, 60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["_msgID"], "last");
  EXPECT_EQ((*reply)["result"], "ng");
  EXPECT_TRUE(server_->WaitForLog("error", "message parse error: message:[not json]"));
  EXPECT_TRUE(server_->WaitForLog("error", "message parse error(cast type to string): message:[{\"action\":5}]"));
  EXPECT_TRUE(server_->WaitForLog("info", "type Connect_s is not found. remoteAddr: 127.0.0.1:"))
      << server_->Log("info").substr(server_->Log("info").size() > 3000 ? server_->Log("info").size() - 3000 : 0);
}

std::string paddedFrame(std::size_t size) {
  std::string head = R"({"action":"get_connect","_msgID":"big","pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(WebSocketTest, AcceptsFramesUpTo51200Bytes) {
  WsClient c;
  ASSERT_TRUE(c.Connect(port()));
  ASSERT_TRUE(c.SendText(paddedFrame(51200)));
  auto reply = c.ReadJson();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["_msgID"], "big");
}

TEST_F(WebSocketTest, ClosesOnFramesOver51200Bytes) {
  WsClient c;
  ASSERT_TRUE(c.Connect(port()));
  ASSERT_TRUE(c.SendText(paddedFrame(51201)));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_FALSE(c.Read(100ms));
}

TEST_F(WebSocketTest, PresenceAcrossSocketsAndSessions) {
  auto asker = db_->AddUser();
  auto askerSession = db_->AddSession(asker);
  auto target = db_->AddUser();
  auto targetSession1 = db_->AddSession(target);
  auto targetSession2 = db_->AddSession(target);
  auto busy = db_->AddUser("busy");
  auto busySession = db_->AddSession(busy);
  auto nobody = db_->AddUser();

  auto a = ConnectAs(port(), askerSession);
  auto t1 = ConnectAs(port(), targetSession1);
  auto t2 = ConnectAs(port(), targetSession2);
  auto b = ConnectAs(port(), busySession);

  auto ask = [&] {
    auto reply = a->Call({{"action", "get_connect"}, {"session_id", askerSession},
                          {"user_id", json::array{target.c_str(), busy.c_str(), nobody.c_str(), target.c_str()}}});
    EXPECT_TRUE(reply);
    return reply ? (*reply)["connect_state"].as_object() : json::object{};
  };
  auto states = ask();
  EXPECT_EQ(states.size(), 3u);
  EXPECT_EQ(states[target], "online");
  EXPECT_EQ(states[busy], "busy");
  EXPECT_EQ(states[nobody], "offline");

  // One socket going away still leaves the user online through the other.
  auto r1 = t1->Call({{"action", "request_modify_connect_auto"}, {"session_id", targetSession1}, {"connect_state", "away"}});
  ASSERT_TRUE(r1);
  EXPECT_EQ((*r1)["result"], "ok");
  EXPECT_EQ(ask()[target], "online");
  auto r2 = t2->Call({{"action", "request_modify_connect_auto"}, {"session_id", targetSession2}, {"connect_state", "away"}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(ask()[target], "away");
  t2->Call({{"action", "request_modify_connect_auto"}, {"session_id", targetSession2}, {"connect_state", "online"}});
  EXPECT_EQ(ask()[target], "online");

  // Closing both sockets removes the user from the registry.
  t1->Close();
  t2->Close();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ask()[target] != "offline" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ask()[target], "offline");
}

TEST_F(WebSocketTest, GetConnectRejectsBadUserList) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto c = ConnectAs(port(), session);
  auto reply = c->Call({{"action", "get_connect"}, {"session_id", session}, {"user_id", json::array{"a", 1}}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], "ng");
  EXPECT_NE(std::string((*reply)["error"].as_string()).find("key [user_id] is not string array"), std::string::npos);
}

TEST_F(WebSocketTest, SelfNotificationReachesTheOtherSocketsOnly) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto otherSession = db_->AddSession(user, SessionRow{"KestrovaAOS/1.0", 3600, ""});
  auto stranger = db_->AddUser();
  auto strangerSession = db_->AddSession(stranger);
  auto a = ConnectAs(port(), session);
  auto b = ConnectAs(port(), session);
  auto c = ConnectAs(port(), otherSession);
  auto s = ConnectAs(port(), strangerSession);

  auto reply = a->Call({{"action", "request_message_read_myself"}, {"session_id", session}, {"chat_id", "c1"}, {"_msgID", 3}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(support::EncodeMap(*reply), R"({"_msgID":3,"result":"ok"})");
  for (auto* other : {b.get(), c.get()}) {
    auto note = other->Read();
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, R"({"action":"notify_message_read_myself","chat_id":"c1","result":"ok"})");
  }
  auto invite = a->Call({{"action", "request_room_invite_myself"}, {"session_id", session}, {"chat_id", "c2"}});
  ASSERT_TRUE(invite);
  auto note = b->Read();
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, R"({"action":"notify_room_invite_myself","id":"c2","result":"ok"})");
  EXPECT_FALSE(a->Read(300ms));
  EXPECT_FALSE(s->Read(100ms));

  auto empty = a->Call({{"action", "request_member_approval_myself"}, {"session_id", session}, {"chat_id", ""}});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["result"], "ng");
  EXPECT_EQ(S((*empty)["error"]), fmt::format("\"chat_id\" is required: payload:[map[action:request_member_approval_myself chat_id: session_id:{}]]", session));
  auto wrongType = a->Call({{"action", "request_contact_approval_myself"}, {"session_id", session}, {"id", 5}});
  ASSERT_TRUE(wrongType);
  EXPECT_EQ((*wrongType)["result"], "ng");
  EXPECT_NE(std::string((*wrongType)["error"].as_string()).find("failed to get \"id\""), std::string::npos);
}

TEST_F(WebSocketTest, UnauthenticatedSelfNotificationIsIgnored) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto listener = ConnectAs(port(), session);
  WsClient anon;
  ASSERT_TRUE(anon.Connect(port()));
  auto reply = anon.Call({{"action", "request_message_read_myself"}, {"session_id", session}, {"chat_id", "c1"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(support::EncodeMap(*reply), R"({"result":"ok"})");
  EXPECT_FALSE(listener->Read(300ms));
}

TEST_F(WebSocketTest, ASlowReaderDoesNotSlowTheOthers) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto sender = ConnectAs(port(), session);
  auto sleeper = ConnectAs(port(), session);  // never reads from here on
  auto bystanderUser = db_->AddUser();
  auto bystanderSession = db_->AddSession(bystanderUser);
  auto bystander = ConnectAs(port(), bystanderSession);

  // Enough large frames to fill the sleeper's socket buffers and queue;
  // meanwhile the sender and a bystander are answered as usual.
  std::string chat(40000, 'c');
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(sender->SendJson({{"action", "request_message_read_myself"}, {"session_id", session}, {"chat_id", chat}}));
    auto reply = sender->ReadJson(20s);
    ASSERT_TRUE(reply) << "reply " << i;
    ASSERT_EQ(S((*reply)["result"]), "ok");
    if (i % 10 == 0) {
      auto answer = bystander->Call({{"action", "get_connect"}, {"session_id", bystanderSession},
                                     {"user_id", json::array{user.c_str()}}, {"_msgID", i}});
      ASSERT_TRUE(answer) << "bystander " << i;
      EXPECT_EQ((*answer)["_msgID"], i);
    }
  }
}

}  // namespace
}  // namespace kestrova::testutil
