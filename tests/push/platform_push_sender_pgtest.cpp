// The sender start-up installs, behind the push dispatcher: every platform
// reached in one push, a platform that fails costing the others nothing,
// the endpoints it chooses and the proxy it takes from the configuration.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "config/args.hpp"
#include "outbound/client.hpp"
#include "push/push_test_env.hpp"
#include "push/send_push_notification.hpp"

namespace kestrova::push::test {
namespace {

SendParameterForPushNotification invite() {
  SendParameterForPushNotification p;
  p.ChatID = "chat-1";
  p.ChatType = "group";
  p.ChatName = "Design";
  return p;
}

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
  PlatformPushSender sender(FakeOptions(apns_.URL(), google_.FCMURL()));
  detail::dispatchPushNotification(sender, "PUSH_MSG_ROOM_INVITE", {"Design", "Bob"}, "bob",
                                   devices(Id("u")), invite());
  ASSERT_TRUE(apns_.Server().WaitForRequests(1));
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(2));
  EXPECT_EQ(boost::json::parse(apns_.Requests()[0].body).at("aps").at("badge"), 3);
  std::map<std::string, bool> withBlock;
  for (const auto& r : google_.FCMServer().Requests()) {
    auto m = boost::json::parse(r.body).at("message").as_object();
    withBlock[std::string(m.at("token").as_string())] =
        m.at("android").as_object().contains("notification");
  }
  EXPECT_EQ(withBlock,
            (std::map<std::string, bool>{{"android-8-device", true}, {"android-7-device", false}}));
}

TEST_F(PlatformPushSenderTest, MissingKeyFailsEveryIOSPushAndAndroidStillGoesOut) {
  PushConfig c;
  c.authKey = dir_.File("AuthKey_missing.p8");
  install(c);
  PlatformPushSender sender(FakeOptions(apns_.URL(), google_.FCMURL()));
  for (int i = 0; i < 2; ++i) {
    detail::dispatchPushNotification(sender, "PUSH_MSG_ROOM_INVITE", {}, "bob", devices("u"),
                                     invite());
  }
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(4));
  EXPECT_EQ(CountInLog("log/error.log", "failed to iOS app push notifications"), 2u) << Errors();
  EXPECT_EQ(CountInLog("log/error.log", "failed to load the authentication key: error:[open "), 2u)
      << Errors();
  EXPECT_EQ(apns_.Server().RequestCount(), 0u);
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
    PlatformPushSender sender;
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
  PlatformPushSender sender(FakeOptions(apns_.URL(), google_.FCMURL()));
  ASSERT_FALSE(sender.SendIOS("PUSH_MSG_ROOM_INVITE", {}, "s", devices(Id("u")).IOS, invite()));
  ASSERT_TRUE(apns_.Server().WaitForRequests(1));
  auto tunnels = proxy.Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, "127.0.0.1:" + std::to_string(apns_.Server().Port()));
  EXPECT_EQ(tunnels[0].proxyAuthorization,
            "Basic " + support::Base64Encode("proxy-user:proxy-pass"));
  EXPECT_EQ(AllLogs().find("proxy-pass"), std::string::npos);
}

TEST_F(PlatformPushSenderTest, FCMGoesThroughTheDefaultTransportsProxy) {
  FakeConnectProxy proxy("proxy-user", "proxy-pass");
  install({});
  // What start-up does when node.proxy is in use.
  outbound::SetDefaultTransport(outbound::ConfigureProxyTransport(
      std::nullopt, "127.0.0.1", proxy.Port(), "proxy-user", "proxy-pass"));
  PlatformPushSender sender(FakeOptions(apns_.URL(), google_.FCMURL()));
  auto err = sender.SendAndroid({"android-device"}, "PUSH_MSG_ROOM_INVITE", {}, true, invite());
  outbound::SetDefaultTransport({});
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(google_.FCMServer().WaitForRequests(1));
  std::set<std::string> targets;
  for (const auto& t : proxy.Tunnels()) {
    EXPECT_EQ(t.proxyAuthorization, "Basic " + support::Base64Encode("proxy-user:proxy-pass"));
    targets.insert(t.target);
  }
  EXPECT_EQ(targets,
            (std::set<std::string>{"127.0.0.1:" + std::to_string(google_.TokenServer().Port()),
                                   "127.0.0.1:" + std::to_string(google_.FCMServer().Port())}));
}

}  // namespace
}  // namespace kestrova::push::test
