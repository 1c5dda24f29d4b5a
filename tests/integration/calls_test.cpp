// Calls end to end with the real server: one server with browsers and
// apps, and two federated servers with the caller on one and the callee on
// the other.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "integration/server_suite.hpp"
#include "testutil/server.hpp"

namespace kestrova::testutil {
namespace {

using ::testing::HasSubstr;

// Plays calls against running servers through WebSocket clients, from ringing through answer and
// SDP exchange to hang-up, and also with closed sockets, a busy callee and a frozen peer. A step
// usually sends a frame from one client, reads the reply there and then reads the notice on the
// other side. The server's store check afterwards shows whether the call records are in the
// expected state. The first suite runs one server, while the second starts two that share a
// database and name each other in their configuration, so notices and call records have to cross
// between them.
constexpr const char* iosAppAgent = "Mozilla/5.0 (iPhone) KestrovaiOS/7.1";

SessionRow app() {
  // The agent is the one field that differs from a default row, so it alone makes the session an
  // app's.
  SessionRow row;
  row.userAgent = iosAppAgent;
  return row;
}

// The next frame with this action; the frames before it are dropped.
std::optional<json::object> next(WsClient& c, const std::string& action) {
  // When no further frame comes, ReadJson returns nothing and the result is nullopt. Skipped
  // frames are lost, so calls on one client must follow the order in which its frames arrive.
  while (auto f = c.ReadJson()) {
    if (S((*f)["action"]) == action) return f;
  }
  return std::nullopt;
}

// Frames that arrive within a short while: only to show that nothing more
// comes once the expected frames are in.
std::vector<json::object> drain(WsClient& c) {
  // The 500 ms limit applies to each read and starts afresh after a frame, so draining an open
  // socket ends with the first silent half second.
  std::vector<json::object> extra;
  while (auto f = c.ReadJson(std::chrono::milliseconds(500))) extra.push_back(*f);
  return extra;
}

// A user's call record as the server's store check shows it; empty when
// the server holds no record of the user.
json::object callOf(int port, const std::string& user) {
  auto reply = HttpRequest(port, "GET", "/store_check");
  EXPECT_EQ(reply.status, 200);
  auto [v, err] = support::Parse(reply.body);
  // A reply that isn't a JSON object gives the same empty result as an unknown user.
  if (err || !v.is_object()) return {};
  const auto& users = v.as_object()["user"].as_object();
  auto it = users.find(user);
  if (it == users.end()) return {};
  // at() throws when the member is missing, so a user the server holds is expected to have a
  // WebRTC record.
  return it->value().as_object().at("WebRTC").as_object();
}

bool idleOn(int port, const std::string& user) {
  auto call = callOf(port, user);
  // A user can be idle in two ways: the server has no record of them, or the record remains with
  // an empty TargetUserID. The emptiness test comes first, so the key is looked up only in a
  // record that exists.
  return call.empty() || S(call["TargetUserID"]).empty();
}

json::object callFrame(const std::string& session, const std::string& callee,
                       const std::string& type) {
  // The name "Alice" and the contact id "c1" are fixed here and come back in the ring notice as
  // from_user_name and contact_id.
  return json::object{{"action", "videoChat_send_call"},
                      {"session_id", session},
                      {"receiver", json::object{{"id", callee}}},
                      {"type", type},
                      {"caller", json::object{{"name", "Alice"}, {"photo", ""}}},
                      {"contact_id", "c1"}};
}

json::object answerFrame(const std::string& session, const std::string& caller,
                         const std::string& status) {
  // answer_user_id names the caller being answered. The person answering is known by the session.
  return json::object{{"action", "videoChat_send_answer"},
                      {"session_id", session},
                      {"answer_user_id", caller},
                      {"answer_status", status}};
}

class OneServerCallTest : public ServerSuite<OneServerCallTest> {
 public:
  // Being public and static, this can be called by the base template through its type parameter,
  // without an object.
  static ServerOptions Options() { return DevApiOptions(); }
};

TEST_F(OneServerCallTest, BrowserCallsAppThroughToHangUp) {
  auto alice = db_->AddUser();
  auto bob = db_->AddUser();
  auto aliceSession = db_->AddSession(alice);
  auto bobApp = db_->AddSession(bob, app());
  auto bobBrowser = db_->AddSession(bob);
  // Bob is connected twice, by an app that takes calls and by a browser that has turned them off.
  // The browser plays no part until the hang-up.
  auto caller = ConnectAs(port(), aliceSession, json::object{{"webrtc", "on"}});
  auto phone = ConnectAs(port(), bobApp, json::object{{"webrtc", "on"}});
  auto noCalls = ConnectAs(port(), bobBrowser, json::object{{"webrtc", "off"}});

  auto reply = caller->Call(callFrame(aliceSession, bob, "video"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(support::EncodeMap(*reply), R"({"result":"ok"})");
  // A plain read is used in place of next(), so the ring must be the very first frame the phone
  // gets.
  auto ring = phone->ReadJson();
  ASSERT_TRUE(ring);
  EXPECT_EQ(
      support::EncodeMap(*ring),
      fmt::format(R"({{"action":"videoChat_notify_call","contact_id":"c1","from_user_id":"{}",)"
                  R"("from_user_name":"Alice","from_user_photo":"","type":"video"}})",
                  alice));

  auto accepted = phone->Call(answerFrame(bobApp, alice, "accept"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(S((*accepted)["result"]), "ok");
  // The accepting side gets the ICE servers in the reply to its answer, so no separate request is
  // needed for them.
  EXPECT_TRUE((*accepted)["iceServers"].is_array());
  auto answer = next(*caller, "videoChat_notify_answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(S((*answer)["answer_status"]), "accept");
  EXPECT_EQ(S((*answer)["from_user_id"]), bob);
  EXPECT_EQ(S(callOf(port(), alice)["CallState"]), "calling");
  // From holds the URL of the server where Bob took the call, here the only one. The two-server
  // test relies on the same field to tell the servers apart.
  EXPECT_EQ(S(callOf(port(), bob)["From"]), fmt::format("http://127.0.0.1:{}", port()));

  // The sender addresses the other side by call_user_id. The relayed frame carries from_user_id in
  // its place, and the sdp text passes through unchanged.
  auto offered = caller->Call(json::object{{"action", "webrtc_send_sdp"},
                                           {"session_id", aliceSession},
                                           {"call_user_id", bob},
                                           {"sdp", "v=0 offer"}});
  ASSERT_TRUE(offered);
  EXPECT_EQ(S((*offered)["result"]), "ok");
  auto sdp = phone->ReadJson();
  ASSERT_TRUE(sdp);
  EXPECT_EQ(support::EncodeMap(*sdp),
            fmt::format(R"({{"action":"webrtc_notify_sdp","from_user_id":"{}","sdp":"v=0 offer"}})",
                        alice));
  // The candidate travels the other way, from callee to caller, and uses notify_user_id for the
  // addressee.
  auto candidate = phone->Call(json::object{{"action", "webrtc_send_candidate"},
                                            {"session_id", bobApp},
                                            {"notify_user_id", alice},
                                            {"candidate", "cand"}});
  ASSERT_TRUE(candidate);
  auto relayed = caller->ReadJson();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(S((*relayed)["action"]), "webrtc_notify_candidate");

  auto hung = caller->Call(json::object{
      {"action", "videoChat_send_hungup"}, {"session_id", aliceSession}, {"hungup_user_id", bob}});
  ASSERT_TRUE(hung);
  // The hang-up goes to both of Bob's sockets, including the one that has calls turned off.
  for (auto* c : {phone.get(), noCalls.get()}) {
    auto f = next(*c, "videoChat_notify_hungup");
    ASSERT_TRUE(f);
    EXPECT_EQ(S((*f)["from_user_id"]), alice);
  }
  // There is no waiting here, so both records must already be cleared by the time the hang-up
  // notices have been read.
  EXPECT_TRUE(idleOn(port(), alice));
  EXPECT_TRUE(idleOn(port(), bob));
  // next() has consumed the frames up to the hang-up, so this looks at what follows it.
  EXPECT_TRUE(drain(*noCalls).empty());
}

TEST_F(OneServerCallTest, RingingAppClosingDeclinesTheCall) {
  auto alice = db_->AddUser();
  auto bob = db_->AddUser();
  auto aliceSession = db_->AddSession(alice);
  auto caller = ConnectAs(port(), aliceSession);
  auto phone = ConnectAs(port(), db_->AddSession(bob, app()));
  auto tablet = ConnectAs(port(), db_->AddSession(bob));
  ASSERT_TRUE(caller->Call(callFrame(aliceSession, bob, "voice")));
  ASSERT_TRUE(next(*phone, "videoChat_notify_call"));
  ASSERT_TRUE(next(*tablet, "videoChat_notify_call"));
  // Both devices must be ringing before the app closes, which is why the two rings are awaited
  // first. Closing the app ends the call for Bob as a whole, although his other device could still
  // have answered.
  phone->Close();
  auto declined = next(*caller, "videoChat_notify_answer");
  ASSERT_TRUE(declined);
  EXPECT_EQ(S((*declined)["answer_status"]), "decline");
  // The error code lets the caller tell this decline apart from one that Bob chose himself.
  EXPECT_EQ(S((*declined)["error_no"]), "rs_error_not_response");
  // The device still ringing gets "cancel", not "decline", so it can stop ringing without having
  // answered.
  auto cancel = next(*tablet, "videoChat_notify_answer");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(S((*cancel)["answer_status"]), "cancel");
  EXPECT_TRUE(idleOn(port(), alice));
  EXPECT_TRUE(idleOn(port(), bob));
}

TEST_F(OneServerCallTest, CallerClosingWhileRingingHangsUp) {
  auto alice = db_->AddUser();
  auto bob = db_->AddUser();
  auto aliceSession = db_->AddSession(alice);
  auto caller = ConnectAs(port(), aliceSession);
  auto callee = ConnectAs(port(), db_->AddSession(bob));
  ASSERT_TRUE(caller->Call(callFrame(aliceSession, bob, "video")));
  // Waiting for the ring puts the close that follows in the ringing phase, not before the call has
  // reached Bob.
  ASSERT_TRUE(next(*callee, "videoChat_notify_call"));
  caller->Close();
  auto hung = next(*callee, "videoChat_notify_hungup");
  ASSERT_TRUE(hung);
  EXPECT_EQ(S((*hung)["from_user_id"]), alice);
  EXPECT_TRUE(idleOn(port(), bob));
}

TEST_F(OneServerCallTest, BusyCalleeIsRefused) {
  auto alice = db_->AddUser();
  auto bob = db_->AddUser();
  auto carol = db_->AddUser();
  auto aliceSession = db_->AddSession(alice);
  auto carolSession = db_->AddSession(carol);
  auto a = ConnectAs(port(), aliceSession);
  auto b = ConnectAs(port(), db_->AddSession(bob));
  auto c = ConnectAs(port(), carolSession);
  // Bob never answers this call, so ringing alone is enough to make him busy for the next caller.
  ASSERT_TRUE(a->Call(callFrame(aliceSession, bob, "voice")));
  auto refused = c->Call(callFrame(carolSession, bob, "voice"));
  ASSERT_TRUE(refused);
  // The refusal comes back in the reply to Carol's own request, not as a later notice.
  EXPECT_EQ(S((*refused)["result"]), "ng");
  EXPECT_EQ(S((*refused)["error_no"]), "rs_error_user_busy");
  // The refused attempt must leave the first call intact: Bob's record still points to Alice, and
  // Carol has no call open.
  EXPECT_EQ(S(callOf(port(), bob)["TargetUserID"]), alice);
  EXPECT_TRUE(idleOn(port(), carol));
}

// A main server A and a relay server B that share one database.
class TwoServerCallTest : public ::testing::Test {
 protected:
  // Indexes into both ports_ and servers_, so a server and its port share the same position.
  static constexpr std::size_t serverA = 0, serverB = 1;

  void SetUp() override {
    // This check has to come first, since the next line dereferences the optional connection
    // settings.
    KT_REQUIRE_TEST_PG();
    db_ = std::make_unique<FrontendDb>(*TestPgFromEnv());
    // The path stored here is the same URL that server B is given as its main server's address.
    db_->Db().Exec(
        "INSERT INTO TM_SETTING (db_version, full_browser_path) VALUES ('7.1', "
        "'http://127.0.0.1/kestrova/')");
    // Both ports are picked before either server starts, because each configuration has to name
    // the other server's port.
    for (auto& p : ports_) p = FreePort();
    // A lists B among its connections, while B names A as its main server and gives its own URL in
    // realtimeurl.
    start(serverA, json::object{{"pushNotification", "on"},
                                {"node_connections", json::array{node(ports_[serverB])}}});
    start(serverB,
          json::object{{"main_server_url", "http://127.0.0.1/kestrova/"},
                       {"main_server_node", node(ports_[serverA])},
                       {"realtimeurl", fmt::format("http://127.0.0.1:{}", ports_[serverB])}});
  }

  static json::object node(int port) {
    return json::object{{"url", "127.0.0.1"}, {"ssl", "off"}, {"port", port}};
  }

  void start(std::size_t i, json::object external) {
    ServerOptions options;
    options.node = json::object{{"port", ports_[i]}, {"allowBatchHost", json::array{"127.0.0.1"}}};
    options.external = std::move(external);
    // The port must stay the one picked in SetUp, since the other server has been told to connect
    // to it.
    options.choosePort = false;
    options.args = {"-use-dev-apis"};
    servers_[i] = std::make_unique<TestServer>(db_->Params(), options);
    // A failed ASSERT leaves only this helper, so SetUp goes on to the next server. GoogleTest
    // still skips the test body after a fatal failure in SetUp. The server's error output is
    // printed to show why it didn't start.
    ASSERT_TRUE(servers_[i]->Ready()) << servers_[i]->Stderr() << servers_[i]->Log("error");
  }

  int port(std::size_t i) const { return ports_[i]; }

  // Alice on A calls Bob on B, and Bob's phone rings.
  void ring(const std::string& type = "video") {
    // The users, sessions and sockets are stored in the fixture so that the test can carry on with
    // the call after this returns.
    alice = db_->AddUser();
    bob = db_->AddUser();
    aliceSession = db_->AddSession(alice);
    bobSession = db_->AddSession(bob);
    caller = ConnectAs(port(serverA), aliceSession);
    // Bob connects to B while Alice is on A, so the ring has to pass from one server to the other.
    callee = ConnectAs(port(serverB), bobSession);
    auto reply = caller->Call(callFrame(aliceSession, bob, type));
    ASSERT_TRUE(reply);
    EXPECT_EQ(support::EncodeMap(*reply), R"({"result":"ok"})");
    // Waiting for the ring gives the tests a known starting point, with the call already known on
    // B.
    ASSERT_TRUE(next(*callee, "videoChat_notify_call"));
  }

  // Members are destroyed in reverse order: the sockets close first, then the servers go, and the
  // database they use goes last. Moving this member down would take the database away from running
  // servers.
  std::unique_ptr<FrontendDb> db_;
  std::array<int, 2> ports_{};
  std::array<std::unique_ptr<TestServer>, 2> servers_;
  std::string alice, bob, aliceSession, bobSession;
  std::unique_ptr<WsClient> caller, callee;
};

TEST_F(TwoServerCallTest, AcceptNegotiateAndHangUpAcrossServers) {
  ring();
  auto accepted = callee->Call(answerFrame(bobSession, alice, "accept"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(S((*accepted)["result"]), "ok");
  auto answer = next(*caller, "videoChat_notify_answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(S((*answer)["answer_status"]), "accept");
  EXPECT_EQ(S((*answer)["from_user_id"]), bob);

  // The state update reaches the caller's server: its copy of Bob's call
  // names B as Bob's server.
  const std::string bURL = fmt::format("http://127.0.0.1:{}", port(serverB));
  // The update travels apart from the answer notice, so A may not have it yet. The loop asks up to
  // 100 times with 50 ms between, about five seconds of sleep, and stops as soon as the URL
  // matches.
  for (int i = 0; i < 100 && S(callOf(port(serverA), bob)["From"]) != bURL; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Asking again after the loop makes a timeout fail with both URLs shown.
  EXPECT_EQ(S(callOf(port(serverA), bob)["From"]), bURL);
  // Alice's state is read on A and Bob's on B, so each is checked on the server that holds the
  // user's socket.
  EXPECT_EQ(S(callOf(port(serverA), alice)["CallState"]), "calling");
  EXPECT_EQ(S(callOf(port(serverB), bob)["CallState"]), "calling");

  // Offer A to B, answer and candidate B to A.
  ASSERT_TRUE(caller->Call(json::object{{"action", "webrtc_send_sdp"},
                                        {"session_id", aliceSession},
                                        {"call_user_id", bob},
                                        {"sdp", "v=0 offer"}}));
  // The frame has the same text as in the one-server test, so the clients can't tell that it has
  // crossed servers.
  auto offer = next(*callee, "webrtc_notify_sdp");
  ASSERT_TRUE(offer);
  EXPECT_EQ(support::EncodeMap(*offer),
            fmt::format(R"({{"action":"webrtc_notify_sdp","from_user_id":"{}","sdp":"v=0 offer"}})",
                        alice));
  ASSERT_TRUE(callee->Call(json::object{{"action", "webrtc_send_sdp_answer"},
                                        {"session_id", bobSession},
                                        {"answer_user_id", alice},
                                        {"sdp", "v=0 answer"}}));
  auto sdpAnswer = next(*caller, "webrtc_notify_sdp_answer");
  ASSERT_TRUE(sdpAnswer);
  EXPECT_EQ(S((*sdpAnswer)["sdp"]), "v=0 answer");
  ASSERT_TRUE(callee->Call(json::object{{"action", "webrtc_send_candidate"},
                                        {"session_id", bobSession},
                                        {"notify_user_id", alice},
                                        {"candidate", "cand-b"}}));
  auto candidate = next(*caller, "webrtc_notify_candidate");
  ASSERT_TRUE(candidate);
  EXPECT_EQ(S((*candidate)["candidate"]), "cand-b");

  // Alice hangs up on A; Bob hears it on B.
  ASSERT_TRUE(caller->Call(json::object{
      {"action", "videoChat_send_hungup"}, {"session_id", aliceSession}, {"hungup_user_id", bob}}));
  auto hung = next(*callee, "videoChat_notify_hungup");
  ASSERT_TRUE(hung);
  EXPECT_EQ(S((*hung)["from_user_id"]), alice);
  // Each server holds its own records of both users, so four copies must be idle. None is polled
  // for, so they must be cleared by the time Bob has read the notice.
  for (auto p : {port(serverA), port(serverB)}) {
    EXPECT_TRUE(idleOn(p, alice));
    EXPECT_TRUE(idleOn(p, bob));
  }
}

TEST_F(TwoServerCallTest, RefusalAcrossServersDeletesEveryCopy) {
  ring("voice");
  ASSERT_TRUE(callee->Call(answerFrame(bobSession, alice, "decline")));
  auto answer = next(*caller, "videoChat_notify_answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(S((*answer)["answer_status"]), "decline");
  // The decline is made on B and has to travel to A, so the wait is for A's two copies, again for
  // about five seconds at most. The loop below then checks both servers.
  for (int i = 0; i < 100 && !(idleOn(port(serverA), alice) && idleOn(port(serverA), bob)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto p : {port(serverA), port(serverB)}) {
    EXPECT_TRUE(idleOn(p, alice));
    EXPECT_TRUE(idleOn(p, bob));
  }
}

TEST_F(TwoServerCallTest, CallerClosingInCallEndsTheCallOnTheOtherServer) {
  ring();
  ASSERT_TRUE(callee->Call(answerFrame(bobSession, alice, "accept")));
  // Once Alice has the accept, the call is in progress on her side too, so the close tests a
  // running call and not a ringing one.
  ASSERT_TRUE(next(*caller, "videoChat_notify_answer"));
  caller->Close();
  auto hung = next(*callee, "videoChat_notify_hungup");
  ASSERT_TRUE(hung);
  EXPECT_EQ(S((*hung)["from_user_id"]), alice);
  // The loop waits for Bob's record on B, which may be cleared shortly after his hang-up notice.
  // Alice's copy there is checked once, after the wait.
  for (int i = 0; i < 100 && !idleOn(port(serverB), bob); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(idleOn(port(serverB), bob));
  EXPECT_TRUE(idleOn(port(serverB), alice));
}

TEST_F(TwoServerCallTest, PeerDownTheCallAnswersAndNothingStaysRinging) {
  alice = db_->AddUser();
  bob = db_->AddUser();
  aliceSession = db_->AddSession(alice);
  // Bob has a session but no socket, so there is no device to ring and the outcome depends on how
  // A copes with its silent peer.
  db_->AddSession(bob);
  caller = ConnectAs(port(serverA), aliceSession);
  // Frozen, not stopped: its port stays taken and every post to it waits
  // out the post limit.
  servers_[serverB]->Freeze();
  // A may have to wait out its posts to B before it replies, so this call allows 30 seconds.
  auto reply = caller->Call(callFrame(aliceSession, bob, "video"), std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  EXPECT_EQ(support::EncodeMap(*reply), R"({"result":"ok"})");
  // The store is asked on A alone, because a frozen B couldn't answer. Neither user may be left
  // with an open call there.
  EXPECT_TRUE(idleOn(port(serverA), alice));
  EXPECT_TRUE(idleOn(port(serverA), bob));
  // The caller's reply is a plain ok, so the failed post to B can be seen only in A's log.
  EXPECT_TRUE(
      servers_[serverA]->WaitForLog("error",
                                    "requests to other real-time servers under network separation "
                                    "configuration failed: path:[videoChat_send_call]"));
}

}  // namespace
}  // namespace kestrova::testutil
