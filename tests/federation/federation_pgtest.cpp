// Federation pieces that read the database: the base-URL rule of the main
// server and the administrator actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "federation/federation_config.hpp"
#include "federation/forwarding.hpp"
#include "federation/server_identity.hpp"
#include "frontend/federation_checks.hpp"
#include "registry/registry.hpp"
#include "testutil/fake_http_server.hpp"
#include "testutil/pg.hpp"
#include "testutil/recording_socket.hpp"
#include "testutil/registry_seed.hpp"
#include "testutil/services.hpp"

namespace kestrova::federation {
namespace {

using frontend::CommunicationCheckToRealtimeServer;
using frontend::RequestNetworkSeparateServer;
using test::Install;
using test::Place;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeHttpServer;

// All tests share one scratch database and one connection pool. User and session rows are left in
// place, so their ids carry a prefix made for each test; settings, registry and configuration are
// cleared instead.
class FederationDbTest : public ::testing::Test {
 public:
  // Null until the first SetUp fills it. Returning the holder by reference lets SetUp create the
  // database and the environment below drop it.
  static std::unique_ptr<testutil::ScratchDatabase>& database() {
    static std::unique_ptr<testutil::ScratchDatabase> db;
    return db;
  }

 protected:
  testutil::TestServices services_;
  void SetUp() override {
    // Has to come first: the dereference of TestPgFromEnv() below counts on the database settings
    // being there.
    KT_REQUIRE_TEST_PG();
    if (!database())
      database() =
          std::make_unique<testutil::ScratchDatabase>(*testutil::TestPgFromEnv(), "kt_fed");
    // An open pool is kept, so the connection is set up once and not for every test.
    if (!db::CurrentPool()) {
      const auto& p = database()->Params();
      auto err = db::Open(p.host, p.port, p.user, p.password, p.dbname);
      ASSERT_FALSE(err) << err.Error();
    }
    prefix_ = testutil::UniqueName("fed");
    // A base URL left by an earlier test would change the answer of the host rule, and one test
    // relies on there being none.
    exec("DELETE FROM TM_SETTING");
    registry::Store::Instance().ResetForTest();
  }
  void TearDown() override {
    registry::Store::Instance().ResetForTest();
    config::ResetForTest();
  }

  void exec(const std::string& sql) const { database()->Exec(sql); }
  // Deletes before inserting, so a single settings row remains however often it is called.
  void setBaseURL(const std::string& url) const {
    exec(
        "DELETE FROM TM_SETTING; INSERT INTO TM_SETTING (db_version, full_browser_path) VALUES "
        "('1', " +
        testutil::SqlQuote(url) + ")");
  }
  std::string id(const std::string& name) const { return prefix_ + "_" + name; }

  // A user with one live login session; level "1" is an administrator.
  void addUser(const std::string& user, const std::string& session,
               const std::string& level) const {
    exec(fmt::format("INSERT INTO TM_USER (id, user_state, level_) VALUES ({}, '0', {})",
                     testutil::SqlQuote(user), testutil::SqlQuote(level)));
    // The row's own id is cut to 20 characters, while session_id is stored whole because the tests
    // look the session up by it. The expiry lies an hour ahead, so it can't pass during a test.
    exec(fmt::format(
        "INSERT INTO TT_SESSION (id, session_id, user_id, expiration_) VALUES ({}, {}, {}, "
        "now() + interval '1 hour')",
        testutil::SqlQuote(testutil::UniqueName("r").substr(0, 20)), testutil::SqlQuote(session),
        testutil::SqlQuote(user)));
  }
  // The administrator's socket, authenticated with session and registered.
  std::shared_ptr<testutil::RecordingSocket> adminSocket(const std::string& user,
                                                         const std::string& session) const {
    // The same object is given these values and registered through .recording, so the socket a
    // test passes in is the one the registry knows. Its id is fixed at "sock1".
    auto socket = std::make_shared<testutil::RecordingSocket>("sock1");
    socket->Set("socketId", "sock1");
    socket->Set("userId", user);
    socket->Set("session_id", session);
    // Held until the seeding in the return statement is done, then released, so the actions under
    // test can take the lock.
    registry::WriteView view;
    return testutil::SeedSocket(
        view, {.user = user, .session = session, .socket = "sock1", .recording = socket});
  }

  std::string prefix_;
};

// ---------------------------------------------------------------------------
// The main server is also reached on the base URL's host.

struct BaseCase {
  const char* name;
  const char* url;
  bool want;
};

class BaseURLTest : public FederationDbTest, public ::testing::WithParamInterface<BaseCase> {};

TEST_P(BaseURLTest, MatchesHostWithOwnTlsAndPort) {
  // Scheme and port differ on purpose from the node's own (TLS on, port 3000), so a match shows
  // whose values were used.
  setBaseURL("http://app.example.com:8080/kestrova/");
  Place p;  // node.ssl "on", port 3000
  Install(p);
  auto [match, err] = IsMatchWithFullBrowserPath(GetParam().url);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(match, GetParam().want);
  auto [allowed, allowErr] = IsRequestAllowed(GetParam().url);
  ASSERT_FALSE(allowErr) << allowErr.Error();
  EXPECT_EQ(allowed, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseURLTest,
    ::testing::Values(BaseCase{"OwnTlsAndPort", "https://app.example.com:3000", true},
                      BaseCase{"WssDefaultPort", "wss://app.example.com/x", true},
                      BaseCase{"BaseURLsSchemeIsNotUsed", "http://app.example.com:3000", false},
                      BaseCase{"BaseURLsPortIsNotUsed", "https://app.example.com:8080", false},
                      BaseCase{"OtherHost", "https://other.example.com:3000", false}),
    [](const auto& info) { return info.param.name; });

// Drops the scratch database before static destruction: by then OpenSSL,
// which libpq needs to connect, has already been torn down.
class DropFederationScratchAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { FederationDbTest::database().reset(); }
};
// Registration runs during static initialization, before the tests start. GoogleTest takes
// ownership of the environment, so the pointer is not used again and must not be deleted.
[[maybe_unused]] const auto* dropFederationScratchAtEnd =
    ::testing::AddGlobalTestEnvironment(new DropFederationScratchAtEnd);

TEST_F(FederationDbTest, MissingBaseURLIsAnError) {
  // SetUp has emptied TM_SETTING, so there is no base URL to compare with.
  Install(Place{});
  auto [match, err] = IsMatchWithFullBrowserPath("https://app.example.com:3000");
  ASSERT_TRUE(err);
  EXPECT_THAT(
      err.Error(),
      StartsWith("failed to fetch Kestrova basic URL\nKestrova does not set the basic URL"));
  auto [allowed, allowErr] = IsRequestAllowed("https://app.example.com:3000");
  ASSERT_TRUE(allowErr);
  // A failed lookup must refuse the URL as well as report the error.
  EXPECT_FALSE(allowed);
  EXPECT_THAT(allowErr.Error(),
              StartsWith("unable to determine if URL matches the Kestrova basic URL\n"));
  // The local address still wins before the database is asked.
  EXPECT_TRUE(IsRequestAllowed("https://10.0.0.5:3000").value);
}

TEST_F(FederationDbTest, MainServerRequestsItsOwnBaseHost) {
  FakeHttpServer self;
  setBaseURL("https://127.0.0.1/kestrova/");
  Place p;
  p.allowBatchHost = {"10.9.9.9"};
  // The fake server speaks plain HTTP on its own port. TLS off and that port make its URL match,
  // although the base URL says https.
  p.ssl = "off";
  p.port = self.Port();
  Install(p);
  auto [reply, err] = Request(self.URL(), "videoChat_notify_answer", json::object{});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(self.Requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// request_network_separate_server

TEST_F(FederationDbTest, SeparateServerOnMainServer) {
  addUser(id("admin"), id("s"), "1");
  Place p;
  p.pushNotification = "on";
  // The second node has an empty ssl and port 0. Both are left out of the reply, which lists it by
  // its url alone.
  p.nodeConnections = {{"10.0.2.21", "off", 3100}, {"10.0.2.22", "", 0}};
  Install(p);
  auto socket = adminSocket(id("admin"), id("s"));
  auto [reply, err] = RequestNetworkSeparateServer(socket, json::object{{"session_id", id("s")}});
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(
      support::EncodeMap(*reply),
      R"({"main_server":null,"push_notification":"on","relay_servers":[{"port":3100,"ssl":"off","url":"10.0.2.21"},{"url":"10.0.2.22"}],"result":"ok"})");
}

TEST_F(FederationDbTest, SeparateServerOnRelayServer) {
  addUser(id("admin"), id("s"), "1");
  Place p;
  // A main server URL turns this node into a relay, so the reply fills main_server and leaves
  // relay_servers null. The URL is reported in parts: host "main.example", Ssl true from https,
  // and Port 3000 instead of the 8443 in the URL.
  p.mainServerURL = "https://main.example:8443/";
  Install(p);
  auto socket = adminSocket(id("admin"), id("s"));
  auto [reply, err] = RequestNetworkSeparateServer(socket, json::object{{"session_id", id("s")}});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(
      support::EncodeMap(*reply),
      R"({"main_server":{"Port":3000,"Ssl":true,"URL":"main.example"},"push_notification":"","relay_servers":null,"result":"ok"})");
}

TEST_F(FederationDbTest, SeparateServerRefusesNonAdministrators) {
  // Level "0" with a live session: the session exists, so the refusal rests on the level alone.
  // The reply still speaks of an unknown session and not of a missing right.
  addUser(id("user"), id("s"), "0");
  Install(Place{});
  auto socket = adminSocket(id("user"), id("s"));
  auto [reply, err] = RequestNetworkSeparateServer(socket, json::object{{"session_id", id("s")}});
  ASSERT_TRUE(err);
  EXPECT_EQ(reply->at("result").as_string(), "ng");
  EXPECT_EQ(reply->at("error_no").as_string(), "rs_error_session_unknown");
  EXPECT_THAT(std::string(reply->at("error").as_string()),
              StartsWith("failed to fetch session information: sessionID:[" + id("s") + "]\n"));
}

TEST_F(FederationDbTest, SeparateServerWithoutSessionID) {
  Install(Place{});
  // No such user is in the database; the missing field is reported before that could matter.
  auto socket = adminSocket("u", "s");
  auto [reply, err] = RequestNetworkSeparateServer(
      socket, json::object{{"action", "request_network_separate_server"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "failed to get \"session_id\": payload:[map[action:request_network_separate_server]] "
            "error:[key [session_id] is not present]");
  EXPECT_EQ(reply->at("result").as_string(), "ng");
  // A malformed request is not a session problem, so the reply has no error_no.
  EXPECT_EQ(reply->count("error_no"), 0u);
}

TEST_F(FederationDbTest, SeparateServerFromUnauthenticatedSocket) {
  addUser(id("admin"), id("s"), "1");
  Install(Place{});
  // The administrator is registered, so the outcome depends on the calling socket and not on an
  // absent user.
  adminSocket(id("admin"), id("s"));
  auto anonymous = std::make_shared<testutil::RecordingSocket>("anon");
  auto [reply, err] =
      RequestNetworkSeparateServer(anonymous, json::object{{"session_id", id("s")}});
  ASSERT_TRUE(err);
  // The error goes to the caller, while the reply is the bare "ok" without any network details.
  EXPECT_EQ(err.Error(), "unknown socket");
  EXPECT_EQ(support::EncodeMap(*reply), R"({"result":"ok"})");
}

TEST_F(FederationDbTest, SeparateServerFromAnotherUsersSocket) {
  addUser(id("admin"), id("s"), "1");
  Install(Place{});
  adminSocket(id("admin"), id("s"));
  auto other = std::make_shared<testutil::RecordingSocket>("other");
  other->Set("socketId", "other");
  // The socket is bound to another session than the one in the payload. Unlike the unauthenticated
  // socket this gives no error, but the reply again holds no details.
  other->Set("session_id", "someone-elses-session");
  auto [reply, err] = RequestNetworkSeparateServer(other, json::object{{"session_id", id("s")}});
  EXPECT_FALSE(err);
  EXPECT_EQ(support::EncodeMap(*reply), R"({"result":"ok"})");
}

TEST_F(FederationDbTest, SeparateServerForUnregisteredAdministrator) {
  addUser(id("admin"), id("s"), "1");
  Install(Place{});
  auto socket = std::make_shared<testutil::RecordingSocket>("x");
  // Session and payload agree and the user is an administrator in the database; what is missing is
  // the registry entry, since adminSocket was not called.
  socket->Set("session_id", id("s"));
  auto [reply, err] = RequestNetworkSeparateServer(socket, json::object{{"session_id", id("s")}});
  EXPECT_FALSE(err);
  EXPECT_EQ(support::EncodeMap(*reply), R"({"result":"ok"})");
}

// ---------------------------------------------------------------------------
// communication_check_to_realtime_server

TEST_F(FederationDbTest, CommunicationCheckPostsToTheNamedServer) {
  addUser(id("admin"), id("s"), "1");
  Install(Place{});
  auto socket = adminSocket(id("admin"), id("s"));
  FakeHttpServer peer([](const testutil::FakeRequest&) {
    return testutil::FakeResponse{200, "application/json", R"({"result":"ok","version":"x"})"};
  });
  // The port is sent with a fraction that must be cut off, not rounded: 5000.7 has to become 5000,
  // as 5001 would miss the peer. The peer's JSON comes back as the reply, and the request itself
  // has no payload, hence the "null" body.
  auto [reply, err] = CommunicationCheckToRealtimeServer(services_, socket,
                                                         json::object{{"session_id", id("s")},
                                                                      {"url", "127.0.0.1"},
                                                                      {"port", peer.Port() + 0.7},
                                                                      {"ssl", false}});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(support::EncodeMap(*reply), R"({"result":"ok","version":"x"})");
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].target, "/communication_check");
  EXPECT_EQ(peer.Requests()[0].body, "null");
}

TEST_F(FederationDbTest, CommunicationCheckReportsFailure) {
  addUser(id("admin"), id("s"), "1");
  Install(Place{});
  auto socket = adminSocket(id("admin"), id("s"));
  FakeHttpServer peer([](const testutil::FakeRequest&) {
    return testutil::FakeResponse{403, "text/plain", "no"};
  });
  auto [reply, err] = CommunicationCheckToRealtimeServer(
      services_, socket,
      json::object{
          {"session_id", id("s")}, {"url", "127.0.0.1"}, {"port", peer.Port()}, {"ssl", false}});
  ASSERT_TRUE(err);
  EXPECT_EQ(reply->at("result").as_string(), "ng");
  // The peer's status is passed on as a number beside the text made for it, and "error" repeats
  // the returned error word for word.
  EXPECT_EQ(reply->at("statusCode").as_int64(), 403);
  EXPECT_EQ(reply->at("message").as_string(), "the URL is not permitted to be accessed");
  EXPECT_EQ(reply->at("error").as_string(), err.Error());
}

// The session is left out of payloadExtra because the test adds it.
struct CheckFieldCase {
  const char* name;
  const char* payloadExtra;  // JSON object merged into the payload
  const char* wantError;
};

class CommunicationCheckFieldTest : public FederationDbTest,
                                    public ::testing::WithParamInterface<CheckFieldCase> {};

TEST_P(CommunicationCheckFieldTest, RefusesBadFields) {
  addUser(id("admin"), id("s"), "1");
  Install(Place{});
  auto socket = adminSocket(id("admin"), id("s"));
  auto payload = support::Parse(GetParam().payloadExtra).value.as_object();
  // Added after parsing, so the session check passes and the field under test is what fails. No
  // peer is started, as the request should be refused before anything is sent.
  payload["session_id"] = id("s");
  auto [reply, err] = CommunicationCheckToRealtimeServer(services_, socket, payload);
  ASSERT_TRUE(err);
  EXPECT_EQ(reply->at("result").as_string(), "ng");
  EXPECT_THAT(err.Error(), HasSubstr(GetParam().wantError));
}

// Covers a missing field, two fields of the wrong type and a value out of range. Text is not
// converted, so "3000" is refused as a port, and 70000 is a number but lies above 65535, the
// highest port there is.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommunicationCheckFieldTest,
    ::testing::Values(CheckFieldCase{"NoUrl", R"({"port":3000,"ssl":true})",
                                     "error:[key [url] is not present]"},
                      CheckFieldCase{"PortAsText", R"({"url":"h","port":"3000","ssl":true})",
                                     "failed to get \"port\""},
                      CheckFieldCase{"SslAsText", R"({"url":"h","port":3000,"ssl":"on"})",
                                     "error:[key [ssl] is not boolean]"},
                      CheckFieldCase{"PortOutOfRange", R"({"url":"h","port":70000,"ssl":false})",
                                     "invalid port: port:[70000]"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrova::federation
