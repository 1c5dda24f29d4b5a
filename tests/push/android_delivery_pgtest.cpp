// Pushes to Android end to end, against a fake Google token endpoint and a
// fake FCM v1: the signed assertion, the access token's cache and its one
// fetch at a time, batches of 500 in flight together, per-token answers
// and the clean-up of unregistered tokens, and every way the credential or
// the token endpoint can fail.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <set>
#include <thread>

#include "push/android_delivery.hpp"
#include "push/push_test_env.hpp"

namespace kestrova::push::test {
namespace {

using namespace std::chrono_literals;

SendParameterForPushNotification roomMessage() {
  SendParameterForPushNotification p;
  p.ChatID = "chat-1";
  p.ChatType = "group";
  p.NewNoticeType = "message";
  p.ChatName = "Design";
  p.SenderUserName = "Alice";
  p.Message = "Lunch?";
  return p;
}

const std::string roomKey = "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE";

class AndroidDeliveryTest : public PushDbTest {
 protected:
  void SetUp() override {
    PushDbTest::SetUp();
    if (IsSkipped()) return;
    useCredential(google_.WriteCredential(dir_));
    sender_ =
        std::make_shared<PlatformPushSender>(pools_.Push(), FakeOptions("", google_.FCMURL()));
  }

  void useCredential(const std::string& path) {
    PushConfig c;
    c.credentials = path;
    InstallConfig(c);
  }

  // The device tokens FCM received, in arrival order.
  std::vector<std::string> sentTokens() {
    std::vector<std::string> out;
    for (const auto& r : google_.FCMServer().Requests()) {
      out.emplace_back(boost::json::parse(r.body).at("message").at("token").as_string());
    }
    return out;
  }

  FakeGoogle google_;
  std::shared_ptr<PlatformPushSender> sender_;
};

TEST_F(AndroidDeliveryTest, MessageAsFCMReceivesIt) {
  ASSERT_FALSE(sender_->SendAndroid({"device-a"}, roomKey, {"Design", "Alice", "Lunch?"}, true,
                                    roomMessage()));
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(1));
  auto r = google_.FCMServer().Requests()[0];
  EXPECT_EQ(r.path, "/v1/projects/kestrova-test/messages:send");
  EXPECT_EQ(r.headers["authorization"], "Bearer access-1");
  auto message = boost::json::parse(r.body).at("message").as_object();
  EXPECT_EQ(message.size(), 2u) << "only the token and the Android part";
  EXPECT_EQ(message.at("token"), "device-a");
  const auto& android = message.at("android").as_object();
  EXPECT_EQ(android.at("collapse_key"), "chat-1");
  EXPECT_EQ(android.at("priority"), "high");
  EXPECT_EQ(android.at("ttl"), "86400s");
  EXPECT_EQ(android.at("data").at("ChatName"), "Design");
  EXPECT_EQ(
      android.at("data").at("alert"),
      R"({"loc-key":"PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE","loc-args":["Design","Alice","Lunch?"]})");
  const auto& n = android.at("notification").as_object();
  EXPECT_EQ(n.at("channel_id"), "notification_channel_id_message");
  EXPECT_EQ(n.at("tag"), "chat-1");
  EXPECT_EQ(n.at("title"), "Design");
  EXPECT_EQ(n.at("body_loc_args"), boost::json::parse(R"(["Alice","Lunch?"])"));

  // Android 7 and calls: data only, and a call lives no longer than now.
  ASSERT_FALSE(
      sender_->SendAndroid({"device-b"}, "PUSH_MSG_system_request_call", {}, false, roomMessage()));
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(2));
  auto call = boost::json::parse(google_.FCMServer().Requests()[1].body)
                  .at("message")
                  .at("android")
                  .as_object();
  EXPECT_FALSE(call.contains("notification"));
  EXPECT_EQ(call.at("ttl"), "0s");
  EXPECT_EQ(google_.TokensIssued(), 1u);
  EXPECT_EQ(Errors(), "");
}

TEST_F(AndroidDeliveryTest, ThousandsOfTokensGoInBatchesOfFiveHundredOnOneConnection) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 1200; ++i) tokens.push_back(fmt::format("dev{:05}-token", i));
  ASSERT_FALSE(sender_->SendAndroid(tokens, roomKey, {}, true, roomMessage()));
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(1200, 60s))
      << google_.FCMServer().RequestCount() << " arrived on " << google_.FCMServer().Connections()
      << " connections\n"
      << Errors();
  auto sent = sentTokens();
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()),
            std::set<std::string>(tokens.begin(), tokens.end()));
  EXPECT_EQ(google_.TokensIssued(), 1u) << "three batches, one access token";
  EXPECT_EQ(google_.FCMServer().Connections(), 1u);
  // Sent side by side, not one after another: requests of the three
  // batches overlap in arrival order.
  auto batchOf = [](const std::string& t) { return std::stoi(t.substr(3, 5)) / 500; };
  std::set<int> firstBatchesSeen;
  for (std::size_t i = 0; i < 600; ++i) firstBatchesSeen.insert(batchOf(sent[i]));
  EXPECT_GT(firstBatchesSeen.size(), 1u);
}

TEST_F(AndroidDeliveryTest, UnregisteredTokensAreClearedOthersOnlyLoggedInTokenOrder) {
  AddUser(Id("u"));
  const std::vector<std::string> tokens = {"ok-one-token", "gone-one-token", "bad-one-token",
                                           "gone-two-token", "ok-two-token"};
  for (const auto& t : tokens) AddSession(Id("u"), Id(t), t);
  ASSERT_FALSE(sender_->SendAndroid(tokens, roomKey, {}, true, roomMessage()));
  ASSERT_TRUE(Eventually([&] { return !DeviceTokenOf(Id("gone-two-token")); }));
  EXPECT_TRUE(Eventually([&] { return !DeviceTokenOf(Id("gone-one-token")); }));
  EXPECT_EQ(DeviceTokenOf(Id("ok-one-token")), "ok-one-token");
  EXPECT_EQ(DeviceTokenOf(Id("bad-one-token")), "bad-one-token");
  EXPECT_EQ(DeviceTokenOf(Id("ok-two-token")), "ok-two-token");

  auto errors = Errors();
  auto line = [](const std::string& reason, const std::string& token) {
    return "PUSH notification was not accepted by FCM: reason:[" + reason + "] devicetoken:[" +
           token.substr(0, 8) + "…]";
  };
  auto gone1 = errors.find(line("Requested entity was not found.", "gone-one-token"));
  auto bad = errors.find(
      line("The registration token is not a valid FCM registration token", "bad-one-token"));
  auto gone2 = errors.find(line("Requested entity was not found.", "gone-two-token"));
  ASSERT_NE(gone1, std::string::npos) << errors;
  ASSERT_NE(bad, std::string::npos) << errors;
  ASSERT_NE(gone2, std::string::npos) << errors;
  EXPECT_LT(gone1, bad);
  EXPECT_LT(bad, gone2);
  EXPECT_EQ(CountInLog("log/error.log", "not accepted by FCM"), 3u);
  EXPECT_EQ(errors.find("gone-one-token"), std::string::npos)
      << "a whole device token reached a log";
}

TEST_F(AndroidDeliveryTest, AccessTokenIsCachedUntilShortlyBeforeItExpires) {
  auto now = std::chrono::system_clock::now();
  std::mutex clockMutex;
  auto options = FakeOptions("", google_.FCMURL());
  options.clock = [&] {
    std::lock_guard lock(clockMutex);
    return now;
  };
  PlatformPushSender sender(pools_.Push(), options);
  auto advance = [&](std::chrono::seconds by) {
    std::lock_guard lock(clockMutex);
    now += by;
  };
  struct Step {
    std::chrono::seconds after;  // since the previous send
    std::size_t issued;          // tokens issued once the send is done
  };
  // The fake's tokens live 3599 s; a new one is fetched 5 minutes before.
  std::size_t sends = 0;
  for (auto step : std::vector<Step>{{0s, 1}, {50min, 1}, {4min + 58s, 1}, {2s, 2}, {10min, 2}}) {
    advance(step.after);
    ASSERT_FALSE(sender.SendAndroid({"device"}, roomKey, {}, false, roomMessage()));
    ASSERT_TRUE(google_.FCMServer().WaitForRequests(++sends));
    EXPECT_EQ(google_.TokensIssued(), step.issued) << step.after.count();
    EXPECT_EQ(google_.FCMServer().Requests().back().headers["authorization"],
              "Bearer access-" + std::to_string(step.issued));
  }
}

TEST_F(AndroidDeliveryTest, ConcurrentSendsFetchTheTokenOnce) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> asked{0};
  auto& tokenServer = google_.TokenServer();
  // The token endpoint holds its answer until every send is waiting for it.
  tokenServer.SetHandler([&](const H2Request&) {
    ++asked;
    std::unique_lock lock(mutex);
    released.wait_for(lock, 10s, [&] { return release; });
    return H2Response{
        200, {}, R"({"access_token":"access-1","expires_in":3599,"token_type":"Bearer"})"};
  });
  // FCM accepts the token the handler above hands out.
  google_.FCMServer().SetHandler([](const H2Request& r) {
    return r.headers.at("authorization") == "Bearer access-1"
               ? H2Response{200, {}, R"({"name":"m"})"}
               : H2Response{401, {}, "{}"};
  });
  // Four at once: this test program bounds the push pool's queue at four,
  // and a fifth batch could find it full before a worker takes one.
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      EXPECT_FALSE(
          sender_->SendAndroid({"device-" + std::to_string(i)}, roomKey, {}, true, roomMessage()));
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(tokenServer.WaitForRequests(1));
  // Batches that started meanwhile wait on that fetch; later ones find its token.
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(4)) << Errors();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(tokenServer.RequestCount(), 1u);
  EXPECT_EQ(Errors(), "");
}

TEST_F(AndroidDeliveryTest, RefusedAccessTokenIsDroppedAndTheNextSendFetchesAnother) {
  ASSERT_FALSE(sender_->SendAndroid({"device"}, roomKey, {}, true, roomMessage()));
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(1));
  google_.RefuseAccessToken("access-1");
  ASSERT_FALSE(sender_->SendAndroid({"device"}, roomKey, {}, true, roomMessage()));
  ASSERT_TRUE(
      WaitForLog("log/error.log", "reason:[Request had invalid authentication credentials.]"));
  ASSERT_FALSE(sender_->SendAndroid({"device"}, roomKey, {}, true, roomMessage()));
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(3));
  EXPECT_EQ(google_.FCMServer().Requests()[2].headers["authorization"], "Bearer access-2");
  EXPECT_EQ(google_.TokensIssued(), 2u);
}

// Whatever the token endpoint does, the batch ends with one error line, no
// send reaches FCM, and nothing the endpoint said in place of a token is
// quoted whole.
TEST_F(AndroidDeliveryTest, TokenEndpointFailuresEndOnlyTheirBatch) {
  struct Case {
    std::string name;
    H2Response answer;
    std::string errorHas;
  };
  const std::string leaked = "ya29.LEAKED-SECRET-TOKEN";
  const std::vector<Case> cases = {
      {"NotJSON", {200, {}, "<html>" + leaked + "</html>"}, "not a JSON object"},
      {"NoAccessToken", {200, {}, R"({"expires_in":3599})"}, "no usable access token"},
      {"TokenWithBlanks",
       {200, {}, R"({"access_token":"a b )" + leaked + R"(","expires_in":3599})"},
       "no usable access token"},
      {"NoLifetime", {200, {}, R"({"access_token":")" + leaked + R"("})"}, "no lifetime"},
      {"ZeroLifetime",
       {200, {}, R"({"access_token":")" + leaked + R"(","expires_in":0})"},
       "no lifetime"},
      {"NotBearer",
       {200, {}, R"({"access_token":")" + leaked + R"(","expires_in":60,"token_type":"mac"})"},
       "not a bearer token"},
      {"InvalidGrant",
       {400, {}, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"},
       "status:[400] error:[invalid_grant] description:[Invalid JWT Signature.]"},
      {"ServerError", {500, {}, leaked}, "status:[500] error:[] description:[]"},
      {"Hangs", {200, {}, "", true}, "FCM request failed: error:["},
  };
  for (const auto& c : cases) {
    FakeGoogle google;
    google.TokenServer().SetHandler([&](const H2Request&) { return c.answer; });
    testutil::TempDir dir;
    useCredential(google.WriteCredential(dir));
    PlatformPushSender sender(pools_.Push(), FakeOptions("", google.FCMURL()));
    auto before = CountInLog("log/error.log", "push notification failed for Android");
    ASSERT_FALSE(sender.SendAndroid({"device"}, roomKey, {}, true, roomMessage())) << c.name;
    ASSERT_TRUE(Eventually([&] {
      return CountInLog("log/error.log", "push notification failed for Android") > before;
    })) << c.name;
    EXPECT_NE(Errors().find(c.errorHas), std::string::npos) << c.name << "\n" << Errors();
    EXPECT_EQ(google.FCMServer().RequestCount(), 0u) << c.name;
  }
  EXPECT_EQ(AllLogs().find(leaked), std::string::npos) << AllLogs();
}

TEST_F(AndroidDeliveryTest, TokenEndpointDownFailsTheBatchWithinTheLimit) {
  testutil::TempDir dir;
  auto path = google_.WriteCredential(dir);
  auto text = ReadFile(path);
  auto at = text.find(google_.TokenURI());
  text.replace(at, google_.TokenURI().size(),
               "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/token");
  dir.Write("down.json", text);
  useCredential(dir.File("down.json"));
  ASSERT_FALSE(sender_->SendAndroid({"device"}, roomKey, {}, true, roomMessage()));
  ASSERT_TRUE(WaitForLog("log/error.log", "push notification failed for Android"));
  EXPECT_NE(Errors().find("failed to get an access token"), std::string::npos) << Errors();
}

TEST_F(AndroidDeliveryTest, CredentialThatCannotBeUsed) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: the file is missing
    std::string errorStarts;
    std::string errorHas;
  };
  auto valid = boost::json::parse(ReadFile(google_.WriteCredential(dir_))).as_object();
  auto with = [&](const std::string& key, boost::json::value v) {
    auto c = valid;
    if (v.is_null())
      c.erase(key);
    else
      c[key] = v;
    return boost::json::serialize(c);
  };
  const std::string app = "failed to get Firebase App: error:[";
  const std::vector<Case> cases = {
      {"Missing", std::nullopt, app, "No such file"},
      {"NotJSON", "not json", app, "is not a JSON credential file"},
      {"NotAnObject", "[1,2]", app, "holds no JSON object"},
      {"UserCredential", with("type", "authorized_user"), app,
       R"(of type "authorized_user", not "service_account")"},
      {"NoType", with("type", nullptr), app, R"(of type "", not "service_account")"},
      {"NoClientEmail", with("client_email", nullptr), app, "has no \"client_email\""},
      {"ECKey", with("private_key", boost::json::string(ReadFile(Pki().apnsKey))), app,
       "not an RSA key"},
      {"GarbageKey",
       with("private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), app,
       "no private key could be read"},
      {"NoProject", with("project_id", nullptr), "failed to get FCM client: error:[",
       "names no \"project_id\""},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    if (c.content) dir.Write("sa.json", *c.content);
    useCredential(dir.File("sa.json"));
    auto err = sender_->SendAndroid({"device"}, roomKey, {}, true, roomMessage());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Error().rfind(c.errorStarts, 0), 0u) << c.name << ": " << err.Error();
    EXPECT_NE(err.Error().find(c.errorHas), std::string::npos) << c.name << ": " << err.Error();
    EXPECT_EQ(err.Error().find("PRIVATE KEY"), std::string::npos) << c.name;
  }
  // Not configured at all.
  InstallConfig({});
  auto err = sender_->SendAndroid({}, roomKey, {}, true, roomMessage());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "failed to get Firebase App: error:[node.android.credentials is not set]");
  EXPECT_EQ(google_.FCMServer().RequestCount(), 0u);
  EXPECT_EQ(google_.TokenServer().RequestCount(), 0u);
}

TEST_F(AndroidDeliveryTest, NoTokensSendNothingButTheClientIsStillBuilt) {
  ASSERT_FALSE(sender_->SendAndroid({}, roomKey, {}, true, roomMessage()));
  EXPECT_EQ(google_.TokenServer().RequestCount(), 0u);
  EXPECT_EQ(google_.FCMServer().RequestCount(), 0u);
}

TEST_F(AndroidDeliveryTest, SlowFCMEndsItsSendsAtTheLimitWithoutHoldingOthers) {
  google_.FCMServer().SetHandler([](const H2Request& r) {
    H2Response resp{200, {}, R"({"name":"m"})"};
    resp.hang = r.body.find("\"slow") != std::string::npos;
    return resp;
  });
  // The token endpoint is the real fake: the handler above only replaces FCM.
  ASSERT_FALSE(
      sender_->SendAndroid({"slow-device", "fast-device"}, roomKey, {}, true, roomMessage()));
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(2));
  ASSERT_FALSE(sender_->SendAndroid({"fast-again"}, roomKey, {}, true, roomMessage()));
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(3));
  EXPECT_TRUE(
      WaitForLog("log/error.log",
                 "PUSH notification was not accepted by FCM: reason:[FCM request failed: error:["));
  EXPECT_EQ(CountInLog("log/error.log", "not accepted by FCM"), 1u) << Errors();
}

}  // namespace
}  // namespace kestrova::push::test
