// The HTTP face of the real server: the route table, binding of each
// content type, the service routes and the access log.
#include "integration/server_suite.hpp"

#include <fmt/format.h>

#include <thread>

namespace kestrova::testutil {
namespace {

using namespace std::chrono_literals;

// The server and database are shared by the tests of the suite, so each test adds its own users
// and sessions instead of counting on an empty store.
class HttpApiTest : public ServerSuite<HttpApiTest> {
 public:
  // The development routes are needed for /store_check; the last test in this file shows that it
  // answers 404 without them.
  static ServerOptions Options() { return DevApiOptions(); }
  static void SeedDatabase(FrontendDb& db) {
    // The stored version has a space at each end, and /communication_check is expected to return
    // it without them, as "7.2.0".
    db.Db().Exec("INSERT INTO TM_SETTING (db_version, full_browser_path) VALUES (' 7.2.0 ', 'http://127.0.0.1/')");
  }

 protected:
  // Expects status 200 even for refused requests, because these routes report errors in the body
  // as "result":"ng". A body that is not a JSON object becomes an empty object, so the caller's
  // own comparisons then fail.
  json::object post(const std::string& path, const std::string& body, const std::string& type,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto reply = HttpRequest(port(), "POST", path, body, type, headers);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    auto [v, err] = support::Parse(reply.body);
    if (err || !v.is_object()) return {};
    return v.get_object();
  }
};

struct NotFoundCase {
  std::string method;
  std::string path;
};

class NotFoundTest : public HttpApiTest, public ::testing::WithParamInterface<NotFoundCase> {};

// The log line holds the method and path of the case, so each case waits for its own line although
// the server is shared.
TEST_P(NotFoundTest, Answers404) {
  auto reply = HttpRequest(port(), GetParam().method, GetParam().path, "abc", "text/plain");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "404 NotFound");
  EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
  EXPECT_TRUE(server_->WaitForLog(
      "info", fmt::format("Unexpected route access. method: [{}] url: [{}] body: [abc]", GetParam().method,
                          GetParam().path)));
}

// Several of these paths do exist under another method, such as POST /get_connect_state and GET
// /communication_check. A wrong method is thus answered with 404, just like an unknown path.
INSTANTIATE_TEST_SUITE_P(Routes, NotFoundTest,
                         ::testing::Values(NotFoundCase{"GET", "/request_add_message_x"},
                                           NotFoundCase{"GET", "/get_connect_state"},
                                           NotFoundCase{"PUT", "/status_check"},
                                           NotFoundCase{"POST", "/no_such_route"},
                                           NotFoundCase{"DELETE", "/communication_check"},
                                           NotFoundCase{"POST", "/"}));

TEST_F(HttpApiTest, CommunicationCheckAnswersGetAndPost) {
  for (const char* method : {"GET", "POST"}) {
    auto reply = HttpRequest(port(), method, "/communication_check");
    ASSERT_EQ(reply.status, 200);
    auto [v, err] = support::Parse(reply.body);
    ASSERT_FALSE(err);
    auto& o = v.as_object();
    EXPECT_EQ(o["db_version"], "7.2.0");
    EXPECT_EQ(o["version"], "6.8.1.1");
    EXPECT_EQ(o["result"], "ok");
    // The count is a number here, whereas /status_check gives it as text.
    EXPECT_TRUE(o["count"].is_int64());
  }
}

TEST_F(HttpApiTest, StoreCheckShowsSockets) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto c = ConnectAs(port(), session);
  auto reply = HttpRequest(port(), "GET", "/store_check");
  ASSERT_EQ(reply.status, 200);
  auto [v, err] = support::Parse(reply.body);
  ASSERT_FALSE(err);
  auto& users = v.as_object()["user"].as_object();
  ASSERT_TRUE(users.contains(user));
  auto& sockets = v.as_object()["sockets"].as_object();
  bool found = false;
  // Other sockets may be open on the shared server, so the entry is looked up by user id. The key
  // it is stored under must equal the socketId inside it.
  for (const auto& kv : sockets) {
    const auto& entry = kv.value().as_object();
    if (S(entry.at("info").as_object().at("userId")) == user) {
      found = true;
      EXPECT_EQ(entry.at("open"), true);
      EXPECT_FALSE(entry.contains("error"));
      EXPECT_EQ(S(entry.at("info").as_object().at("socketId")), std::string(kv.key()));
    }
  }
  EXPECT_TRUE(found) << reply.body;
}

// Three callers in turn: no cookie gives -10002, a valid session of an ordinary user gives -10008,
// and an administrator's session gives "ok".
TEST_F(HttpApiTest, StatusCheckChecksTheAdministrator) {
  auto noCookie = post("/status_check", "", "");
  EXPECT_EQ(support::EncodeMap(noCookie), R"({"error_no":"-10002","result":"ng"})");
  auto plain = db_->AddUser();
  auto plainSession = db_->AddSession(plain);
  auto notAdmin = post("/status_check", "", "", {{"Cookie", "chatSid=" + plainSession}});
  EXPECT_EQ(support::EncodeMap(notAdmin), R"({"error_no":"-10008","result":"ng"})");
  auto admin = db_->AddUser("", "0", "1");
  auto adminSession = db_->AddSession(admin);
  // Another cookie stands in front, so chatSid has to be found by name and not by position.
  auto ok = post("/status_check", "", "", {{"Cookie", "other=1; chatSid=" + adminSession}});
  EXPECT_EQ(ok["result"], "ok");
  EXPECT_TRUE(ok["count"].is_string());
  EXPECT_FALSE(ok.contains("proxy_host"));
}

TEST_F(HttpApiTest, GetConnectStateBindsEachContentType) {
  auto asker = db_->AddUser();
  auto askerSession = db_->AddSession(asker);
  auto u1 = db_->AddUser();
  auto u2 = db_->AddUser();
  // This user never opens a socket and is expected to be left out of connect_state altogether, not
  // reported as "offline".
  auto never = db_->AddUser();
  auto c1 = ConnectAs(port(), db_->AddSession(u1));
  auto c2 = ConnectAs(port(), db_->AddSession(u2));
  // The same JSON array text is used in three ways below: as a real array in the JSON body, as one
  // form value, and as one multipart value.
  std::string list = fmt::format(R"(["{}","{}","{}"])", u1, u2, never);
  // The text names u1 before u2, so the comparison relies on the reply encoding them in that
  // order.
  std::string expected = fmt::format(R"({{"connect_state":{{"{}":"online","{}":"online"}},"result":"ok"}})", u1, u2);

  auto json = post("/get_connect_state", fmt::format(R"({{"session_id":"{}","user_id":{}}})", askerSession, list),
                   "application/json");
  EXPECT_EQ(support::EncodeMap(json), expected);

  // A single urlencoded value that holds a JSON array is expected to bind as the list itself.
  std::string form = "session_id=" + askerSession + "&user_id=" + list;
  auto urlencoded = post("/get_connect_state", form, "application/x-www-form-urlencoded");
  EXPECT_EQ(support::EncodeMap(urlencoded), expected);

  // Repeating the key is the other way to send a list in a form.
  auto repeated = post("/get_connect_state",
                       fmt::format("session_id={}&user_id={}&user_id={}", askerSession, u1, u2),
                       "application/x-www-form-urlencoded");
  EXPECT_EQ(support::EncodeMap(repeated), expected);

  // Multipart keeps the one text as it is: no such user.
  std::string boundary = "XyZ";
  std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\n" + askerSession +
                          "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\n" + list +
                          "\r\n--XyZ--\r\n";
  auto parts = post("/get_connect_state", multipart, "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(support::EncodeMap(parts), R"({"connect_state":{},"result":"ok"})");

  // With an empty body and no content type, the values are taken from the query string, and a
  // single user_id counts as a list of one.
  auto query = post("/get_connect_state?session_id=" + askerSession + "&user_id=" + u1, "", "");
  EXPECT_EQ(support::EncodeMap(query), fmt::format(R"({{"connect_state":{{"{}":"online"}},"result":"ok"}})", u1));

  auto unknown = post("/get_connect_state", R"({"session_id":"nope","user_id":[]})", "application/json");
  EXPECT_EQ(unknown["result"], "ng");
  EXPECT_EQ(unknown["error_no"], "rs_error_session_unknown");
}

TEST_F(HttpApiTest, BindingFailureCarriesTheRawBodyWithSecretsMasked) {
  // A secret key in any letter case: the JSON binding takes "Access_Token"
  // for "access_token", so the echo of a body that failed must hide it too.
  struct Case {
    std::string name;
    std::string body;
    std::string contentType;
    std::string masked;  // the body as the reply and the error log show it
  };
  const std::string parts = "multipart/form-data; boundary=B";
  const Case cases[] = {
      {"Json", R"({"session_id":51,"access_token":"s3cret-1"})", "application/json",
       R"({"session_id":51,"access_token":"********"})"},
      {"JsonOtherCase", R"({"session_id":52,"Access_Token":"s3cret-2"})", "application/json",
       R"({"session_id":52,"Access_Token":"********"})"},
      {"JsonUpperCase", R"({"session_id":53,"ACCESS_TOKEN":"s3cret-3"})", "application/json",
       R"({"session_id":53,"ACCESS_TOKEN":"********"})"},
      {"JsonApiKey", R"({"session_id":54,"ChatGPT_APIKey":"s3cret-4"})", "application/json",
       R"({"session_id":54,"ChatGPT_APIKey":"********"})"},
      {"JsonEscapedKey", R"({"session_id":55,"Access\u005fToken":"s3cret-5"})", "application/json",
       R"({"session_id":55,"Access\u005fToken":"********"})"},
      {"Form", "session_id=%zz56&Access_Token=s3cret-6", "application/x-www-form-urlencoded",
       "session_id=%zz56&Access_Token=********"},
      {"Multipart", "--B\r\nContent-Disposition: form-data; name=\"ChatGPT_APIKey\"\r\n\r\ns3cret-7\r\n57", parts,
       "--B\r\nContent-Disposition: form-data; name=\"ChatGPT_APIKey\"\r\n\r\n********\r\n57"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post("/get_connect_state", c.body, c.contentType);
    EXPECT_EQ(reply["result"], "ng");
    std::string error(reply["error"].as_string());
    EXPECT_TRUE(error.starts_with("the raw data that failed to parse is as follows: rawData:[")) << error;
    EXPECT_NE(error.find("failed to parse request parameters: error:["), std::string::npos);
    // Every secret begins with "s3cret", so this one search covers them all, wherever in the error
    // text they might turn up.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_NE(error.find("rawData:[" + c.masked + "]"), std::string::npos) << error;
    EXPECT_TRUE(server_->WaitForLog("error", "rawData:[" + c.masked + "]")) << server_->Log("error");
  }
  // Read after the waits above, when the error line of every case is already in the log.
  EXPECT_EQ(server_->Log("error").find("s3cret"), std::string::npos);

  // A second route, to show that a form that cannot be parsed is refused there as well.
  auto badForm = post("/request_modify_connect", "session_id=%zz", "application/x-www-form-urlencoded");
  EXPECT_EQ(badForm["result"], "ng");
}

// The cookie and the body name sessions of two different users, so the user whose state changes
// shows which one was used.
TEST_F(HttpApiTest, RequestModifyConnectPrefersTheCookieSession) {
  auto asker = db_->AddUser();
  auto askerSession = db_->AddSession(asker);
  auto cookieUser = db_->AddUser();
  auto cookieSession = db_->AddSession(cookieUser);
  auto bodyUser = db_->AddUser();
  auto bodySession = db_->AddSession(bodyUser);
  auto c1 = ConnectAs(port(), cookieSession);
  auto c2 = ConnectAs(port(), bodySession);
  auto answer = post("/request_modify_connect",
                     fmt::format(R"({{"session_id":"{}","connect_state":"busy"}})", bodySession), "application/json",
                     {{"Cookie", "chatSid=" + cookieSession}});
  EXPECT_EQ(support::EncodeMap(answer), R"({"result":"ok"})");
  // Asks as a third user, whose session has no part in the change.
  auto states = [&] {
    auto r = post("/get_connect_state",
                  fmt::format(R"({{"session_id":"{}","user_id":["{}","{}"]}})", askerSession, cookieUser, bodyUser),
                  "application/json");
    return r["connect_state"].as_object();
  };
  // The "ok" can arrive before the new state is visible, so the state is polled for up to 10
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (states()[cookieUser] != "busy" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Read once more after the loop, so that a timeout shows up as a failed comparison with the
  // actual state.
  auto s = states();
  EXPECT_EQ(s[cookieUser], "busy");
  // Still "online", which shows that the session in the body was not changed as well.
  EXPECT_EQ(s[bodyUser], "online");
}

// Requests that arrive while a look-up runs are merged into the next one;
// none of that may swallow a change: the last state of every burst, plain
// or mixed, is the one that sticks.
TEST_F(HttpApiTest, RequestModifyConnectBurstsKeepTheLastState) {
  auto asker = db_->AddUser();
  auto askerSession = db_->AddSession(asker);
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto c = ConnectAs(port(), session);
  auto state = [&] {
    auto r = post("/get_connect_state", fmt::format(R"({{"session_id":"{}","user_id":["{}"]}})", askerSession, user),
                  "application/json");
    return S(r["connect_state"].as_object()[user]);
  };
  // Each burst has to end in a state other than the one it starts from: online to busy, busy to
  // away, away to busy. A burst that was lost entirely would therefore show too.
  for (const std::string wanted : {"busy", "away", "busy"}) {
    SCOPED_TRACE(wanted);
    for (int i = 0; i < 30; ++i) {
      // The "away" burst repeats itself; in the "busy" ones only the last
      // request asks for "busy", so a lost last change shows.
      std::string sent = wanted;
      // In a "busy" burst, i = 0 sends "away", i = 1 "online", and so on to i = 28 with "away";
      // only i = 29 sends "busy".
      if (wanted != "away" && i < 29) sent = i % 2 ? "online" : "away";
      auto answer = post("/request_modify_connect",
                         fmt::format(R"({{"session_id":"{}","connect_state":"{}"}})", session, sent),
                         "application/json");
      ASSERT_EQ(support::EncodeMap(answer), R"({"result":"ok"})");
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (state() != wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Fails if an earlier request of the burst was the one that stuck, since the state would then
    // never settle on the wanted one.
    EXPECT_EQ(state(), wanted);
  }
}

// The request carries isForwarded, as a copy from another server does, and its socket_id matches
// neither open socket, so both get the notification.
TEST_F(HttpApiTest, SelfNotificationEndpointsNotifyAllButTheOrigin) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto a = ConnectAs(port(), session);
  auto b = ConnectAs(port(), session);
  // The origin's socket id is not known to the test; any id excludes
  // nothing else.
  auto answer = post("/request_member_approval_myself",
                     fmt::format(R"({{"session_id":"{}","socket_id":"elsewhere","chat_id":"c9","isForwarded":true}})", session),
                     "application/json");
  EXPECT_EQ(support::EncodeMap(answer), R"({"result":"ok"})");
  for (auto* c : {a.get(), b.get()}) {
    auto note = c->Read();
    ASSERT_TRUE(note);
    // Read gives the frame's raw text, so this checks it to the byte. The chat_id of the request
    // comes out as "id".
    EXPECT_EQ(*note, R"({"action":"notify_member_approval_myself","id":"c9","result":"ok"})");
  }
  // This route requires "id"; leaving it out gives an error that quotes what was received.
  auto missing = post("/request_contact_approval_myself", fmt::format(R"({{"session_id":"{}"}})", session),
                      "application/json");
  EXPECT_EQ(missing["result"], "ng");
  EXPECT_TRUE(std::string(missing["error"].as_string()).starts_with("\"id\" is required: receive:["));
}

// The two clients send different user agents, and the request's own agent must appear in its
// access log line.
TEST_F(HttpApiTest, AccessLogHasApiRequestsButNotTheWebSocketPath) {
  WsClient c;
  ASSERT_TRUE(c.Connect(port(), "ws-agent"));
  auto reply = HttpRequest(port(), "POST", "/communication_check", "", "", {{"User-Agent", "log-agent"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_TRUE(server_->WaitForLog("info", "- [127.0.0.1] \"POST /communication_check HTTP/1.1\" 200 "));
  EXPECT_TRUE(server_->WaitForLog("info", " [log-agent] \"\""));
  EXPECT_TRUE(server_->WaitForLog("info", "Connected. RemoteAddr: [127.0.0.1:"));
  // Checked only after the connection's own log line has been seen, so the upgrade is known to
  // have been handled by then.
  EXPECT_EQ(server_->Log("info").find("\"GET / HTTP/1.1\""), std::string::npos);
}

TEST_F(HttpApiTest, BodyOverTheLimitFailsWhileReading) {
  // Declared one byte over the limit: the read fails as soon as the
  // header is in, so the client need not send the whole body.
  auto reply = RawHttpRequest(port(), "POST /get_connect_state HTTP/1.1\r\nHost: x\r\n"
                                      "Content-Type: application/json\r\nContent-Length: 31457281\r\n\r\n{\"a\":");
  // The limit is 30 MiB, or 31457280 bytes, and the header declares 31457281 while only a few
  // bytes are sent. The failure still comes back with status 200 and the error in the body.
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("raw data getting also failed"), std::string::npos) << reply.body.substr(0, 300);
  // The server goes on.
  EXPECT_EQ(HttpRequest(port(), "GET", "/communication_check").status, 200);
}

// GET on the root belongs to the WebSocket handshake, so without an upgrade it gives 400, whereas
// POST on the same path gives 404.
TEST_F(HttpApiTest, NonUpgradeGetOfTheRootIsAHandshakeError) {
  auto reply = HttpRequest(port(), "GET", "/");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 400);
}

// A plain TEST with its own database and server, because the suite's shared server has the
// development routes on. The server is declared after the database and so is destroyed before it.
TEST(HttpApiStoreCheck, AbsentWithoutDevApis) {
  KT_REQUIRE_TEST_PG();
  FrontendDb db(*TestPgFromEnv());
  TestServer server(db.Params());
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  EXPECT_EQ(HttpRequest(server.Port(), "GET", "/store_check").status, 404);
}

}  // namespace
}  // namespace kestrova::testutil
