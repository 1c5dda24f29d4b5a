/*
 * Exercises how a server passes a request on to its main server and its node connections, and when
 * it declines to. A test fills a Place, installs it as the configuration, starts fake HTTP
 * servers, then compares the returned replies and errors with what the fakes received. The code
 * under test reads the installed configuration instead of taking it as an argument, so Install
 * must come before the call and must be repeated after a Place is changed. Forwarding is on as
 * soon as either a main server URL or one node connection is configured; with neither, the server
 * is standalone.
 */
#include "federation/forwarding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "federation/federation_config.hpp"
#include "tasks/task_pool.hpp"
#include "testutil/fake_http_server.hpp"

namespace kestrova::federation {
namespace {

using test::Install;
using test::Place;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeHttpServer;
using testutil::FakeRequest;
using testutil::FakeResponse;

// Sample parameters whose JSON keys come from KT_RECORD, not from the member names: IsForwarded
// travels as "isForwarded". OmitEmpty is set for ApiKey alone, so an empty key leaves no
// "chatgpt_apikey" entry at all.
struct ReadParams {
  std::string SessionID;
  std::string ChatID;
  std::string ApiKey;
  bool IsForwarded = false;
  KT_RECORD(ReadParams, KT_FIELD(SessionID, "session_id"), KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(ApiKey, "chatgpt_apikey", support::OmitEmpty),
            KT_FIELD(IsForwarded, "isForwarded"))
};

class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override { outbound::SetFederationDeadline(std::chrono::seconds(5)); }
  // The installed configuration outlives the fixture object; without this reset the next test in
  // the process would start with the servers of this one.
  void TearDown() override { config::ResetForTest(); }

  static config::ConfigNodeConnections nodeOf(const FakeHttpServer& s) {
    return {s.Host(), "", s.Port()};
  }
  // A relay server whose main server is `main` and whose node connections
  // are `nodes`.
  static void installRelay(const FakeHttpServer& main,
                           const std::vector<config::ConfigNodeConnections>& nodes) {
    Place p;
    p.mainServerURL = "http://127.0.0.1/kestrova/";
    p.mainServerNode = config::ConfigMainServerNode{"", "", main.Port()};
    p.realtimeurl = "http://relay.example:3000";
    p.nodeConnections = nodes;
    Install(p);
  }
  // Yields a port that refuses connections: the fake server binds one, and is destroyed on return.
  // Call it after the test's other fakes are up, or one of them could be given the freed port.
  static int closedPort() {
    FakeHttpServer gone;
    return gone.Port();
  }
  // Returns a copy because the parsed value is a temporary that dies with this statement. A body
  // that is not a JSON object makes as_object() fail.
  static json::object bodyOf(const FakeRequest& r) {
    return support::Parse(r.body).value.as_object();
  }

  // The pools the forwards run on; their end waits for the forwards still
  // under way.
  tasks::Pools pools_;
};

// ---------------------------------------------------------------------------
// ToMapFromInterface

TEST(ToMapTest, RecordUsesItsJsonKeys) {
  auto [m, err] = ToMapFromInterface(ReadParams{"s1", "c1", "", true});
  ASSERT_FALSE(err);
  EXPECT_EQ(support::Encode(m), R"({"session_id":"s1","chat_id":"c1","isForwarded":true})");
}

// A JSON null converts to an empty object without error, so callers may pass "no parameters" that
// way. Any text, by contrast, is refused, and the error quotes the offending value.
TEST(ToMapTest, NullIsEmptyAndTextIsAnError) {
  auto [empty, nullErr] = ToMapFromInterface(json::value(nullptr));
  EXPECT_FALSE(nullErr);
  EXPECT_TRUE(empty.empty());
  auto [m, err] = ToMapFromInterface(json::value("abc"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "failed to convert to map: json:[\"abc\"] error:[json: cannot unmarshal string into Go "
            "value of type map[string]interface {}]");
}

TEST(MaskedPlusVTest, SecretKeysInAnyLetterCaseAreMaskedInDumps) {
  // The binding takes "ChatGPT_APIKey" for "chatgpt_apikey"; a dump of the
  // payload that carried it must not show it either.
  auto payload =
      support::Parse(
          R"({"ChatGPT_APIKey":"sk-1","x":{"ACCESS_TOKEN":"t-2","list":[{"Access_Token":"t-3"}]},)"
          R"("access_tokens":"keep"})")
          .value;
  // Keys match as a whole, so the plural access_tokens keeps its value, and masking reaches into
  // nested objects and lists. The dump orders keys by byte value, which puts access_tokens before
  // x although it was parsed last.
  EXPECT_EQ(MaskedPlusV(payload),
            "map[ChatGPT_APIKey:******** access_tokens:keep x:map[ACCESS_TOKEN:******** "
            "list:[map[Access_Token:********]]]]");
  support::FormValues form{{"Access_Token", {"t-4", "t-5"}}, {"a", {"b"}}};
  auto masked = outbound::MaskSecrets(form);
  // Each value of a masked field is replaced separately, so two values stay two and the dump still
  // shows how many there were.
  EXPECT_EQ(masked["Access_Token"], (std::vector<std::string>{"********", "********"}));
  EXPECT_EQ(masked["a"], std::vector<std::string>{"b"});
}

// ---------------------------------------------------------------------------
// NeedRequestToOther

struct MarkCase {
  // Becomes part of the generated test name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  const char* payload;  // JSON
  bool want;            // with network separation on
};

class NeedRequestTest : public ForwardingTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(NeedRequestTest, ReadsTheMark) {
  auto payload = support::Parse(GetParam().payload).value;
  // With no other server configured the answer is false for each payload, marked or not, so this
  // check needs no expected value of its own.
  Install(Place{});
  EXPECT_FALSE(NeedRequestToOther(payload)) << "standalone servers forward nothing";
  Place separated;
  separated.nodeConnections = {{"10.0.0.7", "", 3000}};
  Install(separated);
  EXPECT_EQ(NeedRequestToOther(payload), GetParam().want);
}

// The mark counts when it is the boolean true or a text such as "1", "T" or "TRUE"; the number 1
// and the text "yes" do not count, so those payloads are forwarded. A payload that is no object
// cannot carry a mark and is not forwarded.
INSTANTIATE_TEST_SUITE_P(
    Cases, NeedRequestTest,
    ::testing::Values(MarkCase{"BooleanTrue", R"({"isForwarded":true})", false},
                      MarkCase{"TextTrue", R"({"isForwarded":"true"})", false},
                      MarkCase{"TextOne", R"({"isForwarded":"1"})", false},
                      MarkCase{"TextT", R"({"isForwarded":"T"})", false},
                      MarkCase{"TextTRUE", R"({"isForwarded":"TRUE"})", false},
                      MarkCase{"BooleanFalse", R"({"isForwarded":false})", true},
                      MarkCase{"TextYes", R"({"isForwarded":"yes"})", true},
                      MarkCase{"NumberOne", R"({"isForwarded":1})", true},
                      MarkCase{"Null", R"({"isForwarded":null})", true},
                      MarkCase{"Absent", R"({"action":"get_connect"})", true},
                      MarkCase{"KeyCaseMatters", R"({"IsForwarded":true})", true},
                      MarkCase{"NotAnObject", R"("text")", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ForwardingTest, NeedRequestToOtherReadsRecords) {
  Place p;
  p.mainServerURL = "https://main.example/";
  Install(p);
  // The main server URL alone is enough to switch forwarding on. The record is judged by its
  // encoded key, so the same rule serves structs and raw JSON.
  EXPECT_TRUE(NeedRequestToOther(ReadParams{"s", "c", "", false}));
  EXPECT_FALSE(NeedRequestToOther(ReadParams{"s", "c", "", true}));
}

// ---------------------------------------------------------------------------
// NeedSendPushNotification

TEST_F(ForwardingTest, PushIsSentByExactlyTheMarkedServer) {
  Install(Place{});
  EXPECT_TRUE(NeedSendPushNotification());
  Place p;
  p.nodeConnections = {{"10.0.0.7", "", 3000}};
  Install(p);
  EXPECT_FALSE(NeedSendPushNotification());
  // The setting is compared exactly: "ON" leaves pushes off, and only the lower-case "on" below
  // turns them on once other servers are configured.
  p.pushNotification = "ON";
  Install(p);
  EXPECT_FALSE(NeedSendPushNotification());
  p.pushNotification = "on";
  Install(p);
  EXPECT_TRUE(NeedSendPushNotification());
}

// ---------------------------------------------------------------------------
// RequestToOthers

TEST_F(ForwardingTest, StandaloneServerPostsNothing) {
  Install(Place{});
  auto [replies, errors] = RequestToOthers(pools_, "read_message", json::object{{"a", 1}});
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(errors.empty());
  // Nothing to contact is not a failure: both the reply and the error are empty. A caller that
  // checks only the error must still test has_value() before reading the reply.
  auto [reply, err] = RequestToMainServer("read_message", json::object{});
  EXPECT_FALSE(reply.has_value());
  EXPECT_FALSE(err);
}

TEST_F(ForwardingTest, RelayPostsMainServerFirstThenEveryNodeOnce) {
  // Atomic because the two node handlers may run at the same time on server threads while the test
  // reads the results.
  std::atomic<bool> mainDone{false};
  std::atomic<int> nodesBeforeMain{0};
  FakeHttpServer main([&](const FakeRequest&) {
    mainDone = true;
    return FakeResponse{200, "application/json", R"({"result":"ok","from":"main"})"};
  });
  auto nodeHandler = [&](const FakeRequest&) {
    // Counts a node post that arrives before the main server's handler has run. A single one would
    // show that the nodes were not held back until the main server was asked.
    if (!mainDone) ++nodesBeforeMain;
    return FakeResponse{200, "application/json", R"({"result":"ok","from":"node"})"};
  };
  FakeHttpServer node1(nodeHandler), node2(nodeHandler);
  installRelay(main, {nodeOf(node1), nodeOf(node2)});

  auto [replies, errors] =
      RequestToOthers(pools_, "read_message", ReadParams{"s1", "c1", "", false});
  EXPECT_TRUE(errors.empty());
  // One reply from the main server plus one from each of the two nodes. Only the first position is
  // fixed; the order among the nodes is left unchecked.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].at("from").as_string(), "main");
  EXPECT_EQ(nodesBeforeMain.load(), 0);
  for (auto* s : {&main, &node1, &node2}) {
    auto reqs = s->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/read_message");
    auto body = bodyOf(reqs[0]);
    // The mark is forced to true whatever the caller sent. A receiver that asks NeedRequestToOther
    // then gets false, which keeps servers that list each other from forwarding the same request
    // in circles.
    EXPECT_EQ(body.at("isForwarded"), json::value(true)) << "the caller's false is replaced";
    EXPECT_EQ(body.at("chat_id").as_string(), "c1");
  }
}

TEST_F(ForwardingTest, OneNodeDownStillReachesTheOthers) {
  FakeHttpServer node1, node3;
  int down = closedPort();
  Place p;
  p.nodeConnections = {nodeOf(node1), {"127.0.0.1", "", down}, nodeOf(node3)};
  Install(p);

  auto [replies, errors] =
      RequestToNodeConnections(pools_, "change_chat", ReadParams{"s", "c", "sk-secret", false});
  // The unreachable node appears in both lists: it adds an error and also a made-up "ng" reply, so
  // replies still number one per node (3) while errors number only 1.
  ASSERT_EQ(replies.size(), 3u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(node1.Requests().size(), 1u);
  EXPECT_EQ(node3.Requests().size(), 1u);
  int ng = 0;
  for (const auto& r : replies) {
    if (r.at("result").as_string() != "ng") continue;
    ++ng;
    EXPECT_EQ(r.at("address").as_string(), fmt::format("127.0.0.1:{}", down));
    EXPECT_EQ(r.at("message").as_string(),
              "http request to node_connections failed, please review the default.json and other "
              "settings");
  }
  EXPECT_EQ(ng, 1);
  EXPECT_THAT(errors[0].Error(),
              ::testing::StartsWith("POST request failed: message:[http request to "
                                    "node_connections failed, please review the "
                                    "default.json and other settings] params:[map["));
  // The key is masked only in the error text. The last check shows that the node itself receives
  // the real value, so masking must work on a copy and not on the outgoing body.
  EXPECT_THAT(errors[0].Error(), HasSubstr("chatgpt_apikey:********"));
  EXPECT_THAT(errors[0].Error(), Not(HasSubstr("sk-secret")));
  EXPECT_EQ(bodyOf(node1.Requests()[0]).at("chatgpt_apikey").as_string(), "sk-secret");
}

TEST_F(ForwardingTest, MainServerFailureIsTracedAndNodesStillPosted) {
  FakeHttpServer node;
  int down = closedPort();
  Place p;
  p.mainServerURL = "http://127.0.0.1/";
  p.mainServerNode = config::ConfigMainServerNode{"", "", down};
  p.nodeConnections = {nodeOf(node)};
  Install(p);
  auto [replies, errors] = RequestToOthers(pools_, "invite_chat", json::object{{"chat_id", "c"}});
  ASSERT_EQ(errors.size(), 1u);
  // The error has two layers split by a newline: the outer one names the path and the caller's
  // parameters, still without isForwarded, and the inner one tells what went wrong with the post.
  EXPECT_THAT(errors[0].Error(),
              ::testing::StartsWith("request to the main server failed: path:[invite_chat] "
                                    "params:[map[chat_id:c]]\nPOST request failed: message:[http "
                                    "request to the main server has failed"));
  ASSERT_EQ(replies.size(), 2u);
  // The failed main server keeps its place at the front with an "ng" reply, and the node's answer
  // follows it. A main server that is down therefore does not shift the positions.
  EXPECT_EQ(replies[0].at("result").as_string(), "ng");
  EXPECT_EQ(replies[1].at("result").as_string(), "ok");
  EXPECT_EQ(node.Requests().size(), 1u);
}

TEST_F(ForwardingTest, NodeAnsweringNgCountsAsFailure) {
  FakeHttpServer node([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"result":"ng"})"};
  });
  Place p;
  p.nodeConnections = {nodeOf(node)};
  Install(p);
  auto [replies, errors] = RequestToNodeConnections(pools_, "x", json::object{});
  // HTTP status 200 is not enough for success; the body's result decides too. The node's own
  // answer is kept under "error" in the reply handed back.
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("error").as_object().at("result").as_string(), "ng");
}

TEST_F(ForwardingTest, ParamsThatAreNoObjectAreNotSent) {
  FakeHttpServer node;
  Place p;
  p.nodeConnections = {nodeOf(node)};
  Install(p);
  auto [replies, errors] = RequestToNodeConnections(pools_, "x", json::value("just text"));
  // Conversion happens before any post, so there is one error for the whole call and no reply per
  // node.
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(
      errors[0].Error(),
      ::testing::StartsWith("failed to convert request parameters to map: params:[just text]\n"));
  EXPECT_EQ(node.Requests().size(), 0u);
}

TEST_F(ForwardingTest, AsyncRequestReturnsAtOnceAndPostsLater) {
  // The test holds this lock while the node's handler waits for it. If AsyncRequestToOthers waited
  // for the answer, it could not get one before the lock is released further down. The mutex is
  // declared before the server so that it outlives the handler.
  std::mutex gate;
  std::unique_lock held(gate);
  FakeHttpServer node([&](const FakeRequest&) {
    std::lock_guard wait(gate);  // answers only once the caller went on
    return FakeResponse{};
  });
  Place p;
  p.nodeConnections = {nodeOf(node)};
  Install(p);
  json::object params{{"message_id", "m1"}};
  AsyncRequestToOthers(pools_, "read_message", params);
  params["message_id"] = "changed";  // the forward has its own copy
  // The fake counts a request before its handler answers, so this returns while the handler is
  // still blocked. Unlocking first would let the node answer early and prove nothing about the
  // call's return.
  ASSERT_TRUE(node.WaitForRequests(1));
  held.unlock();
  EXPECT_EQ(bodyOf(node.Requests()[0]).at("message_id").as_string(), "m1");
}

// ---------------------------------------------------------------------------
// Request to one server

// Relay servers decide without the database; the main server's extra rule
// (the base URL's host) is covered with the database in
// forwarding_pgtest.cpp.
Place relayPlace() {
  Place p;
  p.mainServerURL = "https://main.example/";
  p.realtimeurl = "https://relay.example:3443";
  return p;
}

TEST_F(ForwardingTest, RequestToUnlistedServerSendsNothing) {
  FakeHttpServer stranger;
  Install(relayPlace());
  auto [reply, err] = Request(stranger.URL(), "webrtc_send_sdp", json::object{{"sdp", "x"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            fmt::format("the URL is not permitted to be accessed: url:[{}]", stranger.URL()));
  // A refusal fills both results: the error for the log and an "ng"-style reply for the caller.
  // The address in it is the host and port taken from the refused URL.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->at("message").as_string(), "the URL is not permitted to be accessed");
  EXPECT_EQ(reply->at("address").as_string(), fmt::format("127.0.0.1:{}", stranger.Port()));
  EXPECT_EQ(stranger.Requests().size(), 0u);
}

TEST_F(ForwardingTest, RequestToInvalidURL) {
  Install(relayPlace());
  auto [reply, err] = Request("nowhere", "webrtc_send_sdp", json::object{});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(),
              ::testing::StartsWith(
                  "failed to extract necessary information from the URL of the request "
                  "destination: url:[nowhere] path:[webrtc_send_sdp] message:[URL is invalid]"));
  ASSERT_TRUE(reply.has_value());
  // Unlike the refusal of an unlisted server, this reply has no address, since no host or port
  // could be read from the text.
  EXPECT_EQ(support::EncodeMap(*reply), R"({"message":"URL is invalid","result":"ng"})");
}

TEST_F(ForwardingTest, RequestToNodeConnectionAndToItself) {
  FakeHttpServer node;
  Place p = relayPlace();
  p.allowBatchHost = {"127.0.0.1"};
  p.ssl = "";
  p.nodeConnections = {nodeOf(node)};
  Install(p);
  auto [reply, err] =
      Request(node.URL(), "videoChat_notify_answer", json::object{{"isForwarded", false}});
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(node.Requests().size(), 1u);
  EXPECT_EQ(node.Requests()[0].target, "/videoChat_notify_answer");
  EXPECT_EQ(bodyOf(node.Requests()[0]).at("isForwarded"), json::value(true));

  // This server itself (its own port, by an allowBatchHost address).
  FakeHttpServer self;
  // With the port set to the fake's and the node list emptied, the only rule left to permit this
  // URL is the one for the server's own address.
  p.port = self.Port();
  p.nodeConnections = {};
  Install(p);
  auto [selfReply, selfErr] = Request(self.URL(), "videoChat_notify_answer", json::object{});
  ASSERT_FALSE(selfErr) << selfErr.Error();
  EXPECT_EQ(self.Requests().size(), 1u);
}

TEST_F(ForwardingTest, RequestFailureIsTraced) {
  int down = closedPort();
  Place p = relayPlace();
  // The target is listed so that the request passes the permission check and fails at the
  // connection instead.
  p.nodeConnections = {{"127.0.0.1", "", down}};
  Install(p);
  auto [reply, err] =
      Request(fmt::format("http://127.0.0.1:{}", down), "webrtc_notify_candidate", json::object{});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::StartsWith(
                               "http request to the specified URL has failed, please check your "
                               "default.json and other settings\nHTTP request failed"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->at("result").as_string(), "ng");
  // Nothing came back from the server, so "error" is an empty object; when a node does answer
  // "ng", the same key holds its answer.
  EXPECT_TRUE(reply->at("error").as_object().empty());
}

}  // namespace
}  // namespace kestrova::federation
