// Three real servers on loopback sharing one database: a main server and
// two relay servers that also list each other as node connections.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "integration/frontend_fixture.hpp"
#include "testutil/server.hpp"

namespace kestrova::testutil {
namespace {

using ::testing::HasSubstr;

// Builds one entry of node_connections. The ssl setting is the text "off", not a boolean, and the
// administrator test expects the relay entry to be reported back in this same shape.
json::object nodeAt(int port) {
  return json::object{{"url", "127.0.0.1"}, {"ssl", "off"}, {"port", port}};
}

// Each test gets its own database and its own three servers, started afresh in SetUp, so log
// checks see only what that test caused.
class FederationTest : public ::testing::Test {
 protected:
  // These index both ports_ and servers_, so a server's port and its process share one position.
  static constexpr std::size_t mainServer = 0, relay1 = 1, relay2 = 2;

  // The macro has to come first, because the line after it dereferences the result of
  // TestPgFromEnv().
  void SetUp() override {
    KT_REQUIRE_TEST_PG();
    db_ = std::make_unique<FrontendDb>(*TestPgFromEnv());
    // The version 7.1 is read back through relay1 at the end of the administrator test's
    // successful check.
    db_->Db().Exec(
        "INSERT INTO TM_SETTING (db_version, full_browser_path) VALUES ('7.1', "
        "'http://127.0.0.1/kestrova/')");
    // All the ports are settled before any server starts: the main server's settings name both
    // relays, and relay1's name relay2, which starts last.
    for (auto& p : ports_) p = FreePort();

    json::array mainNodes{nodeAt(ports_[relay1]), nodeAt(ports_[relay2])};
    start(mainServer, json::object{{"pushNotification", "on"}, {"node_connections", mainNodes}});
    for (std::size_t relay : {relay1, relay2}) {
      std::size_t other = relay == relay1 ? relay2 : relay1;
      // A relay reaches the main server through main_server_node and the other relay through
      // node_connections. It gets no pushNotification setting, and the administrator test expects
      // relay1 to show that as empty.
      start(relay,
            json::object{
                {"main_server_url", "http://127.0.0.1/kestrova/"},
                {"main_server_node",
                 json::object{{"url", "127.0.0.1"}, {"ssl", "off"}, {"port", ports_[mainServer]}}},
                {"realtimeurl", "http://127.0.0.1:" + std::to_string(ports_[relay])},
                {"node_connections", json::array{nodeAt(ports_[other])}}});
    }
  }

  void start(std::size_t i, json::object external) {
    ServerOptions options;
    options.node = json::object{{"port", ports_[i]}, {"allowBatchHost", json::array{"127.0.0.1"}}};
    options.external = std::move(external);
    // The server has to take the port given in options.node, since the other servers' settings
    // already name it.
    options.choosePort = false;
    servers_[i] = std::make_unique<TestServer>(db_->Params(), options);
    // A failed assertion returns from start only, so SetUp goes on to the next server. Googletest
    // still skips the test body after a fatal failure in SetUp.
    ASSERT_TRUE(servers_[i]->Ready()) << servers_[i]->Stderr() << servers_[i]->Log("error");
  }

  int port(std::size_t i) const { return ports_[i]; }
  // Dereferences the pointer, so it may be called only once start(i) has created the server.
  TestServer& server(std::size_t i) { return *servers_[i]; }

  // Frames that arrive within a short while; used only to show that nothing
  // more comes after the expected frames have arrived.
  static std::vector<json::object> drain(WsClient& c) {
    // The 700 ms limit applies to each read, so the loop ends at the first read that yields
    // nothing. An empty result therefore costs the full 700 ms.
    std::vector<json::object> extra;
    while (auto f = c.ReadJson(std::chrono::milliseconds(700))) extra.push_back(*f);
    return extra;
  }

  // Declared before servers_ because members are destroyed in reverse order: the servers go first,
  // while the database they use still exists.
  std::unique_ptr<FrontendDb> db_;
  std::array<int, 3> ports_{};
  std::array<std::unique_ptr<TestServer>, 3> servers_;
};

TEST_F(FederationTest, AuthenticationReportsTheFederation) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  // Connects by hand instead of through ConnectAs, which checks the connect_s reply but does not
  // return it.
  WsClient c;
  ASSERT_TRUE(c.Connect(port(relay1))) << c.Error();
  auto reply = c.Call(json::object{{"action", "connect_s"}, {"session_id", session}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(S((*reply)["use_network_separate"]), "on");
  // Compared as a JSON value, so the text "true" would fail; use_network_separate, by contrast, is
  // the text "on".
  EXPECT_EQ((*reply)["exist_relay_server"], json::value(true));
}

// Each user's socket is on a different server. Bob asks on relay2, where neither Alice nor Carol
// is connected, so a correct answer has to include what the other two servers know.
TEST_F(FederationTest, PresenceIsMergedAcrossServers) {
  auto alice = db_->AddUser();
  // Carol's stored connect_state is what makes her "busy" below; Alice has none stored and counts
  // as "online".
  auto carol = db_->AddUser("busy");
  auto bob = db_->AddUser();
  auto onRelay1 = ConnectAs(port(relay1), db_->AddSession(alice));
  auto carolOnMain = ConnectAs(port(mainServer), db_->AddSession(carol));
  auto bobSession = db_->AddSession(bob);
  auto asker = ConnectAs(port(relay2), bobSession);

  auto reply = asker->Call(json::object{{"action", "get_connect"},
                                        {"session_id", bobSession},
                                        {"user_id", json::array{alice, carol, "nobody"}}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(S((*reply)["result"]), "ok") << support::Encode(*reply);
  // Indexing the copy with a user the reply left out gives null, which S turns into "null", so a
  // missing user fails the comparison.
  auto states = (*reply)["connect_state"].as_object();
  EXPECT_EQ(S(states[alice]), "online");
  EXPECT_EQ(S(states[carol]), "busy");
  EXPECT_EQ(S(states["nobody"]), "offline");
}

// One session is open on all three servers. The request goes in on the main server, whose socket
// should get the reply and nothing else.
TEST_F(FederationTest, SelfNotificationReachesEveryServerOnce) {
  auto alice = db_->AddUser();
  auto session = db_->AddSession(alice);
  auto onMain = ConnectAs(port(mainServer), session);
  auto onRelay1 = ConnectAs(port(relay1), session);
  auto onRelay2 = ConnectAs(port(relay2), session);

  auto reply = onMain->Call(json::object{{"action", "request_member_approval_myself"},
                                         {"session_id", session},
                                         {"chat_id", "c1"},
                                         {"_msgID", 5}});
  ASSERT_TRUE(reply);
  // The reply repeats _msgID as the number 5 that was sent.
  EXPECT_EQ(support::EncodeMap(*reply), R"({"_msgID":5,"result":"ok"})");

  // The other servers got the forwarded copy through their HTTP endpoint,
  // which names the value "id".
  for (auto* c : {onRelay1.get(), onRelay2.get()}) {
    auto frame = c->ReadJson();
    ASSERT_TRUE(frame);
    EXPECT_EQ(support::EncodeMap(*frame),
              R"({"action":"notify_member_approval_myself","id":"c1","result":"ok"})");
  }
  // A copy is never forwarded again: no second notification anywhere.
  EXPECT_TRUE(drain(*onRelay1).empty());
  EXPECT_TRUE(drain(*onRelay2).empty());
  // Catches both a notification to the requesting socket and a copy sent back by a relay.
  EXPECT_TRUE(drain(*onMain).empty());
  // The action type with a leading slash is the HTTP route, so relay1 must log it and the main
  // server must not. The main server's log is read after the drains, when a returned copy has had
  // time to arrive.
  EXPECT_TRUE(server(relay1).WaitForLog(
      "info", "----- action type:  /request_member_approval_myself -----"));
  EXPECT_THAT(server(mainServer).Log("info"),
              ::testing::Not(HasSubstr("/request_member_approval_myself")));
}

TEST_F(FederationTest, RelayForwardsToMainServerAndOtherRelay) {
  auto alice = db_->AddUser();
  auto session = db_->AddSession(alice);
  auto onMain = ConnectAs(port(mainServer), session);
  auto onRelay1 = ConnectAs(port(relay1), session);
  auto onRelay2 = ConnectAs(port(relay2), session);

  // This action's notification keeps the name chat_id, unlike the approval and room invite ones,
  // which call the value "id".
  auto reply = onRelay1->Call(json::object{
      {"action", "request_message_read_myself"}, {"session_id", session}, {"chat_id", "c9"}});
  ASSERT_TRUE(reply);
  for (auto* c : {onMain.get(), onRelay2.get()}) {
    auto frame = c->ReadJson();
    ASSERT_TRUE(frame);
    EXPECT_EQ(support::EncodeMap(*frame),
              R"({"action":"notify_message_read_myself","chat_id":"c9","result":"ok"})");
  }
  EXPECT_TRUE(drain(*onMain).empty());
  // The main server also lists relay2 as a node, so if it passed its copy on, relay2 would get a
  // second frame here.
  EXPECT_TRUE(drain(*onRelay2).empty());
}

TEST_F(FederationTest, OneNodeConnectionDownOthersStillReceive) {
  auto alice = db_->AddUser();
  auto session = db_->AddSession(alice);
  auto onMain = ConnectAs(port(mainServer), session);
  auto onRelay1 = ConnectAs(port(relay1), session);
  // Frozen rather than stopped: a freed port could be taken by a server of
  // a test running in parallel, which would then answer in its place.
  server(relay2).Freeze();

  auto reply = onMain->Call(json::object{
      {"action", "request_room_invite_myself"}, {"session_id", session}, {"chat_id", "c3"}});
  ASSERT_TRUE(reply);
  // The reply is "ok" although one relay cannot answer: a failed forward goes to the error log,
  // not to the client.
  EXPECT_EQ(S((*reply)["result"]), "ok");
  auto frame = onRelay1->ReadJson();
  ASSERT_TRUE(frame);
  EXPECT_EQ(support::EncodeMap(*frame),
            R"({"action":"notify_room_invite_myself","id":"c3","result":"ok"})");
  // The failure is logged only once the main server gives up on the frozen relay, hence the wait
  // of up to 30 seconds.
  EXPECT_TRUE(
      server(mainServer)
          .WaitForLog(
              "error",
              "requests to other real-time servers under network separation configuration failed: "
              "path:[request_room_invite_myself]",
              std::chrono::seconds(30)));
}

TEST_F(FederationTest, AdministratorSeesAndChecksTheFederation) {
  // The third argument is the level; "1" makes the user an administrator.
  auto admin = db_->AddUser("", "0", "1");
  auto session = db_->AddSession(admin);
  auto c = ConnectAs(port(relay1), session);

  auto shown =
      c->Call(json::object{{"action", "request_network_separate_server"}, {"session_id", session}});
  ASSERT_TRUE(shown);
  // Asked on relay1, so the one relay listed is relay2. The main server's entry has capitalised
  // keys and a boolean Ssl, while the relay's entry keeps the configured form. Doubled braces are
  // fmt's escape for single ones.
  EXPECT_EQ(
      support::EncodeMap(*shown),
      fmt::format(
          R"({{"main_server":{{"Port":{},"Ssl":false,"URL":"127.0.0.1"}},"push_notification":"","relay_servers":[{{"port":{},"ssl":"off","url":"127.0.0.1"}}],"result":"ok"}})",
          port(mainServer), port(relay2)));

  auto checked = c->Call(json::object{{"action", "communication_check_to_realtime_server"},
                                      {"session_id", session},
                                      {"url", "127.0.0.1"},
                                      {"port", port(mainServer)},
                                      {"ssl", false}});
  ASSERT_TRUE(checked);
  EXPECT_EQ(S((*checked)["result"]), "ok") << support::Encode(*checked);
  // The value comes from the TM_SETTING row inserted in SetUp.
  EXPECT_EQ(S((*checked)["db_version"]), "7.1");

  // A port that is bound but never listens refuses connections, and no
  // other process of a parallel test run can take it meanwhile.
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at zero, so bind picks a free one and getsockname reads it back. The socket
  // stays open until the check has been answered.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto failed = c->Call(json::object{{"action", "communication_check_to_realtime_server"},
                                     {"session_id", session},
                                     {"url", "127.0.0.1"},
                                     {"port", static_cast<int>(ntohs(addr.sin_port))},
                                     {"ssl", false}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(S((*failed)["result"]), "ng");
  EXPECT_THAT(S((*failed)["error"]), HasSubstr("HTTP request failed"));
  ::close(closed);
}

// The session is valid, as ConnectAs has just authenticated with it, so only the user's level can
// cause the refusal. The error code is the same one an unknown session gets.
TEST_F(FederationTest, AdministratorActionsRefuseOtherUsers) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto c = ConnectAs(port(mainServer), session);
  auto reply =
      c->Call(json::object{{"action", "request_network_separate_server"}, {"session_id", session}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(S((*reply)["result"]), "ng");
  EXPECT_EQ(S((*reply)["error_no"]), "rs_error_session_unknown");
}

}  // namespace
}  // namespace kestrova::testutil
