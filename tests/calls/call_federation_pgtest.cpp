// Calls across the servers of a federation, with the other server played
// by a fake that speaks HTTP and records what it is posted.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "calls/call_setup.hpp"
#include "calls/calls_fixture.hpp"
#include "handling/http.hpp"
#include "outbound/client.hpp"
#include "testutil/fake_http_server.hpp"

namespace kestrova::calls::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A port that is bound but never listens: connections to it are refused,
// and no other process can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

json::object bodyOf(const testutil::FakeRequest& r) {
  auto [v, err] = support::Parse(r.body);
  EXPECT_FALSE(err) << r.body;
  return v.is_object() ? v.get_object() : json::object{};
}

// The requests the peer got, by path.
std::map<std::string, json::object> byPath(const std::vector<testutil::FakeRequest>& requests) {
  std::map<std::string, json::object> out;
  for (const auto& r : requests) out[r.target] = bodyOf(r);
  return out;
}

class FederatedCall : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    if (IsSkipped()) return;
    peer = std::make_unique<testutil::FakeHttpServer>();
    UseFederation(peer->Port());
  }
  void TearDown() override {
    if (peer) peer->Stop();
    CallsTest::TearDown();
  }
  std::unique_ptr<testutil::FakeHttpServer> peer;
};

TEST_F(FederatedCall, CallIsForwardedToTheOtherServers) {
  auto caller = Connect(AddUser());
  auto callee = AddUser();
  auto reply = Reply(caller, CallFrame(caller, callee, "voice"));
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
  ASSERT_TRUE(peer->WaitForRequests(1));
  auto requests = peer->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/videoChat_send_call");
  EXPECT_EQ(
      support::EncodeMap(bodyOf(requests[0])),
      fmt::format(R"({{"caller_name":"Alice","caller_photo":"alice.png","contact_id":"contact-1",)"
                  R"("from":"http://127.0.0.1:3000","isForwarded":true,"receiver_id":"{}",)"
                  R"("session_id":"{}","socket_id":"{}","type":"voice"}})",
                  callee, caller.session, caller.socketID()));
  // Another server took the call: the records stay for its answer.
  EXPECT_EQ(CallOf(caller.user).TargetUserID, callee);
  EXPECT_EQ(CallOf(callee).TargetUserID, caller.user);
}

TEST_F(FederatedCall, ForwardedCopyIsNotForwardedAgain) {
  auto caller = Connect(AddUser());
  auto callee = AddUser();
  auto frame = CallFrame(caller, callee);
  frame["isForwarded"] = true;
  Reply(caller, frame);
  // A later forward arrives alone.
  Reply(caller, json::object{{"action", "videoChat_send_hungup"},
                             {"session_id", caller.session},
                             {"hungup_user_id", callee}});
  ASSERT_TRUE(peer->WaitForRequests(1));
  EXPECT_EQ(peer->Requests()[0].target, "/videoChat_notify_hungup");
}

TEST_F(FederatedCall, PeerDownAndNobodyReachableWithdrawsTheCall) {
  RefusingPort down;
  UseFederation(down.Port());
  auto caller = Connect(AddUser());
  auto callee = AddUser();  // connected nowhere this server knows, and no phone to push
  auto reply = Reply(caller, CallFrame(caller, callee));
  EXPECT_EQ(support::EncodeMap(reply), R"({"result":"ok"})");
  EXPECT_EQ(CallOf(caller.user).TargetUserID, "");
  EXPECT_FALSE(Registered(callee));
}

TEST_F(FederatedCall, PeerDownButCalleeRingingHereKeepsTheCall) {
  RefusingPort down;
  UseFederation(down.Port());
  auto caller = Connect(AddUser());
  auto callee = Connect(AddUser());
  Reply(caller, CallFrame(caller, callee.user));
  ASSERT_EQ(Fresh(callee).size(), 1u);
  EXPECT_EQ(CallOf(caller.user).TargetUserID, callee.user);
  auto answered = Reply(callee, AnswerFrame(callee, caller.user, "accept"));
  EXPECT_EQ(S(answered["result"]), "ok");
  EXPECT_EQ(CallOf(caller.user).CallState, "calling");
}

TEST_F(FederatedCall, HungPeerDoesNotHoldTheRegistry) {
  // The peer holds every request until the test lets it answer.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  peer->SetHandler([&](const testutil::FakeRequest&) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, 60s, [&] { return release; });
    return testutil::FakeResponse{};
  });
  outbound::SetFederationDeadline(60s);
  auto caller = Connect(AddUser());
  auto callee = Connect(AddUser());
  auto calling =
      std::async(std::launch::async, [&] { return Reply(caller, CallFrame(caller, callee.user)); });
  ASSERT_TRUE(peer->WaitForRequests(1));
  // The post is under way and waits; the registry is free meanwhile.
  auto viewTaken = std::async(std::launch::async, [] { registry::WriteView view; });
  bool free = viewTaken.wait_for(20s) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_TRUE(free);
  EXPECT_EQ(S(calling.get()["result"]), "ok");
  outbound::SetFederationDeadline(5s);
}

// A call from a user connected to the peer, to a user connected here: the
// peer's forwarded request set it up.
class CallFromThePeer : public FederatedCall {
 protected:
  void SetUp() override {
    FederatedCall::SetUp();
    if (IsSkipped()) return;
    callerID = AddUser();
    callerSession = AddSession(callerID);
    callee = Connect(AddUser());
    calleePhone = Connect(callee.user, {}, {.userAgent = AndroidAppAgent});
    json::object call{
        {"session_id", callerSession}, {"receiver_id", callee.user},   {"type", "voice"},
        {"caller_name", "Carol"},      {"caller_photo", ""},           {"contact_id", "k"},
        {"from", peer->URL()},         {"socket_id", "remote-socket"}, {"isForwarded", true}};
    handling::HttpRequest req;
    req.Method = "POST";
    req.Path = "/videoChat_send_call";
    req.Headers = {{"Content-Type", "application/json"}};
    req.Body = support::Encode(call);
    handling::HttpResponse out;
    OnReceiveCall(services_, req, out);
    ASSERT_EQ(out.Body, R"({"result":"ok"})");
    Fresh(callee);
    Fresh(calleePhone);
  }
  std::string callerID, callerSession;
  Device callee, calleePhone;
};

TEST_F(CallFromThePeer, AcceptGoesBackToTheCallersServer) {
  auto reply = Reply(callee, AnswerFrame(callee, callerID, "accept"));
  EXPECT_EQ(S(reply["result"]), "ok");
  ASSERT_TRUE(peer->WaitForRequests(3));
  auto posted = byPath(peer->Requests());
  ASSERT_TRUE(posted.contains("/videoChat_notify_answer"));
  auto answer = posted["/videoChat_notify_answer"];
  EXPECT_EQ(S(answer["answer_status"]), "accept");
  EXPECT_EQ(S(answer["from_user_id"]), callee.user);
  EXPECT_EQ(S(answer["socket_id"]), "remote-socket");
  EXPECT_EQ(S(answer["session_id"]), callee.session);
  EXPECT_EQ(answer["isForwarded"], json::value(true));
  EXPECT_FALSE(answer.contains("error_no"));
  EXPECT_EQ(
      support::EncodeMap(posted["/videoChat_notify_answer_myself"]),
      fmt::format(
          R"({{"action":"videoChat_notify_answer_myself","answer_status":"another","isForwarded":true,)"
          R"("message":"","session_id":"{}","socket_id":"{}","type":"voice"}})",
          callee.session, callee.socketID()));
  EXPECT_EQ(
      support::EncodeMap(posted["/videoChat_update_state"]),
      fmt::format(
          R"({{"answer_status":"accept","caller_user_id":"{}","from":"http://127.0.0.1:3000",)"
          R"("isForwarded":true,"session_id":"{}"}})",
          callerID, callee.session));
  EXPECT_EQ(CallOf(callerID).CallState, "calling");
  EXPECT_EQ(CallOf(callee.user).SocketID, callee.socketID());
  // The callee's phone hears here that the call was taken.
  EXPECT_EQ(S(Fresh(calleePhone).at(0)["answer_status"]), "another");
}

TEST_F(CallFromThePeer, RefusalGoesBackAndDeletesTheCopies) {
  Reply(callee, AnswerFrame(callee, callerID, "decline"));
  ASSERT_TRUE(peer->WaitForRequests(3));
  auto posted = byPath(peer->Requests());
  EXPECT_EQ(S(posted["/videoChat_notify_answer"]["answer_status"]), "decline");
  EXPECT_EQ(S(posted["/videoChat_notify_answer_myself"]["answer_status"]), "cancel");
  EXPECT_EQ(
      support::EncodeMap(posted["/videoChat_delete_state"]),
      fmt::format(
          R"({{"answer_status":"decline","caller_user_id":"{}","isForwarded":true,"session_id":"{}"}})",
          callerID, callee.session));
  EXPECT_FALSE(Registered(callerID));
  EXPECT_EQ(CallOf(callee.user).TargetUserID, "");
}

TEST_F(CallFromThePeer, RelayGoesToTheCallersServer) {
  Reply(callee, AnswerFrame(callee, callerID, "accept"));
  ASSERT_TRUE(peer->WaitForRequests(3));
  json::object sdp{{"action", "webrtc_send_sdp_answer"},
                   {"session_id", callee.session},
                   {"answer_user_id", callerID},
                   {"sdp", "v=0 answer"},
                   {"_msgID", "m1"}};
  EXPECT_EQ(support::EncodeMap(Reply(callee, sdp)), R"({"_msgID":"m1","result":"ok"})");
  json::object candidate{{"action", "webrtc_send_candidate"},
                         {"session_id", callee.session},
                         {"notify_user_id", callerID},
                         {"candidate", "cand"}};
  EXPECT_EQ(S(Reply(callee, candidate)["result"]), "ok");
  ASSERT_TRUE(peer->WaitForRequests(5));
  auto posted = byPath(peer->Requests());
  sdp["isForwarded"] = true;
  candidate["isForwarded"] = true;
  EXPECT_EQ(support::EncodeMap(posted["/webrtc_send_sdp_answer"]), support::EncodeMap(sdp));
  EXPECT_EQ(support::EncodeMap(posted["/webrtc_notify_candidate"]), support::EncodeMap(candidate));
}

TEST_F(CallFromThePeer, AnsweringSocketClosingEndsTheCallEverywhere) {
  Reply(callee, AnswerFrame(callee, callerID, "accept"));
  ASSERT_TRUE(peer->WaitForRequests(3));
  Close(callee);
  ASSERT_TRUE(peer->WaitForRequests(5));
  auto posted = byPath(peer->Requests());
  EXPECT_EQ(
      support::EncodeMap(posted["/videoChat_notify_hungup"]),
      fmt::format(R"({{"SessionID":"{}","hungup_user_id":"{}","isForwarded":true,"user_id":"{}"}})",
                  callee.session, callerID, callee.user));
  EXPECT_EQ(support::EncodeMap(posted["/videoChat_notify_answer_myself_disconnect"]),
            fmt::format(
                R"({{"answer_status":"cancel","from_user_id":"{}","isForwarded":true,"message":"",)"
                R"("socket_id":"{}","user_id":"{}"}})",
                callerID, callee.socketID(), callee.user));
  EXPECT_FALSE(Registered(callerID));
  EXPECT_EQ(CallOf(callee.user).TargetUserID, "");
}

TEST_F(CallFromThePeer, RingingSocketClosingDeclinesAtTheCallersServer) {
  Close(calleePhone);
  ASSERT_TRUE(peer->WaitForRequests(4));
  auto posted = byPath(peer->Requests());
  auto answer = posted["/videoChat_notify_answer"];
  EXPECT_EQ(S(answer["answer_status"]), "decline");
  EXPECT_EQ(S(answer["error_no"]), "rs_error_not_response");
  EXPECT_EQ(S(answer["socket_id"]), "remote-socket");
  EXPECT_EQ(S(posted["/videoChat_delete_state"]["answer_status"]), "decline");
  EXPECT_TRUE(posted.contains("/videoChat_notify_answer_myself"));
  EXPECT_TRUE(posted.contains("/videoChat_notify_answer_myself_disconnect"));
  EXPECT_FALSE(Registered(callerID));
  EXPECT_EQ(CallOf(callee.user).TargetUserID, "");
}

TEST_F(CallFromThePeer, ScreenShownIsForwarded) {
  auto reply = Reply(callee, json::object{{"action", "videoChat_notify_incoming_screen_displayed"},
                                          {"session_id", callee.session},
                                          {"caller_user_id", callerID},
                                          {"is_displayed", "1"}});
  EXPECT_EQ(S(reply["result"]), "ok");
  ASSERT_TRUE(peer->WaitForRequests(1));
  EXPECT_EQ(peer->Requests()[0].target, "/videoChat_notify_incoming_screen_displayed");
  EXPECT_EQ(
      support::EncodeMap(bodyOf(peer->Requests()[0])),
      fmt::format(
          R"({{"caller_user_id":"{}","isForwarded":true,"is_displayed":true,"session_id":"{}"}})",
          callerID, callee.session));
}

}  // namespace
}  // namespace kestrova::calls::test
