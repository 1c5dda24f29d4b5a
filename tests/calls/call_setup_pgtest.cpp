// Ringing: who rings, what is recorded and pushed, and every way a call
// request is refused.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "calls/call_setup.hpp"
#include "calls/calls_fixture.hpp"
#include "db/queries.hpp"
#include "push/push_parameters.hpp"

namespace kestrova::calls::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Follows a call request to what it leaves behind: frames on the callee's sockets, a record on
// each side, and pushes to phones; for refused requests it checks that none of this happens. A
// test places the call with Reply and CallFrame, then reads sockets with Fresh, records with
// CallOf or a ReadView, and pushes from pushes_. Pushes may come after the reply, so WaitForPushes
// has to precede any look at them, and that none was sent is shown by waiting for those of a later
// call. The last tests cover which iOS sessions of one phone are dropped before a push.
std::vector<std::string> actions(const std::vector<json::object>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (const auto* a = f.if_contains("action")) out.push_back(S(*a));
  }
  return out;
}

// The callee has a browser that takes voice and video, an iPhone that only
// shares screens and an Android phone that takes neither; both phones can
// be pushed.
struct RingCase {
  std::string name;
  std::string type;
  // The names must match the keys of the device map in the test. A misspelt one matches no device,
  // and the device it was meant for is then expected to stay silent.
  std::vector<std::string> ringing;  // "browser", "iphone", "android"
  // Goes by the type of the call and not by which phones ring: a voice call rings neither phone
  // and is pushed to both, while a screen call rings the iPhone and is pushed to none.
  bool pushed;
  friend void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }
};

class RingTest : public CallsTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingTest, RingsTheDevicesThatTakeTheTypeAndRecordsTheCall) {
  const auto& tc = GetParam();
  auto caller = Connect(AddUser());
  auto callee = AddUser();
  auto browser = Connect(callee, {.webrtc = true, .screen = false});
  // The iOS token is two tokens joined by a comma; the second is the VoIP token, which the push
  // check below expects as "voip-1". Android has a single token.
  auto iphone = Connect(callee, {.webrtc = false, .screen = true},
                        {.userAgent = IOSAppAgent, .deviceToken = "apns-1,voip-1"});
  auto android = Connect(callee, {.webrtc = false, .screen = false},
                         {.userAgent = AndroidAppAgent, .deviceToken = "fcm-1"});

  auto reply = Reply(caller, CallFrame(caller, callee, tc.type));
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");

  std::map<std::string, const Device*> devices{
      {"browser", &browser}, {"iphone", &iphone}, {"android", &android}};
  // The silent devices are checked as well as the ringing ones: a device that rings gets exactly
  // one frame, any other gets none.
  for (const auto& [name, device] : devices) {
    auto frames = Fresh(*device);
    bool rings = std::find(tc.ringing.begin(), tc.ringing.end(), name) != tc.ringing.end();
    if (!rings) {
      EXPECT_TRUE(frames.empty()) << name;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << name;
    EXPECT_EQ(
        support::EncodeMap(frames[0]),
        fmt::format(
            R"({{"action":"videoChat_notify_call","contact_id":"contact-1","from_user_id":"{}",)"
            R"("from_user_name":"Alice","from_user_photo":"alice.png","type":"{}"}})",
            caller.user, tc.type));
  }

  // The two records point at each other. Only the caller's has a socket and an origin, because it
  // is not yet settled which of the callee's devices will answer. The blank CallState means that
  // the call has not been accepted.
  auto callerCall = CallOf(caller.user);
  EXPECT_EQ(callerCall.SocketID, caller.socketID());
  EXPECT_EQ(callerCall.TargetUserID, callee);
  EXPECT_EQ(callerCall.Type, tc.type);
  EXPECT_EQ(callerCall.CallState, "");
  EXPECT_EQ(callerCall.From, "http://127.0.0.1:3000");
  auto calleeCall = CallOf(callee);
  EXPECT_EQ(calleeCall.SocketID, "");
  EXPECT_EQ(calleeCall.TargetUserID, caller.user);
  EXPECT_EQ(calleeCall.Type, tc.type);
  EXPECT_EQ(calleeCall.From, "");

  if (tc.pushed) {
    // Two phones have tokens, so two pushes are awaited. Reading the list without the wait could
    // find it still short.
    ASSERT_TRUE(pushes_->WaitForPushes(2));
    for (const auto& p : pushes_->Pushes()) {
      EXPECT_EQ(p.key, "PUSH_MSG_system_request_call");
      EXPECT_THAT(p.locArgs, ElementsAre(caller.user, tc.type));
      EXPECT_EQ(p.params.CallUserName, "Alice");
      EXPECT_EQ(p.params.CallUserPhoto, "alice.png");
      EXPECT_EQ(p.params.ContactChatId, "contact-1");
      // The platform tells the pushes apart, so the loop does not depend on their order. A push
      // that is not for iOS and carries no tokens is passed over.
      if (p.platform == testutil::RecordedPush::Platform::IOS) {
        ASSERT_EQ(p.iosTargets.size(), 1u);
        EXPECT_EQ(p.iosTargets[0].DeviceTokenVoip, "voip-1");
      } else if (!p.tokens.empty()) {
        EXPECT_THAT(p.tokens, ElementsAre("fcm-1"));
        EXPECT_FALSE(p.withNotification);  // an incoming call is data only
      }
    }
  } else {
    // A video call to another user afterwards: its pushes come, and none
    // of this call's.
    auto other = AddUser();
    Connect(other, {}, {.userAgent = AndroidAppAgent, .deviceToken = "fcm-2"});
    // The type has to differ from that of the first call. The caller is the same, so the type in
    // locArgs is all that separates the pushes of the two calls: one left over from the first
    // would carry "screen".
    Reply(caller, CallFrame(caller, other, "video"));
    ASSERT_TRUE(pushes_->WaitForPushes(1));  // its one Android device
    for (const auto& p : pushes_->Pushes())
      EXPECT_THAT(p.locArgs, ElementsAre(caller.user, "video"));
  }
}

// In the last case no device declares the type "hologram", and all three ring, even the Android
// phone that takes neither calls nor screens. What a device can take only narrows the ringing for
// the known types.
INSTANTIATE_TEST_SUITE_P(
    Types, RingTest,
    ::testing::Values(RingCase{"Voice", "voice", {"browser"}, true},
                      RingCase{"Video", "video", {"browser"}, true},
                      RingCase{"ScreenRingsSharersAndPushesNothing", "screen", {"iphone"}, false},
                      RingCase{"UnknownTypeRingsEveryDevice",
                               "hologram",
                               {"browser", "iphone", "android"},
                               true}),
    [](const auto& info) { return info.param.name; });

TEST_F(CallsTest, EachSessionRingsOnItsOnlineSocket) {
  auto caller = Connect(AddUser());
  auto callee = AddUser();
  auto older = Connect(callee);
  auto newer = ConnectAgain(older);
  // Being away belongs to the socket and not to the session: both sockets share the session id in
  // this frame, but only the one that sends it turns away.
  Reply(older, json::object{{"action", "request_modify_connect_auto"},
                            {"session_id", older.session},
                            {"connect_state", "away"}});
  Reply(caller, CallFrame(caller, callee));
  // One session: exactly one of its sockets rings, the online one, though
  // an away socket comes before it.
  EXPECT_EQ(actions(Fresh(newer)), std::vector<std::string>{"videoChat_notify_call"});
  EXPECT_TRUE(Fresh(older).empty());
}

// The one device has webrtc off, so a voice call rings nowhere. The reply is "ok" all the same,
// since the push can still reach the user, and the call is recorded as if something had rung.
TEST_F(CallsTest, CalleeWithoutCallableDeviceIsStillRecordedAndPushed) {
  auto caller = Connect(AddUser());
  auto callee = AddUser();
  auto phone =
      Connect(callee, {.webrtc = false}, {.userAgent = AndroidAppAgent, .deviceToken = "fcm-9"});
  auto reply = Reply(caller, CallFrame(caller, callee, "voice"));
  EXPECT_EQ(S(reply["result"]), "ok");
  EXPECT_TRUE(Fresh(phone).empty());
  EXPECT_EQ(CallOf(callee).TargetUserID, caller.user);
  ASSERT_TRUE(pushes_->WaitForPushes(1));
}

TEST_F(CallsTest, CalleeNotConnectedHereGetsAPushAndACallOnlyRecord) {
  auto caller = Connect(AddUser());
  auto callee = AddUser("a");  // away in the database: still called
  // A session with a push token but no socket: enough for a push, not for a ring.
  AddSession(callee, {.userAgent = IOSAppAgent, .deviceToken = "apns-2,voip-2"});
  auto reply = Reply(caller, CallFrame(caller, callee));
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
  ASSERT_TRUE(pushes_->WaitForPushes(1));
  {
    registry::ReadView view;
    const auto* record = view.Find(callee);
    ASSERT_NE(record, nullptr);
    // A blank UserID and no sessions mark a record made for the call alone. The user still reads
    // as "offline", even though a record exists under the id.
    EXPECT_EQ(record->UserID, "");
    EXPECT_TRUE(record->Sessions.empty());
    EXPECT_EQ(record->WebRTC.TargetUserID, caller.user);
    EXPECT_EQ(view.GetStateByUserID(callee), "offline");
  }
  // The caller gives up: the record that held only the call goes.
  auto hung = Reply(caller, json::object{{"action", "videoChat_send_hungup"},
                                         {"session_id", caller.session},
                                         {"hungup_user_id", callee}});
  EXPECT_EQ(S(hung["result"]), "ok");
  EXPECT_FALSE(Registered(callee));
  EXPECT_EQ(CallOf(caller.user).TargetUserID, "");
}

// A caller's second request is not refused as busy; it hangs up the first call and takes its
// place. Only the first callee is connected, so the test sees both outcomes: that record stays
// without a target, while the second callee's is removed.
TEST_F(CallsTest, ANewCallEndsTheCallItReplaces) {
  auto caller = Connect(AddUser());
  auto first = Connect(AddUser());
  auto second = AddUser();
  auto third = AddUser();
  Reply(caller, CallFrame(caller, first.user));
  Fresh(first);
  // The test sends no hang-up of its own. The notice that the first callee gets below comes from
  // this new call alone.
  EXPECT_EQ(S(Reply(caller, CallFrame(caller, second))["result"]), "ok");
  // The first callee hears that the caller gave up, and is free again.
  auto frames = Fresh(first);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(
      support::EncodeMap(frames[0]),
      fmt::format(R"({{"action":"videoChat_notify_hungup","from_user_id":"{}"}})", caller.user));
  EXPECT_EQ(CallOf(first.user).TargetUserID, "");
  EXPECT_EQ(CallOf(second).TargetUserID, caller.user);
  // The record that held only the second call goes with it.
  EXPECT_EQ(S(Reply(caller, CallFrame(caller, third))["result"]), "ok");
  EXPECT_FALSE(Registered(second));
  EXPECT_EQ(CallOf(caller.user).TargetUserID, third);
  EXPECT_EQ(CallOf(third).TargetUserID, caller.user);
}

// Requests that are refused: the reply, and nothing rings or is recorded.
struct RefusalCase {
  std::string name;
  // Chooses what the test sets up. For "badSession" and "unauthenticated" the callee is an
  // ordinary connected user, and what is wrong lies with the sender.
  std::string calleeKind;  // "self", "unknown", "offline", "busy", "badSession", "unauthenticated"
  std::string result;
  // Blank means that the reply must not have the key error_no at all, rather than hold an empty
  // one.
  std::string errorNo;
  std::string error;  // a part of the error text; empty: none
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RefusalTest : public CallsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusesAndRecordsNothing) {
  const auto& tc = GetParam();
  auto caller = Connect(AddUser());
  std::string callee;
  // Both optionals stay empty unless the case connects such a device; the checks at the end go by
  // whether they hold one.
  std::optional<Device> calleeDevice;
  std::optional<Device> busyPartner;
  if (tc.calleeKind == "self") {
    callee = caller.user;
  } else if (tc.calleeKind == "unknown") {
    callee = prefix_ + "nobody";
  } else if (tc.calleeKind == "offline") {
    // The state "o" is what gets this call refused. The session has a push token, and a user in
    // state "a" with just as much is still called, as
    // CalleeNotConnectedHereGetsAPushAndACallOnlyRecord shows.
    callee = AddUser("o");
    AddSession(callee, {.userAgent = IOSAppAgent, .deviceToken = "apns-3,voip-3"});
  } else {
    callee = AddUser();
    calleeDevice = Connect(callee);
  }
  if (tc.calleeKind == "busy") {
    // Another user calls first, so the callee already has a call on record when the tested request
    // comes in. That first ring is drained, or it would look as if the refused call had rung.
    busyPartner = Connect(AddUser());
    Reply(*busyPartner, CallFrame(*busyPartner, callee));
    Fresh(*calleeDevice);
  }
  auto frame = CallFrame(caller, callee);
  // Only the frame is changed; the socket it goes through is still the caller's own, with its
  // valid session.
  if (tc.calleeKind == "badSession") frame["session_id"] = "no-such-session";
  // Sender and caller differ only in the unauthenticated case. There a new socket without user or
  // session sends a frame that still carries the caller's valid session id.
  Device sender = caller;
  if (tc.calleeKind == "unauthenticated")
    sender = Device{std::make_shared<testutil::RecordingSocket>(), "", ""};

  auto reply = Reply(sender, frame);
  EXPECT_EQ(S(reply["result"]), tc.result) << support::Encode(reply);
  if (tc.errorNo.empty()) {
    EXPECT_FALSE(reply.contains("error_no"));
  } else {
    EXPECT_EQ(S(reply["error_no"]), tc.errorNo);
  }
  if (!tc.error.empty()) {
    EXPECT_THAT(S(reply["error"]), HasSubstr(tc.error));
  }
  if (calleeDevice) {
    EXPECT_TRUE(Fresh(*calleeDevice).empty());
  }
  // When users call themselves, caller and callee are one record, which this line already covers;
  // the check of the callee below therefore leaves "self" out.
  EXPECT_EQ(CallOf(caller.user).TargetUserID, "");
  if (busyPartner) {
    EXPECT_EQ(CallOf(callee).TargetUserID, busyPartner->user);  // the first call stands
  } else if (tc.calleeKind != "self") {
    EXPECT_EQ(CallOf(callee).TargetUserID, "");
  }
}

// Two cases stand apart. Calling oneself gives an error text but no error_no. The socket without a
// session is answered "ok" with no error, so only the checks that nothing rang and nothing was
// recorded show that its request had no effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        RefusalCase{"Oneself", "self", "ng", "", "the caller and the receiver are the same user"},
        RefusalCase{"UnknownUser", "unknown", "ng", "rs_error_receiver_deleted",
                    "failed to fetch connect state"},
        RefusalCase{"OfflineEverywhere", "offline", "ng", "rs_error_user_not_logged_in",
                    "Receiver is offline"},
        RefusalCase{"Busy", "busy", "ng", "rs_error_user_busy",
                    "the other party is already on another call"},
        RefusalCase{"UnknownSession", "badSession", "ng", "rs_error_session_unknown",
                    "failed to fetch session information: sessionID:[no-such-session]"},
        RefusalCase{"UnauthenticatedSocket", "unauthenticated", "ok", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(CallsTest, OfflineCalleeGetsNoPush) {
  auto caller = Connect(AddUser());
  auto callee = AddUser("o");
  AddSession(callee, {.userAgent = AndroidAppAgent, .deviceToken = "fcm-off"});
  Reply(caller, CallFrame(caller, callee));
  // A later call's pushes arrive; none for the refused one.
  auto other = AddUser();
  // The two callees have different tokens, and that is how a stray push would show: one for the
  // refused call would carry "fcm-off" and break the comparison below.
  AddSession(other, {.userAgent = AndroidAppAgent, .deviceToken = "fcm-on"});
  Reply(caller, CallFrame(caller, other));
  ASSERT_TRUE(pushes_->WaitForPushes(1));
  for (const auto& p : pushes_->Pushes()) {
    if (!p.tokens.empty()) {
      EXPECT_THAT(p.tokens, ElementsAre("fcm-on"));
    }
  }
}

struct MissingFieldCase {
  std::string name;
  std::string drop;  // a key of the frame, or "caller.name" / "caller.photo" / "receiver.id"
  std::string error;
  friend void PrintTo(const MissingFieldCase& c, std::ostream* os) { *os << c.name; }
};

class CallFieldTest : public CallsTest, public ::testing::WithParamInterface<MissingFieldCase> {};

TEST_P(CallFieldTest, MissingFieldIsNamed) {
  const auto& tc = GetParam();
  auto caller = Connect(AddUser());
  // No user called "someone" is set up. The reply is still about the missing field, so the fields
  // are checked before the receiver is looked up.
  auto frame = CallFrame(caller, "someone");
  if (tc.drop == "caller.name" || tc.drop == "caller.photo") {
    // substr(7) cuts off "caller." with its dot: "caller.name" becomes "name", the key inside the
    // nested object.
    frame["caller"].as_object().erase(tc.drop.substr(7));
  } else if (tc.drop == "receiver.id") {
    frame["receiver"].as_object().erase("id");
  } else {
    frame.erase(tc.drop);
  }
  auto reply = Reply(caller, frame);
  EXPECT_EQ(S(reply["result"]), "ng");
  EXPECT_THAT(S(reply["error"]), HasSubstr(tc.error));
}

// A missing name or photo is reported with the caller object alone and not with the whole payload.
// The map in the expected text is what is left after the drop: without the name it is
// map[photo:alice.png].
INSTANTIATE_TEST_SUITE_P(
    Fields, CallFieldTest,
    ::testing::Values(
        MissingFieldCase{"SessionID", "session_id",
                         "failed to get \"session_id\": payload:[map[action:videoChat_send_call"},
        MissingFieldCase{"Receiver", "receiver", "failed to get \"receiver\": payload:["},
        MissingFieldCase{"ReceiverID", "receiver.id", "failed to get \"id\": payload:["},
        MissingFieldCase{"Type", "type", "failed to get \"type\": payload:["},
        MissingFieldCase{"Caller", "caller", "failed to get \"caller\": payload:["},
        MissingFieldCase{"CallerName", "caller.name",
                         "failed to get \"caller.name\": caller:[map[photo:alice.png]] error:[key "
                         "[name] is not present]"},
        MissingFieldCase{"CallerPhoto", "caller.photo",
                         "failed to get \"caller.photo\": caller:[map[name:Alice]] error:[key "
                         "[photo] is not present]"},
        MissingFieldCase{"ContactID", "contact_id", "error:[key [contact_id] is not present]"}),
    [](const auto& info) { return info.param.name; });

// call_ready is false before the call, true while it rings and false again once it is accepted. A
// caller nobody knows also gives false and not an error.
TEST_F(CallsTest, CheckIncomingCallTellsWhetherTheCallerStillRings) {
  auto caller = Connect(AddUser());
  auto callee = Connect(AddUser());
  // Act and not Reply, because the request brings two frames: first the notification with the
  // answer, then the plain "ok". Both carry the _msgID of the request, so the client can match
  // them to it.
  auto ask = [&](const std::string& who) {
    return Act(callee, json::object{{"action", "videoChat_check_incoming_call"},
                                    {"caller_user_id", who},
                                    {"type", "video"},
                                    {"_msgID", 7}});
  };
  auto idle = ask(caller.user);
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_EQ(
      support::EncodeMap(idle[0]),
      fmt::format(
          R"({{"_msgID":7,"action":"videoChat_notify_call_ready","call_ready":false,"from_user_id":"{}","type":"video"}})",
          caller.user));
  EXPECT_EQ(support::EncodeMap(idle[1]), R"({"_msgID":7,"result":"ok"})");

  Reply(caller, CallFrame(caller, callee.user));
  // Drains the ring, so that the frames read next belong to the question.
  Fresh(callee);
  EXPECT_EQ(ask(caller.user)[0]["call_ready"], json::value(true));
  Reply(callee, AnswerFrame(callee, caller.user, "accept"));
  EXPECT_EQ(ask(caller.user)[0]["call_ready"], json::value(false));
  EXPECT_EQ(ask(prefix_ + "unknown")[0]["call_ready"], json::value(false));

  // Without the caller's id no notification is sent; the error reply is the only frame.
  auto missing = Act(callee, json::object{{"action", "videoChat_check_incoming_call"}});
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_THAT(S(missing[0]["error"]), HasSubstr("failed to get \"caller_user_id\""));
}

struct DisplayedCase {
  std::string name;
  // Left empty, the key is missing from the frame, which is a different input from false. Both
  // count as not shown.
  std::optional<json::value> isDisplayed;  // absent when none
  bool shown;
  friend void PrintTo(const DisplayedCase& c, std::ostream* os) { *os << c.name; }
};

class DisplayedTest : public CallsTest, public ::testing::WithParamInterface<DisplayedCase> {};

// The reply is "ok" in every case; the difference is in what the caller's sockets get. Both of
// them are told, not only the one that placed the call. The notification always says true as a
// JSON boolean, whether the value came in as "T", 1 or true.
TEST_P(DisplayedTest, ReachesTheCallerWhenShown) {
  const auto& tc = GetParam();
  auto caller = Connect(AddUser());
  auto callerTab = ConnectAgain(caller);
  auto callee = Connect(AddUser());
  Reply(caller, CallFrame(caller, callee.user));
  json::object frame{{"action", "videoChat_notify_incoming_screen_displayed"},
                     {"session_id", callee.session},
                     {"caller_user_id", caller.user}};
  if (tc.isDisplayed) frame["is_displayed"] = *tc.isDisplayed;
  auto reply = Reply(callee, frame);
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
  for (const auto* d : {&caller, &callerTab}) {
    auto frames = Fresh(*d);
    if (tc.shown) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(
          support::EncodeMap(frames[0]),
          R"({"action":"videoChat_notify_receiver_displayed_incoming_screen","is_displayed":true})");
    } else {
      EXPECT_TRUE(frames.empty());
    }
  }
}

// Booleans, numbers and texts are all accepted. A text that is not recognised, such as "yes",
// counts as false and is not refused.
INSTANTIATE_TEST_SUITE_P(Values, DisplayedTest,
                         ::testing::Values(DisplayedCase{"True", json::value(true), true},
                                           DisplayedCase{"TextTrue", json::value("true"), true},
                                           DisplayedCase{"TextT", json::value("T"), true},
                                           DisplayedCase{"One", json::value(1), true},
                                           DisplayedCase{"Zero", json::value(0), false},
                                           DisplayedCase{"False", json::value(false), false},
                                           DisplayedCase{"TextYes", json::value("yes"), false},
                                           DisplayedCase{"Absent", std::nullopt, false}),
                         [](const auto& info) { return info.param.name; });

// The stranger's frame differs from a callee's only in whose session it carries. The reply is
// "ok", but the caller hears nothing, because this user is not the one being called.
TEST_F(CallsTest, OnlyTheCalledUserMaySayTheCallShows) {
  auto caller = Connect(AddUser());
  auto callee = Connect(AddUser());
  auto stranger = Connect(AddUser());
  Reply(caller, CallFrame(caller, callee.user));
  Fresh(caller);
  auto reply =
      Reply(stranger, json::object{{"action", "videoChat_notify_incoming_screen_displayed"},
                                   {"session_id", stranger.session},
                                   {"caller_user_id", caller.user},
                                   {"is_displayed", true}});
  EXPECT_EQ(S(reply["result"]), "ok");
  EXPECT_TRUE(Fresh(caller).empty());
}

// The iOS targets of one phone on which the user logged in several times.
struct StaleCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> targets;  // (VoIP token, SessionID10)
  // Indexes into targets, in ascending order, of the entries to drop.
  std::vector<std::size_t> stale;
  friend void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }
};

class StaleTargetTest : public ::testing::TestWithParam<StaleCase> {};

// SessionID10 holds a decimal number but is compared as text, so "9" beats "10": the first
// characters decide. Among equal ids the later entry is kept.
TEST_P(StaleTargetTest, KeepsTheGreatestSessionIDAsText) {
  std::vector<fanout::IOSNotifyTarget> targets;
  for (const auto& [voip, id] : GetParam().targets) targets.push_back({"u", "apns", voip, id});
  EXPECT_EQ(detail::staleIOSTargets(targets), GetParam().stale);
}

// In TwoPhones the entries are grouped by VoIP token. Phone a has "1" at index 0 and "2" at index
// 2, so 0 is stale; phone b has "1" at index 1 and "0" at index 3, so 3 is stale. Entries with a
// blank VoIP token form no group, since nothing shows that they are the same phone.
INSTANTIATE_TEST_SUITE_P(
    Groups, StaleTargetTest,
    ::testing::Values(StaleCase{"NineBeatsTen", {{"v", "9"}, {"v", "10"}}, {1}},
                      StaleCase{"ThreeOfOnePhone", {{"v", "3"}, {"v", "5"}, {"v", "4"}}, {0, 2}},
                      StaleCase{"TieGoesToTheLater", {{"v", "7"}, {"v", "7"}}, {0}},
                      StaleCase{"NoVoipTokenNeverStale", {{"", "1"}, {"", "2"}}, {}},
                      StaleCase{
                          "TwoPhones", {{"a", "1"}, {"b", "1"}, {"a", "2"}, {"b", "0"}}, {0, 3}},
                      StaleCase{"None", {}, {}}),
    [](const auto& info) { return info.param.name; });

// The same rule against the database. FetchCallNotifyTargets does more than read: besides leaving
// stale targets out of its result, it deletes their session rows.
TEST_F(CallsTest, StaleIOSSessionsAreDeletedAndDropped) {
  auto callee = AddUser();
  // Decimal row ids whose text order is the opposite of their numeric one.
  static int run = 0;
  // The process id and the run counter keep the ids apart between processes and between repeated
  // runs in one process. With process id 4321 and run 1 the tail is "43211", which gives 943211
  // and 1043211: the second is the greater number, the first the greater text.
  std::string tail = std::to_string(::getpid() % 100000) + std::to_string(++run);
  std::string nine = "9" + tail;
  std::string ten = "10" + tail;
  std::string other = "8" + tail;
  AddSession(callee,
             {.userAgent = IOSAppAgent, .deviceToken = "apns-a,voip-same", .decimalID = nine});
  AddSession(callee,
             {.userAgent = IOSAppAgent, .deviceToken = "apns-b,voip-same", .decimalID = ten});
  // This session has no VoIP token, so it belongs to no group and stays, although its id is
  // smaller as text than that of the one kept for the phone.
  AddSession(callee, {.userAgent = IOSAppAgent, .deviceToken = "apns-c", .decimalID = other});
  auto targets = FetchCallNotifyTargets(callee);
  ASSERT_FALSE(targets.err) << targets.err.Error();
  std::vector<std::string> kept;
  for (const auto& t : targets.value.IOS) kept.push_back(t.SessionID10);
  // Compared without regard to order, as the rule says which targets stay and not how they are
  // sorted.
  EXPECT_THAT(kept, UnorderedElementsAre(nine, other));
  // Targets carry the session id in decimal, while the table holds it in base 36, so it is
  // converted before the query.
  auto rows = [&](const std::string& decimal) {
    return Db().QueryValue("SELECT count(*) FROM TT_SESSION WHERE id = " +
                           testutil::SqlQuote(db::DecimalToBase36(decimal).value));
  };
  EXPECT_EQ(rows(nine), "1");
  EXPECT_EQ(rows(ten), "0");
  EXPECT_EQ(rows(other), "1");
}

}  // namespace
}  // namespace kestrova::calls::test
