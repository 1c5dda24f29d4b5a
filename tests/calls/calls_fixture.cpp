/*
 * Runs call-signalling tests against one scratch PostgreSQL database, created on first use and
 * shared by the tests of the process, while the registry and the configuration are reset around
 * each test. A test inserts users and sessions as rows, connects recording sockets by sending
 * "connect_s" through the action table, and sends its further frames the same way. A read position
 * is kept per socket, so sending a frame yields just the frames that arrived meanwhile. SetUp has
 * to run before the helpers, because it checks for the database, opens the pool and sets the name
 * prefix.
 */
#include "calls/calls_fixture.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "config/config.hpp"
#include "db/db.hpp"
#include "push/push_sender.hpp"
#include "routes/ws_dispatch.hpp"

namespace kestrova::calls::test {

namespace {

// A function-local static is built at its first use, so no initialization order matters here. It
// holds null until Db() fills it.
std::unique_ptr<testutil::ScratchDatabase>& scratch() {
  static std::unique_ptr<testutil::ScratchDatabase> db;
  return db;
}

// Dropped before static destruction, while libpq can still connect.
class DropScratchAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { scratch().reset(); }
};
// GoogleTest takes ownership of the environment, so nothing here may delete it. If no test created
// the database, its TearDown resets a null pointer, which does nothing.
[[maybe_unused]] const auto* dropScratchAtEnd =
    ::testing::AddGlobalTestEnvironment(new DropScratchAtEnd);

std::atomic<unsigned long long> counter{0};

std::string uniqueDecimal() {
  // Process 4321 starts with 4321000001. The process id keeps parallel test processes apart, and
  // the atomic counter separates the calls within one process.
  return std::to_string(static_cast<unsigned long long>(::getpid()) * 1000000ULL + ++counter);
}

config::ConfigJSON standalone() {
  config::ConfigJSON root;
  root.Node = config::ConfigNode{};
  root.Node->SSL = "off";
  root.Node->Port = 3000;
  root.Node->AllowBatchHost = {"127.0.0.1"};
  root.Node->IceServers = {{"stun:ice.example.test:3478", "", ""},
                           {"turn:ice.example.test:3478", "kestrova", "s3cret-cred"}};
  return root;
}

}  // namespace

std::vector<json::object> Objects(const std::vector<std::string>& texts) {
  std::vector<json::object> out;
  for (const auto& t : texts) {
    // A text that does not parse fails the test but not the loop, and valid JSON that is no object
    // is dropped silently. The result can therefore be shorter than the input.
    auto [v, err] = support::Parse(t);
    EXPECT_FALSE(err) << t;
    if (!err && v.is_object()) out.push_back(v.get_object());
  }
  return out;
}

// A string comes back without its JSON quotes, so a reply's result compares directly with "ok";
// other values come back encoded.
std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : support::Encode(v);
}

std::optional<json::object> WithAction(const std::vector<json::object>& frames,
                                       const std::string& action) {
  for (const auto& f : frames) {
    if (const auto* a = f.if_contains("action"); a && a->is_string() && a->get_string() == action)
      return f;
  }
  return std::nullopt;
}

testutil::ScratchDatabase& CallsTest::Db() {
  // The environment is dereferenced unchecked, which is why SetUp runs KT_REQUIRE_TEST_PG before
  // its first call to Db().
  if (!scratch())
    scratch() = std::make_unique<testutil::ScratchDatabase>(*testutil::TestPgFromEnv(), "kt_calls");
  return *scratch();
}

void CallsTest::SetUp() {
  KT_REQUIRE_TEST_PG();
  Db();
  // The pool outlives a single test: the first SetUp opens it on the scratch database and later
  // ones find it in place.
  if (!db::CurrentPool()) {
    const auto& p = Db().Params();
    auto err = db::Open(p.host, p.port, p.user, p.password, p.dbname);
    ASSERT_FALSE(err) << err.Error();
  }
  prefix_ = testutil::UniqueName("c");
  registry::Store::Instance().ResetForTest();
  config::SetForTest(standalone());
}

void CallsTest::TearDown() {
  registry::Store::Instance().ResetForTest();
  config::ResetForTest();
}

void CallsTest::UseFederation(int peerPort, const std::string& pushNotification) {
  auto root = standalone();
  root.External = config::ConfigExternal{};
  root.External->NodeConnections = {{"127.0.0.1", "off", peerPort}};
  root.External->PushNotification = pushNotification;
  config::SetForTest(root);
  Db().Exec(
      "DELETE FROM TM_SETTING; INSERT INTO TM_SETTING (db_version, full_browser_path) "
      "VALUES ('1', 'http://127.0.0.1/kestrova/')");
}

std::string CallsTest::AddUser(const std::string& connectState) {
  std::string id = testutil::UniqueName(prefix_ + "u");
  Db().Exec(fmt::format("INSERT INTO TM_USER (id, user_state, connect_state) VALUES ({}, '0', {})",
                        testutil::SqlQuote(id),
                        connectState.empty() ? "NULL" : testutil::SqlQuote(connectState)));
  return id;
}

std::string CallsTest::AddSession(const std::string& user, const SessionSpec& spec) {
  std::string decimal = spec.decimalID.empty() ? uniqueDecimal() : spec.decimalID;
  // The row's key is the base-36 form of the same number that sess_data holds in decimal: "36"
  // becomes "10". Both must come from one value. A negative expiresInSeconds makes a session that
  // has already expired.
  std::string rowID = db::DecimalToBase36(decimal).value;
  std::string sessionID = testutil::UniqueName("sess");
  json::object data{{"name", "test"}, {"userAgent", spec.userAgent}, {"sessionId", decimal}};
  Db().Exec(fmt::format(
      "INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data, device_token, "
      "push_notification) "
      "VALUES ({}, {}, {}, now() + make_interval(secs => {}), {}, {}, '1')",
      testutil::SqlQuote(rowID), testutil::SqlQuote(sessionID), testutil::SqlQuote(user),
      spec.expiresInSeconds, testutil::SqlQuote(support::Encode(data)),
      spec.deviceToken.empty() ? std::string("NULL") : testutil::SqlQuote(spec.deviceToken)));
  return sessionID;
}

Device CallsTest::Connect(const std::string& user, const Capabilities& caps,
                          const SessionSpec& spec) {
  // This socket only completes the Device. ConnectAgain takes the user and session from it and
  // connects a socket of its own.
  Device d{std::make_shared<testutil::RecordingSocket>(), user, AddSession(user, spec)};
  return ConnectAgain(d, caps);
}

Device CallsTest::ConnectAgain(const Device& device, const Capabilities& caps) {
  Device d{std::make_shared<testutil::RecordingSocket>(), device.user, device.session};
  d.socket->SetRequestURL("http://127.0.0.1:3000");
  auto reply = Reply(d, json::object{{"action", "connect_s"},
                                     {"session_id", d.session},
                                     {"webrtc", caps.webrtc ? "on" : "off"},
                                     {"screen", caps.screen ? "on" : "off"}});
  EXPECT_EQ(S(reply["result"]), "ok") << support::Encode(reply);
  return d;
}

std::vector<json::object> CallsTest::Act(const Device& device, json::object frame) {
  // Moves the read position past frames that arrived earlier, so the second call returns only what
  // this action caused.
  Fresh(device);
  std::string action(frame["action"].as_string());
  (void)routes::Action(actions_, device.socket, frame, action);
  return Fresh(device);
}

json::object CallsTest::Reply(const Device& device, json::object frame) {
  auto frames = Act(device, std::move(frame));
  EXPECT_FALSE(frames.empty());
  return frames.empty() ? json::object{} : frames.back();
}

std::vector<json::object> CallsTest::Fresh(const Device& device) {
  auto texts = device.socket->Texts();
  auto& seen = seen_[device.socket.get()];
  // A socket not seen before starts at 0. With five texts and a position of 3, the fourth and
  // fifth are returned and the position becomes 5.
  std::vector<std::string> fresh(texts.begin() + static_cast<std::ptrdiff_t>(seen), texts.end());
  seen = texts.size();
  return Objects(fresh);
}

void CallsTest::Close(const Device& device) {
  device.socket->Close();
  routes::OnDisconnect(services_, device.socket);
}

registry::WebRTCInfo CallsTest::CallOf(const std::string& user) const {
  registry::ReadView view;
  const auto* info = view.Find(user);
  // An unregistered user gives the same default value as a user without a call; Registered() tells
  // the two apart.
  return info ? info->WebRTC : registry::WebRTCInfo{};
}

bool CallsTest::Registered(const std::string& user) const {
  registry::ReadView view;
  return view.Find(user) != nullptr;
}

json::object CallsTest::CallFrame(const Device& caller, const std::string& callee,
                                  const std::string& type) {
  return json::object{{"action", "videoChat_send_call"},
                      {"session_id", caller.session},
                      {"receiver", json::object{{"id", callee}}},
                      {"type", type},
                      {"caller", json::object{{"name", "Alice"}, {"photo", "alice.png"}}},
                      {"contact_id", "contact-1"}};
}

json::object CallsTest::AnswerFrame(const Device& callee, const std::string& caller,
                                    const std::string& status) {
  return json::object{{"action", "videoChat_send_answer"},
                      {"session_id", callee.session},
                      {"answer_user_id", caller},
                      {"answer_status", status}};
}

}  // namespace kestrova::calls::test
