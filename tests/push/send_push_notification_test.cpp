// Push dispatch: which platform gets which devices, the federation gate,
// failure isolation between the platforms, and the background task that
// never holds up its caller and never queues without bound.
#include "push/send_push_notification.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "federation/federation_config.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "tasks/task_pool.hpp"
#include "testutil/recording_push_sender.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::push {
namespace {

using namespace std::chrono_literals;
using testutil::RecordedPush;
using testutil::RecordingPushSender;
using Platform = RecordedPush::Platform;

// A short queue in front of few push workers, so that the bound can be
// reached.
constexpr std::size_t queueBound = 4;

tasks::Pools::Sizes smallPools() {
  tasks::Pools::Sizes sizes;
  sizes.defaultThreads = 2;
  sizes.pushThreads = 2;
  sizes.maxQueued = queueBound;
  return sizes;
}

fanout::NotifyTargets devices() {
  fanout::NotifyTargets t;
  t.UserID = {"u1", "u2", "u3"};
  t.IOS = {fanout::IOSNotifyTarget{"u1", "apns1", "voip1", ""}};
  t.AOSOver8 = {"fcm8"};
  t.AOSBelow7 = {"fcm7"};
  return t;
}

SendParameterForPushNotification context() {
  SendParameterForPushNotification p;
  p.ChatID = "c1";
  p.ChatType = "group";
  p.NewNoticeType = "message";
  p.ChatName = "Room";
  p.SenderUserName = "Alice";
  p.Message = "hi";
  return p;
}

const std::string roomKey = "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE";
const std::vector<std::string> roomArgs = {"Room", "Alice", "hi"};

// Which of the three deliveries a recorded push is.
std::string step(const RecordedPush& p) {
  if (p.platform == Platform::IOS) return "iOS";
  if (p.tokens == std::vector<std::string>{"fcm8"}) return "Android8";
  if (p.tokens == std::vector<std::string>{"fcm7"}) return "Android7";
  return "Android?";
}

class SendPushNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Logger::Instance().ResetForTest();
    logging::SetTraceHook({});
    ::testing::internal::CaptureStdout();
    auto err = logging::SetUpUnder(
        dir_.Path() + "/",
        {{"info", "log/info.log"}, {"error", "log/error.log"}, {"debug", "log/debug.log"}}, false);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.Error();
    federation::test::Install({});  // a standalone server sends pushes
  }

  void TearDown() override { logging::Logger::Instance().ResetForTest(); }

  void dispatch(PushSender& sender, const std::string& key = roomKey) {
    detail::dispatchPushNotification(sender, key, roomArgs, "sender1", devices(), context());
  }

  std::string errors() const { return dir_.Read("log/error.log"); }
  std::string debugs() const { return dir_.Read("log/debug.log"); }

  // Polls a log file until it holds text; false at the deadline.
  bool waitForLog(const std::string& file, const std::string& text) const {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (dir_.Read(file).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  testutil::TempDir dir_;
  tasks::Pools pools_{smallPools()};
};

TEST_F(SendPushNotificationTest, HandsEachPlatformItsDevices) {
  RecordingPushSender sender;
  dispatch(sender);
  auto pushes = sender.Pushes();
  ASSERT_EQ(pushes.size(), 3u);

  EXPECT_EQ(step(pushes[0]), "iOS");
  ASSERT_EQ(pushes[0].iosTargets.size(), 1u);
  EXPECT_EQ(support::PlusV(pushes[0].iosTargets[0]),
            "{UserID:u1 DeviceToken:apns1 DeviceTokenVoip:voip1 SessionID10:}");
  EXPECT_EQ(pushes[0].senderUserID, "sender1");

  EXPECT_EQ(step(pushes[1]), "Android8");
  EXPECT_TRUE(pushes[1].withNotification);
  EXPECT_EQ(step(pushes[2]), "Android7");
  EXPECT_FALSE(pushes[2].withNotification);

  for (const auto& p : pushes) {
    EXPECT_EQ(p.key, roomKey);
    EXPECT_EQ(p.locArgs, roomArgs);
    EXPECT_EQ(support::EncodeRecord(p.params), support::EncodeRecord(context()));
  }
  EXPECT_NE(debugs().find("----- sendPushNotification -----"), std::string::npos) << debugs();
  EXPECT_EQ(errors(), "");
}

TEST_F(SendPushNotificationTest, CallsGoDataOnlyToEveryAndroid) {
  RecordingPushSender sender;
  dispatch(sender, "PUSH_MSG_system_request_call");
  auto pushes = sender.Pushes();
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_FALSE(pushes[1].withNotification);
  EXPECT_FALSE(pushes[2].withNotification);
}

// A platform without devices is not tried at all: no client is built for
// it, nothing is logged, no trace file is written.
struct DevicesCase {
  std::string name;
  bool ios, android8, android7;
  std::vector<std::string> steps;
};
void PrintTo(const DevicesCase& c, std::ostream* os) { *os << c.name; }

class PlatformWithoutDevicesTest : public SendPushNotificationTest,
                                   public ::testing::WithParamInterface<DevicesCase> {};

TEST_P(PlatformWithoutDevicesTest, IsNotTried) {
  const auto& tc = GetParam();
  auto targets = devices();
  if (!tc.ios) targets.IOS.clear();
  if (!tc.android8) targets.AOSOver8.clear();
  if (!tc.android7) targets.AOSBelow7.clear();
  // Every platform fails: any that were tried would be logged.
  RecordingPushSender sender([](const RecordedPush&) { return KTError::New("no client"); });
  detail::dispatchPushNotification(sender, roomKey, roomArgs, "sender1", targets, context());
  std::vector<std::string> steps;
  for (const auto& p : sender.Pushes()) steps.push_back(step(p));
  EXPECT_EQ(steps, tc.steps);
  std::size_t failures = 0;
  for (auto text = errors(); const auto* m : {"failed to iOS", "failed to Android(above 8)",
                                              "failed to Android(below 7)"})
    failures += text.find(m) != std::string::npos;
  EXPECT_EQ(failures, tc.steps.size()) << errors();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PlatformWithoutDevicesTest,
    ::testing::Values(DevicesCase{"None", false, false, false, {}},
                      DevicesCase{"OnlyIOS", true, false, false, {"iOS"}},
                      DevicesCase{"OnlyAndroid8", false, true, false, {"Android8"}},
                      DevicesCase{"OnlyAndroid7", false, false, true, {"Android7"}},
                      DevicesCase{"AndroidOnly", false, true, true, {"Android8", "Android7"}},
                      DevicesCase{"All", true, true, true, {"iOS", "Android8", "Android7"}}),
    [](const auto& info) { return info.param.name; });

// A sender that cannot reach a platform at all (no credentials) is asked
// once per push and platform, and the dispatcher then neither sends nor logs.
class NoCredentialsFor : public RecordingPushSender {
 public:
  explicit NoCredentialsFor(PushPlatform missing) : missing_(missing) {}
  bool SkipsPlatform(PushPlatform platform, std::size_t devices) override {
    asked.push_back({platform, devices});
    return platform == missing_;
  }
  std::vector<std::pair<PushPlatform, std::size_t>> asked;

 private:
  PushPlatform missing_;
};

TEST_F(SendPushNotificationTest, APlatformWithoutCredentialsIsLeftToItsSender) {
  NoCredentialsFor noIOS(PushPlatform::IOS);
  dispatch(noIOS);
  std::vector<std::string> steps;
  for (const auto& p : noIOS.Pushes()) steps.push_back(step(p));
  EXPECT_EQ(steps, (std::vector<std::string>{"Android8", "Android7"}));
  EXPECT_EQ(noIOS.asked, (std::vector<std::pair<PushPlatform, std::size_t>>{
                             {PushPlatform::IOS, 1}, {PushPlatform::Android, 2}}));

  NoCredentialsFor noAndroid(PushPlatform::Android);
  dispatch(noAndroid);
  steps.clear();
  for (const auto& p : noAndroid.Pushes()) steps.push_back(step(p));
  EXPECT_EQ(steps, (std::vector<std::string>{"iOS"}));
  EXPECT_EQ(errors(), "");
}

TEST_F(SendPushNotificationTest, OnlyTheServerFederationNamesSendsPushes) {
  struct Case {
    std::string name;
    federation::test::Place place;
    bool sends;
  };
  federation::test::Place relay;
  relay.mainServerURL = "https://main.example.com:3000";
  federation::test::Place relayThatPushes = relay;
  relayThatPushes.pushNotification = "on";
  federation::test::Place mainWithNodes;
  mainWithNodes.nodeConnections = {config::ConfigNodeConnections{}};
  federation::test::Place mainWithNodesOff = mainWithNodes;
  mainWithNodesOff.pushNotification = "off";

  const std::vector<Case> cases = {
      {"Standalone", {}, true},
      {"RelayServer", relay, false},
      {"RelayServerWithPushOn", relayThatPushes, true},
      {"MainServerWithNodes", mainWithNodes, false},
      {"MainServerWithNodesPushOff", mainWithNodesOff, false},
  };
  for (const auto& c : cases) {
    federation::test::Install(c.place);
    RecordingPushSender sender;
    dispatch(sender);
    EXPECT_EQ(sender.Count(), c.sends ? 3u : 0u) << c.name;
  }
  const std::string skipped = "This real-time server does not send push notifications.";
  auto text = debugs();
  std::size_t lines = 0;
  for (auto at = text.find(skipped); at != std::string::npos; at = text.find(skipped, at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u) << text;
}

// A platform that fails is logged with its own message and costs the other
// platforms nothing.
struct FailureCase {
  std::string name;
  std::string failing;  // "iOS", "Android8", "Android7"
  enum class How { Error, Exception, Unknown } how;
  std::vector<std::string> expectedInErrorLog;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PushFailureTest : public SendPushNotificationTest,
                        public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PushFailureTest, OtherPlatformsStillSend) {
  const auto& tc = GetParam();
  RecordingPushSender sender([&](const RecordedPush& p) -> KTError {
    if (step(p) != tc.failing) return {};
    switch (tc.how) {
      case FailureCase::How::Error:
        return KTError::New("platform refused: " + tc.failing);
      case FailureCase::How::Exception:
        throw std::runtime_error("fault in " + tc.failing);
      case FailureCase::How::Unknown:
        throw 42;
    }
    return {};
  });
  dispatch(sender);
  auto pushes = sender.Pushes();
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(step(pushes[0]), "iOS");
  EXPECT_EQ(step(pushes[1]), "Android8");
  EXPECT_EQ(step(pushes[2]), "Android7");

  auto text = errors();
  for (const auto& expected : tc.expectedInErrorLog) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing [" << expected << "] in\n"
                                                      << text;
  }
  const std::vector<std::string> stepMessages = {
      "failed to iOS app push notifications", "failed to Android(above 8) app push notifications",
      "failed to Android(below 7) app push notifications"};
  std::size_t logged = 0;
  for (const auto& m : stepMessages) logged += text.find(m) != std::string::npos;
  EXPECT_EQ(logged, tc.how == FailureCase::How::Error ? 1u : 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, PushFailureTest,
    ::testing::Values(
        FailureCase{"IOSError",
                    "iOS",
                    FailureCase::How::Error,
                    {"[sendPushNotification]",
                     "failed to iOS app push notifications\nplatform refused: iOS\n"}},
        FailureCase{
            "Android8Error",
            "Android8",
            FailureCase::How::Error,
            {"failed to Android(above 8) app push notifications\nplatform refused: Android8\n"}},
        FailureCase{
            "Android7Error",
            "Android7",
            FailureCase::How::Error,
            {"failed to Android(below 7) app push notifications\nplatform refused: Android7\n"}},
        FailureCase{"IOSFault", "iOS", FailureCase::How::Exception, {"[panic]", "fault in iOS"}},
        FailureCase{"Android8UnknownFault",
                    "Android8",
                    FailureCase::How::Unknown,
                    {"[panic]", "unknown exception"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SendPushNotificationTest, DefaultSenderLogsAndDrops) {
  Dispatcher unequipped(pools_.Push());
  ASSERT_NE(dynamic_cast<LoggingPushSender*>(&unequipped.Sender()), nullptr);
  dispatch(unequipped.Sender());
  auto text = debugs();
  EXPECT_NE(text.find("push notification to iOS not sent (no sender installed): key:[" + roomKey),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("push notification to Android not sent (no sender installed): key:[" + roomKey),
      std::string::npos)
      << text;
  EXPECT_EQ(errors(), "");

  auto recording = std::make_shared<RecordingPushSender>();
  EXPECT_EQ(&Dispatcher(pools_.Push(), recording).Sender(), recording.get());
  EXPECT_NE(dynamic_cast<LoggingPushSender*>(&Dispatcher(pools_.Push(), nullptr).Sender()),
            nullptr);
}

TEST_F(SendPushNotificationTest, ReturnsBeforeThePushIsSent) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> callerReturned{false};
  std::atomic<bool> sawCallerReturned{false};
  auto sender = std::make_shared<RecordingPushSender>([&](const RecordedPush& p) -> KTError {
    if (p.platform == Platform::IOS) {
      // Were the call synchronous, this would wait out the deadline and
      // find the caller still inside it.
      released.wait_for(10s);
      sawCallerReturned = callerReturned.load();
    }
    return {};
  });
  {
    Dispatcher dispatcher(pools_.Push(), sender);
    dispatcher.Send(roomKey, roomArgs, "sender1", devices(), context());
    callerReturned = true;
    // The push keeps the sender it was started with, past the dispatch
    // that started it.
  }
  release.set_value();

  ASSERT_TRUE(sender->WaitForPushes(3));
  EXPECT_TRUE(sawCallerReturned);
  EXPECT_EQ(step(sender->Pushes()[2]), "Android7");
}

TEST_F(SendPushNotificationTest, AFaultInTheTaskIsLoggedAsPanic) {
  auto sender = std::make_shared<RecordingPushSender>([](const RecordedPush& p) -> KTError {
    if (p.platform == Platform::IOS) throw std::runtime_error("apns exploded");
    return {};
  });
  Dispatcher dispatcher(pools_.Push(), sender);
  dispatcher.Send(roomKey, roomArgs, "", devices(), context());
  ASSERT_TRUE(sender->WaitForPushes(3));
  ASSERT_TRUE(waitForLog("log/error.log", "apns exploded")) << errors();
  EXPECT_NE(errors().find("[panic]"), std::string::npos) << errors();
}

TEST_F(SendPushNotificationTest, AFullQueueDropsThePushInsteadOfWaiting) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto sender = std::make_shared<RecordingPushSender>([released](const RecordedPush& p) -> KTError {
    if (p.platform == Platform::IOS && p.key == "block") released.wait_for(10s);
    return {};
  });
  Dispatcher dispatcher(pools_.Push(), sender);
  // Every worker of the pool gets stuck on a push...
  const std::size_t workers = pools_.Push().Threads();
  // (one at a time: the queue in front of them is shorter than the pool)
  for (std::size_t i = 0; i < workers; ++i) {
    dispatcher.Send("block", {}, "", devices(), context());
    ASSERT_TRUE(sender->WaitForPushes(i + 1));
  }
  // ...as many more as the queue holds wait, and the next one is refused.
  for (std::size_t i = 0; i < queueBound; ++i)
    dispatcher.Send("block", {}, "", devices(), context());
  dispatcher.Send("refused", {}, "", devices(), context());
  EXPECT_TRUE(waitForLog("log/error.log", "push notification dropped: key:[refused]")) << errors();

  release.set_value();
  ASSERT_TRUE(sender->WaitForPushes(3 * (workers + queueBound)));
  for (const auto& p : sender->Pushes()) EXPECT_EQ(p.key, "block");
}

}  // namespace
}  // namespace kestrova::push
