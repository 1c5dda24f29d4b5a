/*
 * Plays the APNs and Google sides of a push and sets up the process-wide state a delivery test
 * runs against. A credential file written by the Google fake leads the sender to the token
 * endpoint, which checks the signed assertion and records each access token it issues; the FCM
 * handler then accepts just the recorded tokens that were not refused. Handlers and test code
 * share these lists and the scripted APNs answers under a mutex. The fixtures install logging and
 * configuration before each test and reset them afterwards, while the scratch database and its
 * pool are kept from test to test and go at the end of the run.
 */
#include "push/push_test_env.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "config/args.hpp"
#include "db/db.hpp"
#include "federation/federation_config.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "push/fcm_client.hpp"
#include "push/push_sender.hpp"

namespace kestrova::push::test {

namespace {

using namespace std::chrono_literals;

// The lookup is exact and H2Request keeps its header names in lower case, so name must be lower
// case too. An absent header and an empty one look the same to the caller.
std::string header(const H2Request& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

H2Response json(int status, const std::string& body) {
  return H2Response{status, {{"content-type", "application/json"}}, body};
}

// Returns the value as it was sent, without percent-decoding. For "a=1&bc=2" and the key "bc", the
// first pass cuts out "a=1", which does not match, and moves to offset 4; the second cuts out
// "bc=2" and returns "2". Including the "=" in the comparison keeps "b" from matching "bc".
std::string formValue(const std::string& body, const std::string& key) {
  std::size_t at = 0;
  while (at <= body.size()) {
    auto end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    auto pair = body.substr(at, end - at);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return {};
}

// The texts are put into the JSON unescaped, so they must not contain quotes or backslashes. The
// code appears in the body only; the caller passes the HTTP status to json() separately and has to
// keep the two equal.
std::string fcmError(int code, const std::string& status, const std::string& message,
                     const std::string& errorCode) {
  return fmt::format(
      R"({{"error":{{"code":{},"message":"{}","status":"{}","details":[{{"@type":"type.googleapis.com/google.firebase.fcm.v1.FcmError","errorCode":"{}"}}]}}}})",
      code, message, status, errorCode);
}

}  // namespace

// --- fake APNs ---------------------------------------------------------------------------

FakeAPNs::FakeAPNs(std::string verifyKey)
    : verifyKey_(std::move(verifyKey)), server_([this](const H2Request& r) { return handle(r); }) {}

// The answer stays in force for every later request to this device token until another call
// replaces it. It can be set while the server is running.
void FakeAPNs::Answer(const std::string& deviceToken, int status, const std::string& reason,
                      bool hang) {
  H2Response r;
  r.status = status;
  r.hang = hang;
  r.headers = {{"apns-id", "5c3a1e2f-0000-4000-8000-000000000410"}};
  if (status != 200) {
    // Only a 410 carries a timestamp beside the reason. A 200 keeps an empty body, and the reason
    // is then ignored.
    r.body = status == 410 ? fmt::format(R"({{"reason":"{}","timestamp":1700000000000}})", reason)
                           : fmt::format(R"({{"reason":"{}"}})", reason);
  }
  std::lock_guard lock(mutex_);
  scripted_[deviceToken] = r;
}

// The checks run from the outside in: method, path, provider token, device token, topic. A
// scripted answer is looked up last, so a test that gets one also knows that its request was well
// formed and signed with the expected key.
H2Response FakeAPNs::handle(const H2Request& r) {
  if (r.method != "POST") return json(405, R"({"reason":"MethodNotAllowed"})");
  const std::string prefix = "/3/device/";
  if (r.path.rfind(prefix, 0) != 0) return json(404, R"({"reason":"BadPath"})");
  std::string token = r.path.substr(prefix.size());

  std::string auth = header(r, "authorization");
  if (auth.rfind("bearer ", 0) != 0) return json(403, R"({"reason":"MissingProviderToken"})");
  auto jwt = VerifyJWT(auth.substr(7), verifyKey_);
  if (!jwt) return json(403, R"({"reason":"InvalidProviderToken"})");
  try {
    auto h = boost::json::parse(jwt->header).as_object();
    auto c = boost::json::parse(jwt->claims).as_object();
    // at() throws when a member is missing, and the catch below turns that into the same refusal
    // as a wrong value. The issue time only has to be an integer; its age is not looked at.
    if (h.at("alg") != "ES256" || h.at("kid") != KeyID || c.at("iss") != TeamID ||
        !c.at("iat").is_int64()) {
      return json(403, R"({"reason":"InvalidProviderToken"})");
    }
  } catch (...) {
    return json(403, R"({"reason":"InvalidProviderToken"})");
  }
  if (token.empty()) return json(400, R"({"reason":"MissingDeviceToken"})");
  std::string topic = header(r, "apns-topic");
  // Two topics pass: the configured one and the same with ".voip" appended, here
  // com.example.kestrova.voip.
  if (topic != Topic && topic != std::string(Topic) + ".voip")
    return json(400, R"({"reason":"TopicDisallowed"})");
  {
    std::lock_guard lock(mutex_);
    if (auto it = scripted_.find(token); it != scripted_.end()) return it->second;
  }
  // The counter is shared by all instances in the process, so two fakes do not hand out the same
  // identifier. It is padded to twelve digits: the first answer ends in 000000000001.
  static std::atomic<int> counter{0};
  return H2Response{
      200, {{"apns-id", fmt::format("a1b2c3d4-0000-4000-8000-{:012}", ++counter)}}, ""};
}

// --- fake Google -------------------------------------------------------------------------

FakeGoogle::FakeGoogle()
    : token_([this](const H2Request& r) { return issue(r); }),
      fcm_([this](const H2Request& r) { return send(r); }) {}

// The token address contains the port of the running token server, so the file is of use only as
// long as this fake lives. The key and the key ID must stay in step with what issue() checks.
std::string FakeGoogle::WriteCredential(const testutil::TempDir& dir,
                                        const std::string& name) const {
  boost::json::object c;
  c["type"] = "service_account";
  c["project_id"] = ProjectID;
  c["private_key_id"] = "kid-0001";
  c["private_key"] = ReadFile(Pki().rsaKey);
  c["client_email"] = ClientEmail;
  c["client_id"] = "1234567890";
  c["auth_uri"] = "https://accounts.google.com/o/oauth2/auth";
  c["token_uri"] = TokenURI();
  dir.Write(name, boost::json::serialize(c));
  return dir.File(name);
}

// Counts successful grants, so a test can tell a cached access token from a new one. Refusing a
// token does not lower the count.
std::size_t FakeGoogle::TokensIssued() const {
  std::lock_guard lock(mutex_);
  return issued_.size();
}

void FakeGoogle::RefuseAccessToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  refused_.push_back(token);
}

H2Response FakeGoogle::issue(const H2Request& r) {
  const auto invalid =
      json(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
  if (r.method != "POST" || r.path != "/token") return json(404, R"({"error":"not_found"})");
  if (header(r, "content-type") != "application/x-www-form-urlencoded") return invalid;
  // formValue does not decode, so the grant type is compared in its percent-encoded form. The
  // assertion needs no decoding, because the characters of a JSON Web Token are not escaped in a
  // form.
  if (formValue(r.body, "grant_type") != "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer")
    return invalid;
  auto jwt = VerifyJWT(formValue(r.body, "assertion"), Pki().rsaKey);
  if (!jwt) return invalid;
  try {
    auto h = boost::json::parse(jwt->header).as_object();
    auto c = boost::json::parse(jwt->claims).as_object();
    // The audience must be this server's own token address, and the lifetime must be exactly 3600
    // seconds. Missing members and times that are no integers throw and end in the same
    // invalid_grant answer.
    if (h.at("alg") != "RS256" || h.at("kid") != "kid-0001" || c.at("iss") != ClientEmail ||
        c.at("scope") != boost::json::value(FcmScope) ||
        c.at("aud") != boost::json::value(TokenURI()) ||
        c.at("exp").as_int64() - c.at("iat").as_int64() != 3600) {
      return invalid;
    }
  } catch (...) {
    return invalid;
  }
  std::lock_guard lock(mutex_);
  // The number comes from the list's size under the lock, so concurrent requests still get
  // consecutive names, beginning with "access-1".
  issued_.push_back("access-" + std::to_string(issued_.size() + 1));
  return json(200, fmt::format(R"({{"access_token":"{}","expires_in":3599,"token_type":"Bearer"}})",
                               issued_.back()));
}

H2Response FakeGoogle::send(const H2Request& r) {
  if (r.method != "POST" || r.path != fmt::format("/v1/projects/{}/messages:send", ProjectID)) {
    return json(404, fcmError(404, "NOT_FOUND", "Not found", "UNSPECIFIED_ERROR"));
  }
  std::string auth = header(r, "authorization");
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    // The first loop asks whether the token was ever issued, the second takes that back if it was
    // refused. With access-1 and access-2 issued and access-1 refused, "Bearer access-1" ends as
    // unknown and gets 401, while access-2 passes.
    for (const auto& t : issued_) known = known || auth == "Bearer " + t;
    for (const auto& t : refused_) known = known && auth != "Bearer " + t;
  }
  if (!known) {
    return json(
        401,
        R"({"error":{"code":401,"message":"Request had invalid authentication credentials.","status":"UNAUTHENTICATED"}})");
  }
  std::string token;
  try {
    // The text is copied within this statement because the parsed document is a temporary. A body
    // that is no JSON, or has no string at message.token, throws and is answered with 400.
    token = std::string(boost::json::parse(r.body).at("message").at("token").as_string());
  } catch (...) {
    return json(400, fcmError(400, "INVALID_ARGUMENT", "Invalid JSON payload received.",
                              "INVALID_ARGUMENT"));
  }
  if (token.rfind("gone", 0) == 0) {
    return json(404, fcmError(404, "NOT_FOUND", "Requested entity was not found.", "UNREGISTERED"));
  }
  if (token.rfind("bad", 0) == 0) {
    return json(400, fcmError(400, "INVALID_ARGUMENT",
                              "The registration token is not a valid FCM registration token",
                              "INVALID_ARGUMENT"));
  }
  // The message number is just the length of the device token: "abc" gives
  // projects/kestrova-test/messages/3. Tokens of equal length therefore share a name, which makes
  // it no unique identifier.
  return json(200, fmt::format(R"({{"name":"projects/{}/messages/{}"}})", ProjectID, token.size()));
}

// --- configuration ----------------------------------------------------------------------

void InstallConfig(const PushConfig& c) {
  auto root = federation::test::MakeConfig({});  // standalone: this server sends pushes
  config::ConfigIPhone iphone;
  iphone.AuthKey = c.authKey;
  iphone.KeyID = c.keyID;
  iphone.TeamID = c.teamID;
  iphone.Topic = c.topic;
  root.Node->IPhone = iphone;
  // Without credentials, this function leaves the Android section as MakeConfig built it.
  if (c.credentials) root.Node->Android = config::ConfigAndroid{*c.credentials};
  root.Node->Proxy = c.proxy;
  config::SetForTest(root);
  config::args::SetForTest({});
}

PlatformPushOptions FakeOptions(const std::string& apnsURL, const std::string& fcmURL) {
  PlatformPushOptions o;
  o.apnsEndpoint = apnsURL;
  o.fcmEndpoint = fcmURL;
  // The fakes' certificate is signed by the test CA, so the TLS handshake depends on this file.
  o.http.caFile = Pki().caCert;
  // Both limits are well below the 15 seconds that Eventually waits by default, so a scripted hang
  // runs into its timeout while the test is still polling for the outcome.
  o.http.connectTimeout = 2s;
  o.http.requestTimeout = 3s;
  return o;
}

// --- fixtures ----------------------------------------------------------------------------

void PushTest::SetUp() {
  logging::Logger::Instance().ResetForTest();
  logging::SetTraceHook({});
  ::testing::internal::CaptureStdout();
  // Log setup runs with stdout captured, so what it prints stays out of the test output. The
  // capture is ended before the assertion, which returns from SetUp on failure.
  auto err = logging::SetUpUnder(
      dir_.Path() + "/",
      {{"info", "log/info.log"}, {"error", "log/error.log"}, {"debug", "log/debug.log"}}, false);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Error();
  InstallConfig({});
}

// Runs before the fixture's members are destroyed, so the logger lets go while the directory with
// its log files still exists.
void PushTest::TearDown() {
  logging::Logger::Instance().ResetForTest();
  config::ResetForTest();
}

std::string PushTest::AllLogs() const {
  return dir_.Read("log/info.log") + dir_.Read("log/error.log") + dir_.Read("log/debug.log");
}

bool PushTest::WaitForLog(const std::string& file, const std::string& text) const {
  return Eventually([&] { return dir_.Read(file).find(text) != std::string::npos; });
}

// Counts what the file holds at this moment, without waiting. The search resumes one character
// after each hit, so overlapping hits count: "aa" occurs twice in "aaa".
std::size_t PushTest::CountInLog(const std::string& file, const std::string& text) const {
  std::string log = dir_.Read(file);
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

namespace {

// Returns the owning pointer by reference so that SetUp can fill it and the environment below can
// empty it. It is null until the first database test sets up.
std::unique_ptr<testutil::ScratchDatabase>& scratch() {
  static std::unique_ptr<testutil::ScratchDatabase> db;
  return db;
}

// Drops the scratch database while libpq can still connect: before the
// static destructors run.
class DropScratchAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    // The pool is closed first because PostgreSQL refuses a plain DROP DATABASE while sessions are
    // connected. In a run without database tests the pointer is null and the reset does nothing.
    db::Close();
    scratch().reset();
  }
};
// The variable exists only so that its initializer registers the environment before the tests run.
// GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] const auto* dropScratchAtEnd =
    ::testing::AddGlobalTestEnvironment(new DropScratchAtEnd);

// An absent value becomes the bare SQL keyword NULL, not a quoted text. Plain strings convert to
// the optional implicitly and come out quoted.
std::string lit(const std::optional<std::string>& v) { return v ? testutil::SqlQuote(*v) : "NULL"; }

}  // namespace

void PushDbTest::SetUp() {
  KT_REQUIRE_TEST_PG();
  PushTest::SetUp();
  auto& db = scratch();
  // Created by the first test that gets here and reused by the later ones. The pool is checked
  // separately, so it is opened again if a test has closed it.
  if (!db) db = std::make_unique<testutil::ScratchDatabase>(*testutil::TestPgFromEnv(), "kt_push");
  if (!db::CurrentPool()) {
    const auto& p = db->Params();
    auto err = db::Open(p.host, p.port, p.user, p.password, p.dbname);
    ASSERT_FALSE(err) << err.Error();
  }
  // Rows of earlier tests are not removed, so tests are kept apart by this prefix. IDs should be
  // built with Id().
  prefix_ = testutil::UniqueName("p");
}

void PushDbTest::Exec(const std::string& sql) const { scratch()->Exec(sql); }

void PushDbTest::AddUser(const std::string& id) const {
  Exec(fmt::format("INSERT INTO TM_USER (id, user_state) VALUES ({}, '0')", lit(id)));
}

// The row's own ID comes from the prefix and a process-wide counter, so one user can have several
// sessions. The expiry is set by the database's clock, one hour ahead.
void PushDbTest::AddSession(const std::string& userID, const std::string& sessionID,
                            const std::optional<std::string>& deviceToken) const {
  static std::atomic<int> counter{0};
  Exec(
      fmt::format("INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, device_token, "
                  "push_notification) "
                  "VALUES ({}, {}, {}, now() + interval '1 hour', {}, '1')",
                  lit(prefix_ + "r" + std::to_string(++counter)), lit(sessionID), lit(userID),
                  lit(deviceToken)));
}

// Inserts the chat as well as the membership, so one call makes one new chat with one member. The
// member row is tied to the chat by carrying the chat's ID as its own id, and to the user by
// sid_assign.
void PushDbTest::AddUnread(const std::string& userID, const std::string& chatID, int unread,
                           int system, int contact) const {
  Exec(fmt::format("INSERT INTO TM_CHAT (id, chat_type, chat_state) VALUES ({}, 'g', '0')",
                   lit(chatID)));
  Exec(
      fmt::format("INSERT INTO TM_CHAT_MEMBER (id, sid_assign, state_, unread_count, "
                  "unread_system_count, unread_contact_count) "
                  "VALUES ({}, {}, 'a', {}, {}, {})",
                  lit(chatID), lit(userID), unread, system, contact));
}

std::optional<std::string> PushDbTest::DeviceTokenOf(const std::string& sessionID) const {
  return scratch()->QueryValue("SELECT device_token FROM TT_SESSION WHERE session_id = " +
                               lit(sessionID));
}

}  // namespace kestrova::push::test
