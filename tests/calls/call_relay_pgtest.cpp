// The WebRTC relay, and the routes through which the other servers of a
// federation move this server's copies of a call.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "calls/call_answer.hpp"
#include "calls/call_setup.hpp"
#include "calls/calls_fixture.hpp"
#include "calls/negotiation.hpp"
#include "handling/http.hpp"

namespace kestrova::calls::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Checks that offers, answers and candidates reach the one socket that is in a call, and that
// requests from other servers change or end this server's records of it. Client frames go in
// through Reply; server requests go in through post and postBody, which call a route's handler
// directly with a request built in memory. What arrived is read with Fresh, which hands over a
// device's frames since the last reading, and texts turns them into strings that can be compared
// whole. The fixtures AcceptedCall and ForwardedCall first set up a call and drain the frames it
// caused, so that a test sees its own traffic alone.
std::vector<std::string> texts(const std::vector<json::object>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(support::EncodeMap(f));
  return out;
}

using Handler = std::function<void(const handling::HttpRequest&, handling::HttpResponse&)>;

// Runs the handler on the request and returns the JSON object in its reply. The status is expected
// to be 200 for refusals too, since these routes report a failure as "ng" in the body. A reply
// that does not parse, or is not an object, comes back as an empty object, so the mismatch then
// shows in the test's own comparison.
json::object postBody(Handler handler, const std::string& path, const std::string& body,
                      const std::string& type) {
  handling::HttpRequest req;
  req.Method = "POST";
  req.Path = path;
  req.Proto = "HTTP/1.1";
  req.Headers = {{"Content-Type", type}};
  req.Body = body;
  req.RemoteIP = "127.0.0.1";
  handling::HttpResponse res;
  handler(req, res);
  // EXPECT and not ASSERT: ASSERT returns without a value and would not compile in a function that
  // returns an object.
  EXPECT_EQ(res.Status, 200) << res.Body;
  auto [v, err] = support::Parse(res.Body);
  if (err || !v.is_object()) return {};
  return v.get_object();
}

// Sends the body as JSON. A test that needs a form, or text that is not JSON, calls postBody
// itself.
json::object post(Handler handler, const std::string& path, const json::object& body) {
  return postBody(handler, path, support::Encode(body), "application/json");
}

// A call that the callee has accepted, each user having two sockets. caller and callee are the
// sockets that placed and answered it; the two tabs are there to show whether a frame strays to a
// socket that is not in the call.
class AcceptedCall : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    // A skip in the base SetUp ends only that function, so without this check the lines below
    // would run without what the base prepares.
    if (IsSkipped()) return;
    caller = Connect(AddUser());
    // ConnectAgain adds a second socket to the same session; it does not open a new session.
    callerTab = ConnectAgain(caller);
    callee = Connect(AddUser());
    calleeTab = ConnectAgain(callee);
    // The call has to be placed before it can be accepted. Both steps are ASSERTs: a fatal failure
    // in SetUp keeps the test body from running, so a call that was never made is not reported as
    // a relay failure.
    ASSERT_EQ(S(Reply(caller, CallFrame(caller, callee.user))["result"]), "ok");
    ASSERT_EQ(S(Reply(callee, AnswerFrame(callee, caller.user, "accept"))["result"]), "ok");
    // Ringing and answering sent frames of their own. They are taken away from all four sockets so
    // that the tests can compare the full list of what follows.
    for (auto* d : {&caller, &callerTab, &callee, &calleeTab}) Fresh(*d);
  }
  // Sends an offer from a device to a user. The frame names the user and no socket, so the
  // receiving socket has to come from the recorded call.
  json::object offer(const Device& from, const std::string& to, const std::string& sdp) {
    return Reply(from, json::object{{"action", "webrtc_send_sdp"},
                                    {"session_id", from.session},
                                    {"call_user_id", to},
                                    {"sdp", sdp}});
  }
  Device caller, callerTab, callee, calleeTab;
};

// The offer names a user with two sockets and arrives at the one that sent the accept. The frame
// that arrives carries the sender as from_user_id, and the session id it was sent with does not
// appear in it.
TEST_F(AcceptedCall, OfferReachesOnlyTheAnsweringSocket) {
  auto reply = offer(caller, callee.user, "v=0 offer");
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
  EXPECT_THAT(texts(Fresh(callee)),
              ElementsAre(fmt::format(
                  R"({{"action":"webrtc_notify_sdp","from_user_id":"{}","sdp":"v=0 offer"}})",
                  caller.user)));
  EXPECT_TRUE(Fresh(calleeTab).empty());
  EXPECT_TRUE(Fresh(callerTab).empty());
}

// The opposite direction: the callee's frames go to the socket that placed the call. All three are
// sent before anything is read, so the one ElementsAre checks their order as well as their texts.
TEST_F(AcceptedCall, AnswerAndCandidatesReachTheCallingSocket) {
  auto answered = Reply(callee, json::object{{"action", "webrtc_send_sdp_answer"},
                                             {"session_id", callee.session},
                                             {"answer_user_id", caller.user},
                                             {"sdp", "v=0 answer"}});
  EXPECT_EQ(S(answered["result"]), "ok");
  auto candidate = Reply(callee, json::object{{"action", "webrtc_send_candidate"},
                                              {"session_id", callee.session},
                                              {"notify_user_id", caller.user},
                                              {"candidate", "cand-1"}});
  EXPECT_EQ(S(candidate["result"]), "ok");
  // The candidate is present but blank. It is relayed like the others, and the notification then
  // leaves the candidate key out. A frame without the key is refused instead, as the case
  // CandidateWithoutText shows.
  auto empty = Reply(callee, json::object{{"action", "webrtc_send_candidate"},
                                          {"session_id", callee.session},
                                          {"notify_user_id", caller.user},
                                          {"candidate", ""}});
  EXPECT_EQ(S(empty["result"]), "ok");
  EXPECT_THAT(
      texts(Fresh(caller)),
      ElementsAre(
          fmt::format(
              R"({{"action":"webrtc_notify_sdp_answer","from_user_id":"{}","sdp":"v=0 answer"}})",
              callee.user),
          fmt::format(
              R"({{"action":"webrtc_notify_candidate","candidate":"cand-1","from_user_id":"{}"}})",
              callee.user),
          fmt::format(R"({{"action":"webrtc_notify_candidate","from_user_id":"{}"}})",
                      callee.user)));
  EXPECT_TRUE(Fresh(callerTab).empty());
}

// The stranger has a valid session and names the right user, and still gets rs_error_send_error:
// the callee's call is with somebody else.
TEST_F(AcceptedCall, OnlyTheOtherPartyReachesTheCallSocket) {
  auto stranger = Connect(AddUser());
  auto reply = offer(stranger, callee.user, "v=0 intruder");
  EXPECT_EQ(S(reply["result"]), "ng");
  EXPECT_EQ(S(reply["error_no"]), "rs_error_send_error");
  EXPECT_TRUE(Fresh(callee).empty());
}

// Having nobody to deliver to is no error for the sender: a callee who has not answered and a user
// who does not exist both give "ok". That differs from a sender who is not the other party, who is
// refused. The one error here is about the sender's own session.
TEST_F(CallsTest, RelayWithoutAReachablePeer) {
  auto caller = Connect(AddUser());
  auto callee = Connect(AddUser());
  Reply(caller, CallFrame(caller, callee.user));
  // Takes the ringing frame away, so that the empty check below speaks of the offer alone.
  Fresh(callee);
  // The callee has not answered: it has no origin URL yet.
  auto early = Reply(caller, json::object{{"action", "webrtc_send_sdp"},
                                          {"session_id", caller.session},
                                          {"call_user_id", callee.user},
                                          {"sdp", "v=0"}});
  EXPECT_EQ(S(early["result"]), "ok");
  EXPECT_TRUE(Fresh(callee).empty());
  // Nobody of that name.
  auto nobody = Reply(caller, json::object{{"action", "webrtc_send_candidate"},
                                           {"session_id", caller.session},
                                           {"notify_user_id", prefix_ + "nobody"},
                                           {"candidate", "c"}});
  EXPECT_EQ(S(nobody["result"]), "ok");
  // The session is the one named in the frame, not the one the socket connected with: this caller
  // has a valid session and is refused all the same.
  auto unknownSession = Reply(caller, json::object{{"action", "webrtc_send_sdp"},
                                                   {"session_id", "no-such"},
                                                   {"call_user_id", callee.user},
                                                   {"sdp", "v=0"}});
  EXPECT_EQ(S(unknownSession["error_no"]), "rs_error_session_unknown");
}

struct RelayFieldCase {
  std::string name;
  json::object frame;
  std::string error;  // a part of the NG reply's error
  // True where the error text ends in "] " with its blank. error holds only the start of the text,
  // so this end needs a check of its own.
  bool endsWithBlank;
  // GoogleTest finds this through argument-dependent lookup and prints the case's name in failures
  // instead of the bytes of the struct.
  friend void PrintTo(const RelayFieldCase& c, std::ostream* os) { *os << c.name; }
};

class RelayFieldTest : public CallsTest, public ::testing::WithParamInterface<RelayFieldCase> {};

// Apart from the case that leaves the session out, the frames carry the made-up session "s", and
// the reply still names the missing field. So the fields are read before the session is looked up.
TEST_P(RelayFieldTest, MissingFieldIsNamed) {
  auto device = Connect(AddUser());
  auto reply = Reply(device, GetParam().frame);
  EXPECT_EQ(S(reply["result"]), "ng");
  EXPECT_THAT(S(reply["error"]), HasSubstr(GetParam().error));
  if (GetParam().endsWithBlank) {
    EXPECT_THAT(S(reply["error"]), EndsWith("] "));
  }
}

// A missing peer of an offer or an answer is reported by action type, the other missing fields by
// name. The lambda makes each case's name a part of the test's name, so names must be unique
// within the suite and hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Fields, RelayFieldTest,
    ::testing::Values(
        RelayFieldCase{"OfferWithoutPeer",
                       {{"action", "webrtc_send_sdp"}, {"session_id", "s"}, {"sdp", "v"}},
                       "failed to get peer user id: actionType:[offer] payload:[",
                       true},
        RelayFieldCase{"AnswerWithoutPeer",
                       {{"action", "webrtc_send_sdp_answer"}, {"session_id", "s"}, {"sdp", "v"}},
                       "failed to get peer user id: actionType:[answer] payload:[",
                       true},
        RelayFieldCase{"OfferWithoutSdp",
                       {{"action", "webrtc_send_sdp"}, {"session_id", "s"}, {"call_user_id", "u"}},
                       "failed to get sdp: payload:[",
                       false},
        RelayFieldCase{"OfferWithoutSession",
                       {{"action", "webrtc_send_sdp"}, {"call_user_id", "u"}, {"sdp", "v"}},
                       "failed to get \"session_id\": payload:[",
                       false},
        RelayFieldCase{
            "CandidateWithoutPeer",
            {{"action", "webrtc_send_candidate"}, {"session_id", "s"}, {"candidate", "c"}},
            "failed to get \"notify_user_id\": payload:[",
            false},
        RelayFieldCase{
            "CandidateWithoutText",
            {{"action", "webrtc_send_candidate"}, {"session_id", "s"}, {"notify_user_id", "u"}},
            "failed to get \"candidate\": payload:[",
            false}),
    [](const auto& info) { return info.param.name; });

// The same relay, entered through the routes that other servers post to. The handlers work on the
// call recorded here: the callee gets the offer, the caller gets the answer and the candidate.
TEST_F(AcceptedCall, RelayRoutesDeliverHere) {
  // isForwarded and action may come along in the body; the answer and the candidate below are sent
  // without them and are accepted too.
  auto offered = post(OnReceiveOffer, "/webrtc_send_sdp",
                      json::object{{"session_id", caller.session},
                                   {"call_user_id", callee.user},
                                   {"sdp", "o"},
                                   {"isForwarded", true},
                                   {"action", "webrtc_send_sdp"}});
  EXPECT_EQ(support::EncodeMap(offered), R"({"result":"ok"})");
  auto answered = post(
      OnReceiveAnswer, "/webrtc_send_sdp_answer",
      json::object{{"session_id", callee.session}, {"answer_user_id", caller.user}, {"sdp", "a"}});
  EXPECT_EQ(support::EncodeMap(answered), R"({"result":"ok"})");
  auto candidate = post(
      OnReceiveCandidate, "/webrtc_notify_candidate",
      json::object{
          {"session_id", callee.session}, {"notify_user_id", caller.user}, {"candidate", "c"}});
  EXPECT_EQ(support::EncodeMap(candidate), R"({"result":"ok"})");
  EXPECT_THAT(
      texts(Fresh(callee)),
      ElementsAre(fmt::format(R"({{"action":"webrtc_notify_sdp","from_user_id":"{}","sdp":"o"}})",
                              caller.user)));
  // The answer and the candidate. Only their number is checked, as
  // AnswerAndCandidatesReachTheCallingSocket compares the texts of such frames.
  EXPECT_EQ(Fresh(caller).size(), 2u);
  auto unknown =
      post(OnReceiveOffer, "/webrtc_send_sdp",
           json::object{{"session_id", "no-such"}, {"call_user_id", callee.user}, {"sdp", "o"}});
  EXPECT_EQ(S(unknown["error_no"]), "rs_error_session_unknown");
  // A session_id that is a number, with the other fields absent. The reply is "ng", still under
  // status 200, which postBody checks.
  auto unbound = post(OnReceiveOffer, "/webrtc_send_sdp", json::object{{"session_id", 5}});
  EXPECT_EQ(S(unbound["result"]), "ng");
}

// A call that reached this server as a forwarded copy: the caller is
// connected to another server, the callee here.
class ForwardedCall : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    if (IsSkipped()) return;
    // Copies of calls exist only in a federation. Its one peer is a port
    // nothing listens on: these routes never post.
    UseFederation(1);
    // The caller gets a user and a session but no socket, as a user connected elsewhere looks from
    // here. The call is therefore the only thing this server can record under that id.
    callerID = AddUser();
    callerSession = AddSession(callerID);
    callee = Connect(AddUser());
    calleeTab = ConnectAgain(callee);
    // OnReceiveCall needs the services as well as the request and the response. Bind supplies
    // them, so that what is left fits Handler; the routes passed without Bind take just the two
    // arguments.
    auto reply = post(services::Bind(services_, &OnReceiveCall), "/videoChat_send_call",
                      json::object{{"session_id", callerSession},
                                   {"receiver_id", callee.user},
                                   {"type", "voice"},
                                   {"caller_name", "Carol"},
                                   {"caller_photo", ""},
                                   {"contact_id", "k"},
                                   {"from", "http://10.9.9.9:3000"},
                                   {"socket_id", "remote-socket"},
                                   {"isForwarded", true}});
    ASSERT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
    // The ring reached the callee before the test began; it is drained so that the hang-up test
    // can compare exact lists.
    Fresh(callee);
    Fresh(calleeTab);
  }
  std::string callerID, callerSession;
  Device callee, calleeTab;
};

// socket_id and from are recorded as the request gave them. The two records name each other in
// TargetUserID, so either party can be found from the other.
TEST_F(ForwardedCall, TheCopyRecordsWhereTheCallerIs) {
  auto callerCall = CallOf(callerID);
  EXPECT_EQ(callerCall.SocketID, "remote-socket");
  EXPECT_EQ(callerCall.From, "http://10.9.9.9:3000");
  EXPECT_EQ(callerCall.TargetUserID, callee.user);
  {
    // The inner block ends the view's life before CallOf reads the registry again.
    registry::ReadView view;
    EXPECT_EQ(view.Find(callerID)->UserID, "");  // a record of the call only
  }
  EXPECT_EQ(CallOf(callee.user).TargetUserID, callerID);
}

// The same request as a form. Every value then arrives as text: isForwarded is the word true, and
// the %3A and %2F in from must come back as colons and slashes for the comparison of From to hold.
// caller_photo is left out here, and the call is still recorded.
TEST_F(CallsTest, ForwardedCallAsAForm) {
  UseFederation(1);
  auto callerID = AddUser();
  auto callerSession = AddSession(callerID);
  auto callee = Connect(AddUser());
  auto reply = postBody(
      services::Bind(services_, &OnReceiveCall), "/videoChat_send_call",
      fmt::format("session_id={}&receiver_id={}&type=screen&caller_name=Carol&contact_id=k"
                  "&from=http%3A%2F%2F10.9.9.9%3A3000&socket_id=remote-socket&isForwarded=true",
                  callerSession, callee.user),
      "application/x-www-form-urlencoded");
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
  EXPECT_EQ(CallOf(callerID).From, "http://10.9.9.9:3000");
  EXPECT_EQ(CallOf(callerID).SocketID, "remote-socket");
  // The text breaks off after its first key, so it is not valid JSON even though the content type
  // says so.
  auto bad = postBody(services::Bind(services_, &OnReceiveCall), "/videoChat_send_call",
                      "{\"session_id\":", "application/json");
  EXPECT_EQ(S(bad["result"]), "ng");
  EXPECT_THAT(S(bad["error"]), HasSubstr("failed to parse request parameters"));
}

// Takes the copy through accept, a deletion that changes nothing, and a deletion that counts. The
// order matters, as each step rests on the state the one before it left.
TEST_F(ForwardedCall, StateUpdateAndDeletion) {
  // The session is the callee's and caller_user_id names the other side; together they pick out
  // the call. An accept turns the state of both records to "calling".
  auto updated = post(OnReceiveUpdateCallState, "/videoChat_update_state",
                      json::object{{"session_id", callee.session},
                                   {"from", "http://10.8.8.8:3000"},
                                   {"caller_user_id", callerID},
                                   {"answer_status", "accept"}});
  EXPECT_EQ(support::EncodeMap(updated), R"({"result":"ok"})");
  EXPECT_EQ(CallOf(callerID).CallState, "calling");
  auto calleeCall = CallOf(callee.user);
  EXPECT_EQ(calleeCall.CallState, "calling");
  // The request names no socket, so SocketID stays blank, while From becomes the address that the
  // request gave.
  EXPECT_EQ(calleeCall.SocketID, "");
  EXPECT_EQ(calleeCall.From, "http://10.8.8.8:3000");

  // A deletion that carries the status "accept" is answered "ok" but removes nothing: an accepted
  // call has to go on.
  auto kept = post(OnReceiveDeleteCallState, "/videoChat_delete_state",
                   json::object{{"session_id", callee.session},
                                {"caller_user_id", callerID},
                                {"answer_status", "accept"}});
  EXPECT_EQ(support::EncodeMap(kept), R"({"result":"ok"})");
  EXPECT_EQ(CallOf(callerID).CallState, "calling");

  // With "decline" the call goes on both sides. The callee is connected here and so keeps a
  // record, now without a target; the caller's record goes altogether.
  auto deleted = post(OnReceiveDeleteCallState, "/videoChat_delete_state",
                      json::object{{"session_id", callee.session},
                                   {"caller_user_id", callerID},
                                   {"answer_status", "decline"}});
  EXPECT_EQ(support::EncodeMap(deleted), R"({"result":"ok"})");
  EXPECT_FALSE(Registered(callerID));  // the record held nothing else
  EXPECT_EQ(CallOf(callee.user).TargetUserID, "");
}

// A valid session is not enough to touch a call: its user has to be the one the caller is calling.
// The stranger's deletion and update both leave the two records as SetUp made them. Their replies
// go unread, apart from the status that postBody checks.
TEST_F(ForwardedCall, StateRoutesLeaveOtherCallsAlone) {
  auto stranger = Connect(AddUser());
  post(OnReceiveDeleteCallState, "/videoChat_delete_state",
       json::object{{"session_id", stranger.session},
                    {"caller_user_id", callerID},
                    {"answer_status", "decline"}});
  post(OnReceiveUpdateCallState, "/videoChat_update_state",
       json::object{{"session_id", stranger.session}, {"caller_user_id", callerID}});
  EXPECT_EQ(CallOf(callerID).TargetUserID, callee.user);
  // Still blank, as it is before anyone accepts.
  EXPECT_EQ(CallOf(callerID).CallState, "");
  EXPECT_EQ(CallOf(callee.user).TargetUserID, callerID);
  auto unknown = post(OnReceiveUpdateCallState, "/videoChat_update_state",
                      json::object{{"session_id", "no-such"}, {"caller_user_id", callerID}});
  EXPECT_EQ(S(unknown["error_no"]), "rs_error_session_unknown");
}

TEST_F(ForwardedCall, HangUpRouteEndsTheCall) {
  // The session goes under the key SessionID here, where the other routes in these tests take
  // session_id.
  auto reply = post(services::Bind(services_, &OnReceiveHungUp), "/videoChat_notify_hungup",
                    json::object{{"SessionID", callerSession},
                                 {"user_id", callerID},
                                 {"hungup_user_id", callee.user},
                                 {"isForwarded", true}});
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
  // Nobody has accepted yet, and both sockets of the callee are told, not just one.
  for (auto* d : {&callee, &calleeTab}) {
    EXPECT_THAT(texts(Fresh(*d)),
                ElementsAre(fmt::format(
                    R"({{"action":"videoChat_notify_hungup","from_user_id":"{}"}})", callerID)));
  }
  // The hang-up clears both sides, as a declined call does: one record vanishes, the other stays
  // without its target.
  EXPECT_FALSE(Registered(callerID));
  EXPECT_EQ(CallOf(callee.user).TargetUserID, "");
}

// The caller's own server, receiving the answer the callee's server sends.
TEST_F(CallsTest, ForwardedAnswerReachesTheCallSocket) {
  auto caller = Connect(AddUser());
  // The callee has a session but no socket here, like a user who is connected to another server.
  auto calleeID = AddUser();
  auto calleeSession = AddSession(calleeID);
  Reply(caller, CallFrame(caller, calleeID));
  Fresh(caller);
  // The answer is addressed by socket_id, while session_id says who is answering; that user has to
  // be the one the socket is calling. The body is kept in a variable because the requests further
  // down change one or two of its fields and send it again.
  auto body = json::object{{"action", "videoChat_notify_answer"},
                           {"from_user_id", calleeID},
                           {"answer_status", "decline"},
                           {"message", ""},
                           {"iceServers", json::array{}},
                           {"error_no", "rs_error_not_response"},
                           {"socket_id", caller.socketID()},
                           {"session_id", calleeSession},
                           {"isForwarded", true}};
  auto reply = post(OnReceiveCallAnswer, "/videoChat_notify_answer", body);
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
  auto frames = Fresh(caller);
  // ASSERT, because frames[0] below would reach past the end of an empty list.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(S(frames[0]["answer_status"]), "decline");
  EXPECT_EQ(S(frames[0]["error_no"]), "rs_error_not_response");
  EXPECT_EQ(S(frames[0]["from_user_id"]), calleeID);
  // The empty list of servers is passed on as an empty array and not left out.
  EXPECT_TRUE(frames[0]["iceServers"].is_array());

  // A session of a user the caller is not calling reaches nothing.
  auto strangerSession = AddSession(AddUser());
  // The session itself is valid. Only its user is wrong, so the error is rs_error_send_error and
  // not the one for an unknown session.
  body["session_id"] = strangerSession;
  auto refused = post(OnReceiveCallAnswer, "/videoChat_notify_answer", body);
  EXPECT_EQ(S(refused["error_no"]), "rs_error_send_error");
  EXPECT_TRUE(Fresh(caller).empty());
  // A socket that does not exist is no error. session_id goes back to the callee's first, so that
  // the socket is the only thing that differs from the accepted request.
  body["socket_id"] = "no-such-socket";
  body["session_id"] = calleeSession;
  EXPECT_EQ(support::EncodeMap(post(OnReceiveCallAnswer, "/videoChat_notify_answer", body)),
            R"({"result":"ok"})");
}

// Two routes tell a user's other devices how a call ended for them. The first names the user by
// session, the second by user_id. In both, socket_id is the socket to leave out, which is why the
// first device gets nothing either time.
TEST_F(CallsTest, AnswerToSelfRoutesTellTheOtherDevices) {
  auto user = Connect(AddUser());
  auto tab = ConnectAgain(user);
  auto watch = Connect(user.user, {.webrtc = false});
  // The request's action ends in _myself, but the frame delivered is a plain
  // videoChat_notify_answer whose from_user_id is the user's own id.
  auto toSelf = post(OnReceiveCallAnswerToSelf, "/videoChat_notify_answer_myself",
                     json::object{{"action", "videoChat_notify_answer_myself"},
                                  {"socket_id", user.socketID()},
                                  {"session_id", user.session},
                                  {"answer_status", "another"},
                                  {"type", "video"},
                                  {"message", ""}});
  EXPECT_EQ(support::EncodeMap(toSelf), R"({"result":"ok"})");
  EXPECT_TRUE(Fresh(user).empty());
  EXPECT_THAT(
      texts(Fresh(tab)),
      ElementsAre(fmt::format(
          R"({{"action":"videoChat_notify_answer","answer_status":"another","from_user_id":"{}","message":""}})",
          user.user)));
  // This device is connected with webrtc off and gets no notice about the video call, though the
  // second route below does reach it.
  EXPECT_TRUE(Fresh(watch).empty());

  // This request carries no type, and from_user_id is the other party, not the user being told.
  // Both remaining sockets get the notice, the one with webrtc off included.
  auto disconnected =
      post(OnReceiveCallAnswerToSelfWhenDisconnected, "/videoChat_notify_answer_myself_disconnect",
           json::object{{"from_user_id", "peer"},
                        {"answer_status", "cancel"},
                        {"message", ""},
                        {"user_id", user.user},
                        {"socket_id", user.socketID()}});
  EXPECT_EQ(support::EncodeMap(disconnected), R"({"result":"ok"})");
  EXPECT_TRUE(Fresh(user).empty());
  for (auto* d : {&tab, &watch}) {
    EXPECT_THAT(
        texts(Fresh(*d)),
        ElementsAre(
            R"({"action":"videoChat_notify_answer","answer_status":"cancel","from_user_id":"peer","message":""})"));
  }
}

}  // namespace
}  // namespace kestrova::calls::test
