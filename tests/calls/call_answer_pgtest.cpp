// Answers, hang-ups and closing sockets: the transition table of a call
// record, row by row, on one server.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "calls/calls_fixture.hpp"

namespace kestrova::calls::test {
namespace {

using ::testing::HasSubstr;

constexpr const char* iceServers =
    R"([{"url":"stun:ice.example.test:3478"},{"credential":"s3cret-cred","url":"turn:ice.example.test:3478","username":"kestrova"}])";

std::string answerText(const std::string& from, const std::string& status,
                       const std::string& errorNo = "") {
  return fmt::format(
      R"({{"action":"videoChat_notify_answer","answer_status":"{}",{}"from_user_id":"{}","iceServers":{},"message":""}})",
      status, errorNo.empty() ? "" : fmt::format(R"("error_no":"{}",)", errorNo), from, iceServers);
}

std::string statusText(const std::string& from, const std::string& status) {
  return fmt::format(
      R"({{"action":"videoChat_notify_answer","answer_status":"{}","from_user_id":"{}","message":""}})",
      status, from);
}

std::string hungUpText(const std::string& from) {
  return fmt::format(R"({{"action":"videoChat_notify_hungup","from_user_id":"{}"}})", from);
}

std::vector<std::string> texts(const std::vector<json::object>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(support::EncodeMap(f));
  return out;
}

bool idle(const registry::WebRTCInfo& call) {
  return call.SocketID.empty() && call.TargetUserID.empty() && call.Type.empty() &&
         call.CallState.empty() && call.From.empty();
}

// A caller with a second tab, a callee with two call-capable devices and
// one that takes no calls; the call rings.
class CallInProgress : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    if (IsSkipped()) return;
    caller = Connect(AddUser());
    callerTab = ConnectAgain(caller);
    auto calleeID = AddUser();
    callee = Connect(calleeID);
    calleePhone = Connect(calleeID, {}, {.userAgent = IOSAppAgent, .deviceToken = "apns,voip"});
    calleeWatch = Connect(calleeID, {.webrtc = false});
    auto reply = Reply(caller, CallFrame(caller, calleeID));
    ASSERT_EQ(S(reply["result"]), "ok");
    for (auto* d : all()) Fresh(*d);
  }
  std::vector<Device*> all() { return {&caller, &callerTab, &callee, &calleePhone, &calleeWatch}; }
  json::object answer(const Device& by, const std::string& status) {
    return Reply(by, AnswerFrame(by, caller.user, status));
  }
  json::object hangUp(const Device& by, const std::string& other) {
    return Reply(by, json::object{{"action", "videoChat_send_hungup"},
                                  {"session_id", by.session},
                                  {"hungup_user_id", other}});
  }
  void expectSilence(std::initializer_list<Device*> devices) {
    for (auto* d : devices) EXPECT_TRUE(Fresh(*d).empty());
  }

  Device caller, callerTab, callee, calleePhone, calleeWatch;
};

TEST_F(CallInProgress, AcceptStartsTheCall) {
  auto reply = answer(callee, "accept");
  EXPECT_EQ(support::EncodeMap(reply),
            fmt::format(R"({{"iceServers":{},"result":"ok"}})", iceServers));
  EXPECT_THAT(texts(Fresh(caller)), ::testing::ElementsAre(answerText(callee.user, "accept")));
  EXPECT_THAT(texts(Fresh(calleePhone)),
              ::testing::ElementsAre(statusText(callee.user, "another")));
  expectSilence({&callerTab, &calleeWatch});

  auto callerCall = CallOf(caller.user);
  EXPECT_EQ(callerCall.CallState, "calling");
  EXPECT_EQ(callerCall.SocketID, caller.socketID());
  auto calleeCall = CallOf(callee.user);
  EXPECT_EQ(calleeCall.CallState, "calling");
  EXPECT_EQ(calleeCall.SocketID, callee.socketID());
  EXPECT_EQ(calleeCall.From, "http://127.0.0.1:3000");
  EXPECT_EQ(calleeCall.TargetUserID, caller.user);
  EXPECT_EQ(calleeCall.Type, "video");
}

TEST_F(CallInProgress, AnyOtherStatusEndsTheCall) {
  auto reply = answer(calleePhone, "refuse_busy");
  EXPECT_EQ(S(reply["result"]), "ok");
  EXPECT_THAT(texts(Fresh(caller)), ::testing::ElementsAre(answerText(callee.user, "refuse_busy")));
  EXPECT_THAT(texts(Fresh(callee)), ::testing::ElementsAre(statusText(callee.user, "cancel")));
  expectSilence({&callerTab, &calleeWatch});
  EXPECT_TRUE(idle(CallOf(caller.user)));
  EXPECT_TRUE(idle(CallOf(callee.user)));
}

TEST_F(CallInProgress, AnswersAfterTheCallWasTaken) {
  answer(callee, "accept");
  for (auto* d : all()) Fresh(*d);
  // A refusal from another device cannot end a call already taken.
  auto refused = answer(calleePhone, "decline");
  EXPECT_EQ(support::EncodeMap(refused), R"({"error_no":"rs_error_send_error","result":"ng"})");
  expectSilence({&caller, &callerTab, &callee, &calleePhone, &calleeWatch});
  EXPECT_EQ(CallOf(caller.user).CallState, "calling");
  // A second acceptance passes and is delivered again.
  auto again = answer(calleePhone, "accept");
  EXPECT_EQ(S(again["result"]), "ok");
  EXPECT_THAT(texts(Fresh(caller)), ::testing::ElementsAre(answerText(callee.user, "accept")));
  EXPECT_EQ(CallOf(callee.user).SocketID, calleePhone.socketID());
}

TEST_F(CallInProgress, TheSameRefusalTwice) {
  answer(callee, "decline");
  for (auto* d : all()) Fresh(*d);
  auto second = answer(callee, "decline");
  EXPECT_EQ(support::EncodeMap(second), R"({"error_no":"rs_error_send_error","result":"ng"})");
  expectSilence({&caller, &callerTab, &callee, &calleePhone, &calleeWatch});
}

TEST_F(CallInProgress, OnlyTheCalledUserMayAnswer) {
  auto stranger = Connect(AddUser());
  auto reply = Reply(stranger, AnswerFrame(stranger, caller.user, "accept"));
  EXPECT_EQ(support::EncodeMap(reply), R"({"error_no":"rs_error_send_error","result":"ng"})");
  expectSilence({&caller, &callerTab, &callee, &calleePhone, &calleeWatch});
  EXPECT_EQ(CallOf(caller.user).CallState, "");
  EXPECT_EQ(CallOf(callee.user).TargetUserID, caller.user);
  EXPECT_TRUE(idle(CallOf(stranger.user)));
}

struct AnswerFaultCase {
  std::string name;
  std::string fault;  // "noCall", "badSession", "unauthenticated", or a key to drop
  std::string reply;  // the reply, exactly or (with a leading '~') a part of its "error"
  friend void PrintTo(const AnswerFaultCase& c, std::ostream* os) { *os << c.name; }
};

class AnswerFaultTest : public CallsTest, public ::testing::WithParamInterface<AnswerFaultCase> {};

TEST_P(AnswerFaultTest, IsRefusedAndChangesNothing) {
  const auto& tc = GetParam();
  auto caller = Connect(AddUser());
  auto callee = Connect(AddUser());
  auto frame = AnswerFrame(callee, caller.user, "accept");
  Device by = callee;
  if (tc.fault != "noCall") Reply(caller, CallFrame(caller, callee.user));
  if (tc.fault == "badSession")
    frame["session_id"] = "no-such-session";
  else if (tc.fault == "unauthenticated")
    by = Device{std::make_shared<testutil::RecordingSocket>(), "", ""};
  else if (tc.fault != "noCall")
    frame.erase(tc.fault);
  Fresh(caller);
  auto reply = Reply(by, frame);
  if (tc.reply.starts_with("~")) {
    EXPECT_EQ(S(reply["result"]), "ng");
    EXPECT_THAT(S(reply["error"]), HasSubstr(tc.reply.substr(1)));
  } else {
    EXPECT_EQ(support::EncodeMap(reply), tc.reply);
  }
  EXPECT_TRUE(Fresh(caller).empty());
  EXPECT_NE(CallOf(caller.user).CallState, "calling");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AnswerFaultTest,
    ::testing::Values(
        AnswerFaultCase{"NoCall", "noCall", R"({"error_no":"rs_error_send_error","result":"ng"})"},
        AnswerFaultCase{"UnknownSession", "badSession",
                        "~failed to fetch session information: sessionID:[no-such-session]"},
        AnswerFaultCase{"Unauthenticated", "unauthenticated", R"({"result":"ok"})"},
        AnswerFaultCase{"NoSessionID", "session_id", "~failed to get \"session_id\": payload:["},
        AnswerFaultCase{"NoAnswerUser", "answer_user_id",
                        "~failed to get \"answer_user_id\": payload:["},
        AnswerFaultCase{"NoStatus", "answer_status",
                        "~failed to get \"answer_status\": payload:["}),
    [](const auto& info) { return info.param.name; });

// Hang-ups by either party, before and after the call was accepted.
struct HangUpCase {
  std::string name;
  bool accepted;
  bool byCaller;
  friend void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }
};

class HangUpTest : public CallInProgress, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(HangUpTest, TheOtherPartyHearsAndBothGoIdle) {
  const auto& tc = GetParam();
  if (tc.accepted) {
    answer(callee, "accept");
    for (auto* d : all()) Fresh(*d);
  }
  const Device& by = tc.byCaller ? caller : callee;
  const std::string other = tc.byCaller ? callee.user : caller.user;
  auto reply = hangUp(by, other);
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
  // Every socket of the other party hears it, call-capable or not.
  std::vector<Device*> hearing = tc.byCaller
                                     ? std::vector<Device*>{&callee, &calleePhone, &calleeWatch}
                                     : std::vector<Device*>{&caller, &callerTab};
  for (auto* d : hearing)
    EXPECT_THAT(texts(Fresh(*d)), ::testing::ElementsAre(hungUpText(by.user)));
  EXPECT_TRUE(idle(CallOf(caller.user)));
  EXPECT_TRUE(idle(CallOf(callee.user)));
}

INSTANTIATE_TEST_SUITE_P(States, HangUpTest,
                         ::testing::Values(HangUpCase{"CallerWhileRinging", false, true},
                                           HangUpCase{"CalleeWhileRinging", false, false},
                                           HangUpCase{"CallerInCall", true, true},
                                           HangUpCase{"CalleeInCall", true, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CallInProgress, HangUpNamingSomeoneElseChangesNothing) {
  auto stranger = Connect(AddUser());
  auto reply = hangUp(stranger, callee.user);
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
  expectSilence({&caller, &callerTab, &callee, &calleePhone, &calleeWatch});
  EXPECT_EQ(CallOf(caller.user).TargetUserID, callee.user);
  EXPECT_EQ(CallOf(callee.user).TargetUserID, caller.user);
}

TEST_F(CallInProgress, HangingUpEndsOnesOwnSideWhenTheOtherIsGone) {
  // The callee's record moved on without the caller's (it went offline
  // here and its record with it, for instance).
  {
    registry::WriteView view;
    view.Find(callee.user)->WebRTC = {};
  }
  auto reply = hangUp(caller, callee.user);
  EXPECT_EQ(S(reply["result"]), "ok");
  EXPECT_TRUE(idle(CallOf(caller.user)));
  expectSilence({&callee, &calleePhone, &calleeWatch});
}

TEST_F(CallsTest, HangUpFromAnUnauthenticatedSocket) {
  Device anonymous{std::make_shared<testutil::RecordingSocket>(), "", ""};
  auto reply = Reply(anonymous, json::object{{"action", "videoChat_send_hungup"},
                                             {"session_id", "s"},
                                             {"hungup_user_id", "u"}});
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
  auto missing =
      Reply(anonymous, json::object{{"action", "videoChat_send_hungup"}, {"session_id", "s"}});
  EXPECT_THAT(S(missing["error"]), HasSubstr("failed to get \"hungup_user_id\""));
}

// A socket closes at each stage of a call.
TEST_F(CallInProgress, CallerSocketClosesWhileRinging) {
  Close(caller);
  for (auto* d : {&callee, &calleePhone, &calleeWatch}) {
    EXPECT_THAT(texts(Fresh(*d)), ::testing::ElementsAre(hungUpText(caller.user)));
  }
  // The caller's other tab drops its call screen.
  EXPECT_THAT(texts(Fresh(callerTab)), ::testing::ElementsAre(statusText(callee.user, "cancel")));
  EXPECT_TRUE(idle(CallOf(caller.user)));
  EXPECT_TRUE(idle(CallOf(callee.user)));
}

TEST_F(CallInProgress, CallerSocketClosesWhileNegotiating) {
  answer(callee, "accept");
  Reply(caller, json::object{{"action", "webrtc_send_sdp"},
                             {"session_id", caller.session},
                             {"call_user_id", callee.user},
                             {"sdp", "v=0"}});
  for (auto* d : all()) Fresh(*d);
  Close(caller);
  for (auto* d : {&callee, &calleePhone, &calleeWatch}) {
    EXPECT_THAT(texts(Fresh(*d)), ::testing::ElementsAre(hungUpText(caller.user)));
  }
  EXPECT_TRUE(idle(CallOf(caller.user)));
  EXPECT_TRUE(idle(CallOf(callee.user)));
}

TEST_F(CallInProgress, AnsweringSocketClosesInCall) {
  answer(callee, "accept");
  for (auto* d : all()) Fresh(*d);
  Close(callee);
  for (auto* d : {&caller, &callerTab}) {
    EXPECT_THAT(texts(Fresh(*d)), ::testing::ElementsAre(hungUpText(callee.user)));
  }
  for (auto* d : {&calleePhone, &calleeWatch}) {
    EXPECT_THAT(texts(Fresh(*d)), ::testing::ElementsAre(statusText(caller.user, "cancel")));
  }
  EXPECT_TRUE(idle(CallOf(caller.user)));
  EXPECT_TRUE(idle(CallOf(callee.user)));
}

TEST_F(CallInProgress, RingingCalleeSocketCloses) {
  Close(calleeWatch);  // any socket of the ringing callee, even one that takes no calls
  EXPECT_THAT(texts(Fresh(caller)),
              ::testing::ElementsAre(answerText(callee.user, "decline", "rs_error_not_response")));
  EXPECT_TRUE(Fresh(callerTab).empty());
  // The callee's call-capable devices hear the call was refused, and all
  // of its remaining sockets drop the call screen.
  for (auto* d : {&callee, &calleePhone}) {
    EXPECT_THAT(texts(Fresh(*d)),
                ::testing::UnorderedElementsAre(statusText(callee.user, "cancel"),
                                                statusText(caller.user, "cancel")));
  }
  EXPECT_TRUE(idle(CallOf(caller.user)));
  EXPECT_TRUE(idle(CallOf(callee.user)));
}

TEST_F(CallInProgress, RingingCalleeWithAnExpiredSessionStillDeclines) {
  Db().Exec("UPDATE TT_SESSION SET expiration_ = now() - interval '1 minute' WHERE session_id = " +
            testutil::SqlQuote(callee.session));
  Close(callee);
  EXPECT_THAT(texts(Fresh(caller)),
              ::testing::ElementsAre(answerText(callee.user, "decline", "rs_error_not_response")));
  EXPECT_TRUE(idle(CallOf(caller.user)));
  EXPECT_TRUE(idle(CallOf(callee.user)));
  // The other sockets of the callee are still registered: the session
  // check left the registry alone.
  EXPECT_TRUE(Registered(callee.user));
}

TEST_F(CallInProgress, AnotherSocketOfTheCallerCloses) {
  Close(callerTab);
  expectSilence({&caller, &callee, &calleePhone, &calleeWatch});
  EXPECT_EQ(CallOf(caller.user).TargetUserID, callee.user);
  EXPECT_EQ(CallOf(callee.user).TargetUserID, caller.user);
}

TEST_F(CallsTest, IdleSocketClosing) {
  auto user = Connect(AddUser());
  auto tab = ConnectAgain(user);
  auto phone = Connect(user.user);
  Close(user);
  for (auto* d : {&tab, &phone})
    EXPECT_THAT(texts(Fresh(*d)), ::testing::ElementsAre(statusText("", "cancel")));
  EXPECT_TRUE(Registered(user.user));
  Close(tab);
  Close(phone);
  EXPECT_FALSE(Registered(user.user));
}

}  // namespace
}  // namespace kestrova::calls::test
