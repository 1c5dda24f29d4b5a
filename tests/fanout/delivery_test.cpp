/*
 * Seeds the process-wide registry store with users, sessions and recording sockets, runs Deliver
 * over them, and compares what came out: frames per socket, closed sockets, removed sessions, log
 * text and the returned error. A payload is first encoded into frames, then the users' sessions
 * and sockets are walked under a registry view, and the policy decides who is skipped and what a
 * vanished socket does. The recorders are held by the fixture as well, so a socket can still be
 * inspected after delivery has dropped it from the store. Views lock the store, so a test has to
 * let go of one before it seeds again.
 */
#include "fanout/delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics/registry.hpp"
#include "registry/registry.hpp"
#include "testutil/recording_socket.hpp"
#include "testutil/registry_seed.hpp"

namespace kestrova::fanout {
namespace {

using namespace std::chrono_literals;
using testutil::RecordingSocket;
namespace json = support::json;

using Sockets = std::map<std::string, std::shared_ptr<RecordingSocket>>;

// Keeps the store empty between tests and remembers the recorder behind every seeded socket id.
// The parameterized suites below build on it, so their seeds follow the same rules.
class DeliveryTest : public ::testing::Test {
 protected:
  // Store::Instance() outlives the tests, so users seeded by one would be walked by the next.
  // Resetting on both sides also leaves nothing behind for other suites in the same binary.
  void SetUp() override { store().ResetForTest(); }
  void TearDown() override { store().ResetForTest(); }

  static registry::Store& store() { return registry::Store::Instance(); }

  // Takes its own write view and holds it until return, so it must not be called while the test
  // has a view open. Seeding a socket id again replaces the recorder remembered for it.
  void seed(const testutil::SocketSeed& seed) {
    registry::WriteView view(store());
    sockets_[seed.socket] = testutil::SeedSocket(view, seed);
  }
  // A socket the session lists whose connection is gone.
  void seedVanished(const std::string& user, const std::string& session, const std::string& socket,
                    const std::string& deviceType = "") {
    seed({.user = user, .session = session, .socket = socket, .deviceType = deviceType});
    // Runs after seed() has released its view; the temporary here takes the lock anew and drops it
    // at the end of the statement. The recorder stays in sockets_, so loops over that map also
    // check that the vanished socket got no frame.
    registry::WriteView(store()).DeleteSockets({socket});
  }

  bool userRegistered(const std::string& userID) {
    return registry::ReadView(store()).Find(userID) != nullptr;
  }
  // at() throws for an id that was not seeded, so a mistyped id fails the test instead of passing
  // as zero frames.
  std::size_t count(const std::string& socket) { return sockets_.at(socket)->FrameCount(); }

  // Builds a three-key payload map. The value under "action" is also what a delivery uses as its
  // log tag.
  static json::object frame(std::string action, std::string key, std::string value) {
    json::object o;
    o["result"] = "ok";
    o["action"] = std::move(action);
    o[key] = std::move(value);
    return o;
  }

  // Runs fn with the log lines it writes captured: before the logs are set
  // up, they go to standard output.
  static std::string logOf(const std::function<void()>& fn) {
    ::testing::internal::CaptureStdout();
    // An ASSERT that fails inside fn returns from fn alone, so the capture is still ended below.
    // GoogleTest allows one stdout capture at a time, so calls to logOf must not be nested.
    fn();
    return ::testing::internal::GetCapturedStdout();
  }

  Sockets sockets_;
};

// --- the policy ---------------------------------------------------------------

// One user with sessions of every kind, and a user who chose "offline".
// Sessions are walked in id order, then their sockets in id order:
//   u1: "droid" {D}, "live" {A, B, B-gone}, "old" {S, expired}, "phone" {C}.
struct PolicyCase {
  std::string name;
  Policy policy;
  // Also decides, together with policy.vanished, whether a log line is expected.
  bool withVanished;                        // B-gone is listed in "live"
  // Sockets missing from the map are expected to get no frame, so a case lists just those that are
  // reached.
  std::map<std::string, std::size_t> want;  // frames per socket
  // Empty when the delivery is expected to succeed.
  std::string wantErr;
  bool staleRemoved;  // S closed and its session gone
};

class PolicyTest : public DeliveryTest, public ::testing::WithParamInterface<PolicyCase> {
 protected:
  void SetUp() override {
    // The reset has to come before the seeds, or it would wipe them.
    DeliveryTest::SetUp();
    seed({.user = "u1", .session = "droid", .socket = "D", .deviceType = "Android"});
    seed({.user = "u1", .session = "live", .socket = "A"});
    seed({.user = "u1", .session = "live", .socket = "B"});
    // "B-gone" sorts after "A" and "B", so both have had their turn when the walk meets it, while
    // "old" and "phone" are still to come.
    if (GetParam().withVanished) seedVanished("u1", "live", "B-gone");
    seed({.user = "u1",
          .session = "old",
          .socket = "S",
          .expire = std::chrono::system_clock::now() - 1s});
    seed({.user = "u1", .session = "phone", .socket = "C", .deviceType = "iOS"});
    // The user's own choice of "offline" is what holds frames back here; the socket itself is
    // connected, so O gets its frame as soon as the policy reaches offline users.
    seed({.user = "off", .session = "s", .socket = "O", .connectState = "offline"});
  }
};

TEST_P(PolicyTest, ReachesTheSocketsThePolicyNames) {
  const auto& c = GetParam();
  // "nobody" and the empty id match no registered user. They must be passed over without an error
  // and without ending the walk.
  const std::vector<std::string> users{"u1", "off", "nobody", ""};
  KTError err;
  auto log = logOf([&] { err = Deliver(users, frame("notify_x", "id", "1"), c.policy); });
  EXPECT_EQ(err ? err.Error() : "", c.wantErr);
  for (const auto& [id, socket] : sockets_) {
    // A socket the case doesn't mention counts as zero, which is how S, O and B-gone are checked
    // in most cases.
    auto want = c.want.contains(id) ? c.want.at(id) : 0u;
    EXPECT_EQ(socket->FrameCount(), want) << id;
  }
  EXPECT_EQ(sockets_.at("S")->IsClosed(), c.staleRemoved);
  // Opens a view of its own, which works because Deliver has released its lock by now.
  EXPECT_EQ(registry::ReadView(store()).GetSocketIDsBySessionID("u1", "old").empty(),
            c.staleRemoved);
  // Logged once the view is let go, tagged with the action, only when the
  // walk goes on past a vanished socket.
  bool logged = c.withVanished && c.policy.vanished == Policy::Vanished::LogAndGoOn;
  EXPECT_EQ(log.find("[notify_x]") != std::string::npos &&
                log.find("WebSocket session is not present: id:[B-gone]") != std::string::npos,
            logged)
      << log;
}

using P = Policy;
// One frame for every connected socket of u1 in a live session. S is missing because its session
// has expired, O because its user chose offline.
const std::map<std::string, std::size_t> allLive{{"D", 1}, {"A", 1}, {"B", 1}, {"C", 1}};

// StopAtAVanishedSocket traced: D gets its frame, A is the excluded socket, B gets its frame, then
// B-gone ends the walk with an error. S, C and O come later in the order and stay at 0, and S is
// still open because its session was not removed.
INSTANTIATE_TEST_SUITE_P(Delivery, PolicyTest,
                         ::testing::Values(
                             // The notifiers' deliveries: present users, live sessions.
                             PolicyCase{"Default", {}, true, allLive, "", true},
                             // The self notification: every other socket, whatever the presence.
                             PolicyCase{"OfflineReachedOneSocketLeftOut",
                                        {.offline = P::Offline::Reach, .excludedSocketID = "A"},
                                        true,
                                        {{"D", 1}, {"B", 1}, {"C", 1}, {"O", 1}},
                                        "",
                                        true},
                             // The call answer to one's own devices: expired sessions too, and a
                             // vanished socket ends it, before the sockets after it.
                             PolicyCase{"StopAtAVanishedSocket",
                                        {.offline = P::Offline::Reach,
                                         .expired = P::Expired::Reach,
                                         .vanished = P::Vanished::StopWithError,
                                         .excludedSocketID = "A"},
                                        true,
                                        {{"D", 1}, {"B", 1}},
                                        "WebSocket session is not present: id:[B-gone]",
                                        false},
                             PolicyCase{
                                 "ExpiredSessionsReachedAndKept",
                                 {.offline = P::Offline::Reach,
                                  .expired = P::Expired::Reach,
                                  .vanished = P::Vanished::StopWithError},
                                 false,
                                 {{"D", 1}, {"A", 1}, {"B", 1}, {"S", 1}, {"C", 1}, {"O", 1}},
                                 "",
                                 false},
                             // The calls: only the sessions that take the call's type.
                             PolicyCase{"OnlyTheSessionsTheFilterTakes",
                                        {.onlySessions =
                                             [](const registry::Session& s) {
                                               // Only C passes. The expired "old" session is not an
                                               // iOS one, yet the case still expects it removed:
                                               // the filter narrows who gets frames, not which
                                               // expired sessions are cleared.
                                               return s.Kind == registry::DeviceKind::IOS;
                                             }},
                                        false,
                                        {{"C", 1}},
                                        "",
                                        true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DeliveryTest, UnderTheCallersViewNotesVanishedSocketsForTheCallerToLog) {
  seed({.user = "u1", .session = "live", .socket = "A"});
  // Listed after A in the same session, with u2 still to come, so the frame on B shows that the
  // walk went on past it.
  seedVanished("u1", "live", "C-gone");
  seed({.user = "u1",
        .session = "old",
        .socket = "S",
        .expire = std::chrono::system_clock::now() - 1s});
  seed({.user = "u2", .session = "live", .socket = "B"});
  VanishedSockets vanished;
  auto log = logOf([&] {
    // Taking the lock again would deadlock; the test would hang here.
    registry::WriteView view(store());
    const std::vector<std::string> users{"u1", "u2", "nobody"};
    // Ready-made bytes carry no action to read, so the tag is handed in beside them. It is this
    // "tag" that turns up in vanished.tag and later in the log line.
    EXPECT_FALSE(Deliver(users, Frames::One(std::make_shared<const std::string>("{}"), "tag"),
                         {.callersView = &view, .logLater = &vanished}));
  });
  // Nothing may be written while the caller still holds the lock; the vanished socket is only
  // noted.
  EXPECT_EQ(log, "");
  EXPECT_EQ(vanished.tag, "tag");
  ASSERT_EQ(vanished.sockets.size(), 1u);
  EXPECT_EQ(vanished.sockets[0].id, "C-gone");
  EXPECT_EQ(count("A"), 1u);
  EXPECT_EQ(count("B"), 1u);
  EXPECT_EQ(count("S"), 0u);
  // Removed in the caller's view.
  EXPECT_TRUE(sockets_["S"]->IsClosed());
  // The second half of the contract: the caller writes the noted lines itself once its view is
  // gone.
  log = logOf([&] { vanished.Log(); });
  EXPECT_NE(log.find("[tag]"), std::string::npos) << log;
  EXPECT_NE(log.find("WebSocket session is not present: id:[C-gone]"), std::string::npos) << log;
}

TEST_F(DeliveryTest, UnderTheCallersSharedViewExpiredSessionsAreOnlyLeftOut) {
  seed({.user = "u1", .session = "live", .socket = "A"});
  seed({.user = "u1",
        .session = "old",
        .socket = "S",
        .expire = std::chrono::system_clock::now() - 1s});
  {
    // A read view can't change the registry, so the expired session is skipped but stays. Compare
    // the test above, where the same seed under a write view ends with S closed.
    registry::ReadView view(store());
    EXPECT_FALSE(Deliver(OneUser("u1"), Frames::One(std::make_shared<const std::string>("{}"), ""),
                         {.callersView = &view}));
  }
  EXPECT_EQ(count("A"), 1u);
  EXPECT_EQ(count("S"), 0u);
  EXPECT_FALSE(sockets_["S"]->IsClosed());
}

// Presence decides only where the policy skips offline users.
struct PresenceCase {
  std::string name;
  std::string connectState;
  // One socket is seeded per entry, all of them in one session of one user.
  std::vector<std::string> autoStates;
  // The expectation under Offline::Skip; under Offline::Reach every case delivers.
  bool presenceDelivers;
};

// Runs the 9 presence cases under both offline settings, 18 tests in all.
class PresenceTest
    : public DeliveryTest,
      public ::testing::WithParamInterface<std::tuple<PresenceCase, Policy::Offline>> {};

TEST_P(PresenceTest, OfflineUsersBySetting) {
  const auto& [c, offline] = GetParam();
  for (std::size_t i = 0; i < c.autoStates.size(); ++i) {
    seed({.user = "u1",
          .session = "sess",
          .socket = "s" + std::to_string(i),
          .autoState = c.autoStates[i],
          .connectState = c.connectState});
  }
  const std::string user = "u1";
  ASSERT_FALSE(Deliver(OneUser(user), frame("notify_x", "id", "1"), {.offline = offline}));
  // The conditional binds last, so this reads as (Reach or presenceDelivers) ? 1 : 0.
  // ChoseOfflineWhileOnline wants 0 frames under Skip and 1 under Reach.
  std::size_t want = offline == Policy::Offline::Reach || c.presenceDelivers ? 1 : 0;
  for (auto& [id, s] : sockets_) EXPECT_EQ(s->FrameCount(), want) << id;
}

// Only a chosen state of exactly "offline" holds frames back. A socket's automatic state doesn't,
// not even when its text is "offline", and an unknown chosen text counts as present.
INSTANTIATE_TEST_SUITE_P(
    Delivery, PresenceTest,
    ::testing::Combine(
        ::testing::Values(
            PresenceCase{"OneOnlineSocket", "", {"online"}, true},
            PresenceCase{"OneOfThreeOnline", "", {"away", "online", "away"}, true},
            PresenceCase{"AllAway", "", {"away", "away"}, true},
            PresenceCase{"ChoseBusy", "busy", {"online"}, true},
            PresenceCase{"ChoseAway", "away", {"online"}, true},
            PresenceCase{"ChoseOfflineWhileOnline", "offline", {"online", "online"}, false},
            PresenceCase{"ChoseOfflineAllAway", "offline", {"away"}, false},
            PresenceCase{"ChoseATextOutsideTheVocabulary", "elsewhere", {"online"}, true},
            PresenceCase{"AutoStateOfflineIsAway", "", {"offline"}, true}),
        ::testing::Values(Policy::Offline::Skip, Policy::Offline::Reach)),
    [](const auto& info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) == Policy::Offline::Skip ? "_Skip" : "_Reach");
    });

// --- the frames ---------------------------------------------------------------

TEST_F(DeliveryTest, OneFrameIsTheSameBytesOnEverySocket) {
  seed({.user = "u1", .session = "sess-web", .socket = "tab1"});
  seed({.user = "u1", .session = "sess-web", .socket = "tab2"});
  seed({.user = "u1", .session = "sess-phone", .socket = "phone", .deviceType = "iOS"});
  const std::vector<std::string> users{"u1"};
  ASSERT_FALSE(Deliver(users, frame("notify_x", "chat_id", "c1")));
  for (const auto& id : {"tab1", "tab2", "phone"}) {
    // frame() sets "result" first, yet "action" leads the text: map keys are sorted when encoded,
    // so the bytes don't depend on insertion order.
    EXPECT_EQ(sockets_[id]->Texts(),
              std::vector<std::string>{R"({"action":"notify_x","chat_id":"c1","result":"ok"})"})
        << id;
  }
  // One encoding shared by every socket, never a copy per socket.
  EXPECT_EQ(sockets_["tab1"]->Frames()[0].get(), sockets_["tab2"]->Frames()[0].get());
  EXPECT_EQ(sockets_["tab1"]->Frames()[0].get(), sockets_["phone"]->Frames()[0].get());
}

TEST_F(DeliveryTest, PerDeviceFramesGoToTheirKindAndNameItWhenASocketVanished) {
  seed({.user = "u1", .session = "web", .socket = "W"});
  seed({.user = "u1", .session = "lower", .socket = "L", .deviceType = "ios"});
  seed({.user = "u1", .session = "phone", .socket = "I", .deviceType = "iOS"});
  seed({.user = "u1", .session = "droid", .socket = "R", .deviceType = "Android"});
  seedVanished("u1", "web", "W-gone");
  seedVanished("u1", "phone", "I-gone", "iOS");
  seedVanished("u1", "droid", "R-gone", "Android");
  auto browser = std::make_shared<const std::string>("browser");
  auto ios = std::make_shared<const std::string>("ios");
  auto android = std::make_shared<const std::string>("android");
  const std::vector<std::string> users{"u1"};
  auto log = logOf([&] {
    ASSERT_FALSE(Deliver(users, Frames::PerDevice(browser, ios, android, "notify_add_message")));
  });
  // Comparing shared pointers compares addresses, so these checks prove both that the right kind
  // was picked and that the caller's bytes were sent without a copy.
  EXPECT_EQ(sockets_["W"]->Frames().at(0), browser);
  EXPECT_EQ(sockets_["L"]->Frames().at(0), browser);  // only exactly "iOS" is the iOS app
  EXPECT_EQ(sockets_["I"]->Frames().at(0), ios);
  EXPECT_EQ(sockets_["R"]->Frames().at(0), android);
  // The kind in the message follows the session's device type, so each vanished socket is named
  // with the wording of the frame it would have had.
  for (const auto* line :
       {"[notify_add_message]", "Web browser's webSocket session is not present: id:[W-gone]",
        "iOS webSocket session is not present: id:[I-gone]",
        "Android webSocket session is not present: id:[R-gone]"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// The user list is not deduplicated. A caller that wants one frame per socket has to pass each
// user once.
TEST_F(DeliveryTest, AUserListedTwiceGetsTheFrameTwice) {
  seed({.user = "u1", .session = "sess", .socket = "a"});
  const std::vector<std::string> users{"u1", "u1"};
  ASSERT_FALSE(Deliver(users, frame("notify_x", "id", "1")));
  EXPECT_EQ(count("a"), 2u);
}

TEST_F(DeliveryTest, AUserWithOnlyExpiredSessionsIsRemovedAndGetsNothing) {
  seed({.user = "u1",
        .session = "old",
        .socket = "stale",
        .expire = std::chrono::system_clock::now() - 1s});
  const std::vector<std::string> users{"u1"};
  ASSERT_FALSE(Deliver(users, frame("notify_x", "id", "1")));
  EXPECT_EQ(count("stale"), 0u);
  EXPECT_TRUE(sockets_["stale"]->IsClosed());
  // The user entry goes together with its last session, so a later lookup finds nobody.
  EXPECT_FALSE(userRegistered("u1"));
}

TEST_F(DeliveryTest, AnUnencodablePayloadFailsBeforeTouchingTheRegistry) {
  seed({.user = "u1",
        .session = "old",
        .socket = "stale",
        .expire = std::chrono::system_clock::now() - 1s});
  json::object bad = frame("notify_x", "id", "1");
  // JSON has no way to write NaN, so encoding must fail. The expired session seeded above serves
  // as a detector: had the walk begun, it would be gone.
  bad["ratio"] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::string> users{"u1"};
  auto err = Deliver(users, bad);
  ASSERT_TRUE(err);
  // rfind(prefix, 0) == 0 is a starts-with test: it looks for a match at position 0 and nowhere
  // else.
  EXPECT_EQ(err.Error().rfind("failed to parse send parameters: sendParameter:[map[", 0), 0u)
      << err.Error();
  EXPECT_NE(err.Error().find("error:[json: unsupported value: NaN]"), std::string::npos)
      << err.Error();
  EXPECT_TRUE(Frames::Of(bad).err);
  // The expired session would have been removed by any delivery that ran.
  EXPECT_TRUE(userRegistered("u1"));
  EXPECT_FALSE(sockets_["stale"]->IsClosed());
}

// A typed payload whose fields are declared in an order that is not alphabetical, so its encoding
// can be told apart from that of a map.
struct Notice {
  std::string ChatID;
  std::string Action;
  bool Mentioned = false;
  KT_RECORD(Notice, KT_FIELD(ChatID, "chat_id"), KT_FIELD(Action, "action"),
            KT_FIELD(Mentioned, "mentioned"))
};

TEST_F(DeliveryTest, ARecordKeepsDeclarationOrderAndHasNoTag) {
  seed({.user = "u1", .session = "sess", .socket = "A"});
  Notice n{"c1", "notify_add_message", true};
  const std::vector<std::string> users{"u1"};
  ASSERT_FALSE(Deliver(users, n));
  EXPECT_EQ(sockets_["A"]->Texts(),
            std::vector<std::string>{
                R"({"chat_id":"c1","action":"notify_add_message","mentioned":true})"});
  // The record has an action of its own, but no tag is read from it; the map with the same kind of
  // action does yield one, as the last check shows.
  EXPECT_EQ(Payload(n).ActionTag(), "");
  EXPECT_EQ(Frames::Of(n).value.Tag(), "");
  EXPECT_EQ(Frames::Of(frame("notify_x", "id", "1")).value.Tag(), "notify_x");
}

TEST_F(DeliveryTest, AMapIsEncodedWithSortedKeysAtEveryLevel) {
  seed({.user = "u1", .session = "sess", .socket = "A"});
  json::object inner;
  inner["z"] = 1;
  inner["a"] = "<b>";
  json::object payload;
  payload["result"] = "ok";
  payload["action"] = "notify_x";
  payload["data"] = inner;
  const std::vector<std::string> users{"u1"};
  ASSERT_FALSE(Deliver(users, payload));
  EXPECT_EQ(sockets_["A"]->Texts(),
            std::vector<std::string>{
                R"({"action":"notify_x","data":{"a":"\u003cb\u003e","z":1},"result":"ok"})"});
}

// --- the timer ----------------------------------------------------------------

std::uint64_t fanoutCount() {
  const std::string text = metrics::Registry::Default().Render();
  // The trailing space ends the metric name, so what follows is the number: a line ending in
  // "_count 7" gives 7, as stoull stops at the line break. Text without the metric counts as 0.
  const std::string key = "kestrova_fanout_duration_seconds_count ";
  auto at = text.find(key);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

TEST_F(DeliveryTest, EveryDeliveryIsTimedOncePerDeviceFramesToo) {
  seed({.user = "u1", .session = "sess", .socket = "A"});
  const std::vector<std::string> users{"u1"};
  // The counter belongs to the whole process and other tests deliver too, so only the difference
  // means something: two deliveries, one with per-device frames and one with an encoded map, must
  // add exactly 2.
  auto before = fanoutCount();
  auto bytes = std::make_shared<const std::string>("{}");
  ASSERT_FALSE(Deliver(users, Frames::PerDevice(bytes, bytes, bytes, "")));
  ASSERT_FALSE(Deliver(users, frame("notify_x", "id", "1")));
  EXPECT_EQ(fanoutCount(), before + 2);
}

}  // namespace
}  // namespace kestrova::fanout
