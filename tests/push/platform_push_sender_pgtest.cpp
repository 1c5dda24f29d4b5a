// The sender start-up installs, behind the push dispatcher: every platform
// reached in one push, a platform that fails costing the others nothing,
// the endpoints it chooses and the proxy it takes from the configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <set>

#include "config/args.hpp"
#include "federation/federation_config.hpp"
#include "logging/log.hpp"
#include "outbound/client.hpp"
#include "push/push_metrics.hpp"
#include "push/push_test_env.hpp"
#include "push/send_push_notification.hpp"

namespace kestrova::push::test {
namespace {

using namespace std::chrono_literals;

SendParameterForPushNotification invite() {
  SendParameterForPushNotification p;
  p.ChatID = "chat-1";
  p.ChatType = "group";
  p.ChatName = "Design";
  return p;
}

// One push to this set is worth three requests, one to APNs for the single iOS device and two to
// FCM, one for each Android device. The request counts expected below follow from that.
fanout::NotifyTargets devices(const std::string& user) {
  fanout::NotifyTargets t;
  t.UserID = {user};
  t.IOS = {fanout::IOSNotifyTarget{user, "a1a1a1a1a1a1a1a1", "", ""}};
  t.AOSOver8 = {"android-8-device"};
  t.AOSBelow7 = {"android-7-device"};
  return t;
}

class PlatformPushSenderTest : public PushDbTest {
 protected:
  // Puts a Google credential written by the fake into whatever configuration the test passes, so
  // Android can send and the test has only the iOS side or the proxy to vary. A test that needs
  // Android without credentials must call InstallConfig directly.
  void install(const PushConfig& c) {
    PushConfig withAndroid = c;
    withAndroid.credentials = google_.WriteCredential(dir_);
    InstallConfig(withAndroid);
  }

  FakeAPNs apns_;
  FakeGoogle google_;
};

TEST_F(PlatformPushSenderTest, OnePushReachesEveryPlatform) {
  install({});
  AddUser(Id("u"));
  AddUnread(Id("u"), Id("c"), 2);
  PlatformPushSender sender(pools_.Push(), FakeOptions(apns_.URL(), google_.FCMURL()));
  detail::dispatchPushNotification(sender, "PUSH_MSG_ROOM_INVITE", {"Design", "Bob"}, "bob",
                                   devices(Id("u")), invite());
  ASSERT_TRUE(apns_.Server().WaitForRequests(1));
  // Delivery is awaited rather than assumed, since Requests() read too early could lack an entry.
  // Two are due because each Android token gets a message of its own.
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(2));
  // The user has 2 unread stored, and the badge expected is 3, one above the stored count.
  EXPECT_EQ(boost::json::parse(apns_.Requests()[0].body).at("aps").at("badge"), 3);
  // Keyed by device token, so the check does not depend on the order in which the two messages
  // reach the server.
  std::map<std::string, bool> withBlock;
  for (const auto& r : google_.FCMServer().Requests()) {
    auto m = boost::json::parse(r.body).at("message").as_object();
    withBlock[std::string(m.at("token").as_string())] =
        m.at("android").as_object().contains("notification");
  }
  // Only the token listed under AOSOver8 may carry a notification block inside its android object;
  // the AOSBelow7 one must arrive without it.
  EXPECT_EQ(withBlock,
            (std::map<std::string, bool>{{"android-8-device", true}, {"android-7-device", false}}));
}

// A steady clock that moves only when told.
struct ManualClock {
  // Shared, so a function handed out by fn() keeps following advance() even after the sender has
  // stored its own copy. Time starts at 0 and moves only through advance().
  std::shared_ptr<std::atomic<std::int64_t>> nanos = std::make_shared<std::atomic<std::int64_t>>(0);
  SteadyClock fn() const {
    return [n = nanos] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load()));
    };
  }
  void advance(std::chrono::nanoseconds d) const { nanos->fetch_add(d.count()); }
};

// Counts the trace files the error lines would have written.
struct TraceCount {
  std::shared_ptr<std::atomic<int>> files = std::make_shared<std::atomic<int>>(0);
  TraceCount() {
    // The hook is global to the logging module. It captures the shared counter rather than this
    // object, and returns an empty error so that logging sees success.
    logging::SetTraceHook([f = files](const std::string&, std::string_view, const KTError&) {
      ++*f;
      return KTError{};
    });
  }
  // Takes the hook out again, so that later tests do not run with this one's counter.
  ~TraceCount() { logging::SetTraceHook({}); }
};

// Both prefixes stop right after "pushes:[", so a test can append the count it expects, such as
// "7] error:[", and match number and cause together.
const std::string iosSkipped = "push notifications to iOS skipped: no usable credentials: pushes:[";
const std::string androidSkipped =
    "push notifications to Android skipped: no usable credentials: pushes:[";

// Eight pushes are sent on the manual clock: three at 0 s, four at 59 s and one at 60 s. The iOS
// line may appear only at the first and the last of them, while Android gets all eight.
TEST_F(PlatformPushSenderTest, AMissingKeyIsSaidOnceAMinuteWithoutTracesAndAndroidStillGoesOut) {
  PushConfig c;
  // Nothing writes this file, so loading the key fails at the open, which is the cause the log
  // line is checked for.
  c.authKey = dir_.File("AuthKey_missing.p8");
  install(c);
  TraceCount traces;
  ManualClock clock;
  auto options = FakeOptions(apns_.URL(), google_.FCMURL());
  options.reportClock = clock.fn();
  PlatformPushSender sender(pools_.Push(), options);
  auto push = [&] {
    detail::dispatchPushNotification(sender, "PUSH_MSG_ROOM_INVITE", {}, "bob", devices("u"),
                                     invite());
  };
  // The counter may already hold failures from earlier tests in the process, so only the
  // difference is compared.
  const auto failed0 = IOSPushes().failed.Value();
  for (int i = 0; i < 3; ++i) push();
  clock.advance(59s);
  for (int i = 0; i < 4; ++i) push();
  // Seven pushes have been made by now, but the minute has not passed, so the first line, which
  // counted one push, must still be the only one.
  EXPECT_EQ(CountInLog("log/error.log", iosSkipped), 1u) << Errors();
  EXPECT_EQ(
      CountInLog("log/error.log",
                 iosSkipped + "1] error:[failed to load the authentication key: error:[open "),
      1u)
      << Errors();
  // This second completes the minute, 59 s + 1 s, and the next push may report again.
  clock.advance(1s);
  push();
  // The second line counts the pushes since the first one: two more at 0 s, four at 59 s and this
  // one, which makes 7.
  EXPECT_EQ(CountInLog("log/error.log", iosSkipped + "7] error:["), 1u) << Errors();

  // Eight pushes to two Android devices make 16 requests.
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(16));
  EXPECT_EQ(CountInLog("log/error.log", "failed to iOS app push notifications"), 0u) << Errors();
  EXPECT_EQ(CountInLog("log/error.log", androidSkipped), 0u) << Errors();
  EXPECT_EQ(*traces.files, 0) << Errors();
  // Skipped pushes still count as failed, one for the single iOS device in each of the 8 pushes.
  EXPECT_EQ(IOSPushes().failed.Value() - failed0, 8u);
  EXPECT_EQ(apns_.Server().RequestCount(), 0u);
}

// The start-up report opens the minute for both platforms, so the pushes that follow stay silent
// until 60 s and are then summed up in one line per platform.
TEST_F(PlatformPushSenderTest, NoCredentialsAtAllAreSaidAtStartUpAndThenOnceAMinute) {
  PushConfig c;
  c.authKey = "";
  // Calls InstallConfig rather than install(), which would add an Android credential.
  InstallConfig(c);  // and no node.android.credentials
  TraceCount traces;
  ManualClock clock;
  auto options = FakeOptions(apns_.URL(), google_.FCMURL());
  options.reportClock = clock.fn();
  PlatformPushSender sender(pools_.Push(), options);
  sender.ReportCredentials();
  EXPECT_EQ(CountInLog("log/info.log",
                       "push notifications to iOS are not sent: no usable credentials: "
                       "error:[failed to load the "
                       "authentication key: error:[node.iphone.authkey is not set]]"),
            1u)
      << dir_.Read("log/info.log");
  EXPECT_EQ(
      CountInLog(
          "log/info.log",
          "push notifications to Android are not sent: no usable credentials: error:[failed to get "
          "Firebase App: error:[node.android.credentials is not set]]"),
      1u)
      << dir_.Read("log/info.log");
  // The start-up report belongs in the info log alone; the error log must still be empty.
  EXPECT_EQ(Errors(), "");
  for (int i = 0; i < 100; ++i) {
    clock.advance(500ms);
    detail::dispatchPushNotification(sender, "PUSH_MSG_ROOM_INVITE", {}, "bob", devices("u"),
                                     invite());
  }
  // 50 s: still within the minute of the start-up line.
  EXPECT_EQ(CountInLog("log/error.log", "skipped: no usable credentials"), 0u) << Errors();
  // Another 40 steps of 500 ms take the clock from 50 s to 70 s. The push at 60 s is number 60 /
  // 0.5 = 120, hence the count in both lines, and the 20 pushes after it fall into the next
  // minute.
  for (int i = 0; i < 40; ++i) {
    clock.advance(500ms);
    detail::dispatchPushNotification(sender, "PUSH_MSG_ROOM_INVITE", {}, "bob", devices("u"),
                                     invite());
  }
  // 70 s: one line each, at the push of 60 s, with the pushes since start-up.
  EXPECT_EQ(
      CountInLog("log/error.log", iosSkipped + "120] error:[failed to load the authentication key"),
      1u)
      << Errors();
  EXPECT_EQ(CountInLog("log/error.log", androidSkipped + "120] error:[failed to get Firebase App"),
            1u)
      << Errors();
  // One line for iOS and one for Android; a third would mean that the interval is not kept.
  EXPECT_EQ(CountInLog("log/error.log", "skipped: no usable credentials"), 2u) << Errors();
  EXPECT_EQ(CountInLog("log/error.log", "app push notifications"), 0u) << Errors();
  EXPECT_EQ(*traces.files, 0);
  EXPECT_EQ(apns_.Server().RequestCount() + google_.FCMServer().RequestCount(), 0u);
}

// One sender lives through all the steps while the file changes under it, so each answer has to
// come from the file's present content and not from an earlier load.
TEST_F(PlatformPushSenderTest, AReplacedCredentialFileTakesEffectWithoutARestart) {
  PushConfig c;
  c.credentials = google_.WriteCredential(dir_);
  InstallConfig(c);
  const std::string valid = dir_.Read("service-account.json");
  PlatformPushSender sender(pools_.Push(), FakeOptions(apns_.URL(), google_.FCMURL()));
  struct Step {
    std::string content;
    bool skipped;
  };
  // Valid content comes back between the two bad ones, which shows that a failure is not
  // remembered either. The last step is well-formed JSON that lacks the fields of a credential.
  for (const auto& step :
       std::vector<Step>{{valid, false}, {"{not json", true}, {valid, false}, {"{}", true}}) {
    dir_.Write("service-account.json", step.content);
    EXPECT_EQ(sender.SkipsPlatform(PushPlatform::Android, 1), step.skipped)
        << step.content.substr(0, 20);
  }
}

// With a main server configured this server leaves pushes to it, so ReportCredentials must stay
// quiet although the iOS key is empty.
TEST_F(PlatformPushSenderTest, AServerThatSendsNoPushesSaysNothingOfCredentials) {
  PushConfig c;
  c.authKey = "";
  InstallConfig(c);
  federation::test::Place relay;
  relay.mainServerURL = "https://main.example.com:3000";
  federation::test::Install(relay);
  PlatformPushSender sender(pools_.Push(), FakeOptions(apns_.URL(), google_.FCMURL()));
  sender.ReportCredentials();
  // The installed place is global state and is put back before the checks, so it does not reach
  // later tests.
  federation::test::Install({});
  EXPECT_EQ(CountInLog("log/info.log", "credentials"), 0u);
  EXPECT_EQ(Errors(), "");
}

TEST_F(PlatformPushSenderTest, EndpointsAreApplesAndGooglesUnlessToldOtherwise) {
  install({});
  struct Case {
    bool devPush;
    std::string endpoint;
  };
  for (const auto& c : std::vector<Case>{{false, "https://api.push.apple.com"},
                                         {true, "https://api.sandbox.push.apple.com"}}) {
    config::args::Args a;
    a.IOSDevPush = c.devPush;
    config::args::SetForTest(a);
    // Built without options, unlike the other tests, so the endpoint comes from the sender's own
    // choice by IOSDevPush.
    PlatformPushSender sender(pools_.Push());
    auto [client, err] = sender.getAPNsClient();
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(client->Endpoint(), c.endpoint);
    EXPECT_EQ(client->Topic(), Topic);
  }
}

TEST_F(PlatformPushSenderTest, APNsGoesThroughTheConfiguredProxy) {
  FakeConnectProxy proxy("proxy-user", "proxy-pass");
  PushConfig c;
  config::ConfigProxy p;
  p.Host = "127.0.0.1";
  p.Port = proxy.Port();
  p.BasicAuth = config::ConfigBasicAuthorization{"proxy-user", "proxy-pass"};
  c.proxy = p;
  install(c);
  AddUser(Id("u"));
  AddUnread(Id("u"), Id("c"), 0);
  PlatformPushSender sender(pools_.Push(), FakeOptions(apns_.URL(), google_.FCMURL()));
  // Calls SendIOS directly instead of the dispatcher, so its error can be checked here.
  ASSERT_FALSE(sender.SendIOS("PUSH_MSG_ROOM_INVITE", {}, "s", devices(Id("u")).IOS, invite()));
  ASSERT_TRUE(apns_.Server().WaitForRequests(1));
  auto tunnels = proxy.Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  // The tunnel must name the APNs fake itself, which shows that the request travelled through the
  // proxy.
  EXPECT_EQ(tunnels[0].target, "127.0.0.1:" + std::to_string(apns_.Server().Port()));
  EXPECT_EQ(tunnels[0].proxyAuthorization,
            "Basic " + support::Base64Encode("proxy-user:proxy-pass"));
  // The proxy password must not appear in any log, even though it was in use.
  EXPECT_EQ(AllLogs().find("proxy-pass"), std::string::npos);
}

TEST_F(PlatformPushSenderTest, FCMGoesThroughTheDefaultTransportsProxy) {
  FakeConnectProxy proxy("proxy-user", "proxy-pass");
  install({});
  // What start-up does when node.proxy is in use.
  outbound::SetDefaultTransport(outbound::ConfigureProxyTransport(
      std::nullopt, "127.0.0.1", proxy.Port(), "proxy-user", "proxy-pass"));
  PlatformPushSender sender(pools_.Push(), FakeOptions(apns_.URL(), google_.FCMURL()));
  auto err = sender.SendAndroid({"android-device"}, "PUSH_MSG_ROOM_INVITE", {}, true, invite());
  // The default transport is shared by the whole process, so it is reset before the first
  // assertion that could leave the test early.
  outbound::SetDefaultTransport({});
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(1));
  // A set, because the number of tunnels per target does not matter here, only which targets were
  // reached.
  std::set<std::string> targets;
  for (const auto& t : proxy.Tunnels()) {
    EXPECT_EQ(t.proxyAuthorization, "Basic " + support::Base64Encode("proxy-user:proxy-pass"));
    targets.insert(t.target);
  }
  // Both steps must use the proxy: fetching the access token and sending the message.
  EXPECT_EQ(targets,
            (std::set<std::string>{"127.0.0.1:" + std::to_string(google_.TokenServer().Port()),
                                   "127.0.0.1:" + std::to_string(google_.FCMServer().Port())}));
}

}  // namespace
}  // namespace kestrova::push::test
