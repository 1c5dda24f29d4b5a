// A node connection that accepts and never answers, against the real
// server: waiting on it must not hold up authentication or local presence,
// and once it has timed out it is left alone for a back-off period, after
// which one probe finds out whether it answers again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "integration/frontend_fixture.hpp"
#include "testutil/fake_http_server.hpp"
#include "testutil/server.hpp"
#include "testutil/silent_listener.hpp"

namespace kestrova::testutil {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

json::object nodeAt(int port) {
  return json::object{{"url", "127.0.0.1"}, {"ssl", "off"}, {"port", port}};
}

// The value of the first sample whose text starts with series, or -1.
double sample(const std::string& scrape, const std::string& series) {
  auto at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + series.size() + 2));
}

class PeerStallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KT_REQUIRE_TEST_PG();
    db_ = std::make_unique<FrontendDb>(*TestPgFromEnv());
  }

  // A server whose one node connection is the given port.
  std::unique_ptr<TestServer> start(int peerPort, json::object limits = {}) {
    ServerOptions options;
    options.node = json::object{{"allowBatchHost", json::array{"127.0.0.1"}}};
    if (!limits.empty()) options.node["limits"] = std::move(limits);
    options.external = json::object{{"node_connections", json::array{nodeAt(peerPort)}}};
    auto server = std::make_unique<TestServer>(db_->Params(), options);
    EXPECT_TRUE(server->Ready()) << server->Stderr() << server->Log("error");
    return server;
  }

  std::string scrape(const TestServer& server) {
    auto reply = HttpRequest(server.Port(), "GET", "/metrics");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return "\n" + reply.body;
  }

  std::unique_ptr<FrontendDb> db_;
};

// More presence questions than the server has workers for its handlers,
// each waiting on the hung peer: a socket that authenticates meanwhile is
// answered before any of them, and each of them is still answered once.
TEST_F(PeerStallTest, HungPeerHoldsUpNeitherAuthenticationNorPresence) {
  SilentListener peer;
  auto server = start(peer.Port());
  auto asker = db_->AddUser();
  auto askerSession = db_->AddSession(asker);
  auto online = db_->AddUser();
  auto onlineSocket = ConnectAs(server->Port(), db_->AddSession(online));

  constexpr int askerCount = 150;  // the handlers' pool has 64 workers
  std::vector<std::unique_ptr<WsClient>> askers;
  for (int i = 0; i < askerCount; ++i) askers.push_back(ConnectAs(server->Port(), askerSession));
  for (int i = 0; i < askerCount; ++i) {
    ASSERT_TRUE(askers[i]->SendJson(json::object{{"action", "get_connect"},
                                                 {"session_id", askerSession},
                                                 {"user_id", json::array{online}},
                                                 {"_msgID", i}}));
  }
  // Some of them are waiting on the peer now.
  ASSERT_TRUE(peer.WaitAccepted(8, std::chrono::seconds(30)));

  auto late = db_->AddUser();
  WsClient latecomer;
  ASSERT_TRUE(latecomer.Connect(server->Port())) << latecomer.Error();
  auto reply =
      latecomer.Call(json::object{{"action", "connect_s"}, {"session_id", db_->AddSession(late)}},
                     std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  EXPECT_EQ(S((*reply)["result"]), "ok");
  // Each question waits out the peer's 5-second deadline at least, so none
  // may have been answered yet.
  int answeredBefore = 0;
  for (auto& a : askers) {
    if (a->ReadJson(std::chrono::milliseconds(1))) ++answeredBefore;
  }
  EXPECT_EQ(answeredBefore, 0) << "connect_s waited behind the questions to the hung peer";

  // Every question gets its one reply, with its own "_msgID" and the local
  // state, once the peer has failed.
  for (int i = 0; i < askerCount; ++i) {
    auto got = askers[i]->ReadJson(std::chrono::seconds(60));
    if (answeredBefore == 0) {
      ASSERT_TRUE(got) << "question " << i;
    } else if (!got) {
      continue;
    }
    EXPECT_EQ(S((*got)["result"]), "ok");
    EXPECT_EQ((*got)["_msgID"], json::value(i));
    auto* states = (*got)["connect_state"].if_object();
    ASSERT_TRUE(states) << support::Encode(*got);
    EXPECT_EQ(S((*states)[online]), "online");
    EXPECT_FALSE(askers[i]->ReadJson(std::chrono::milliseconds(1)));
  }
}

// After the first time-out the peer is not asked again for the back-off
// period: a further question is answered at once with the local states,
// the refusal is counted, and one line says until when.
TEST_F(PeerStallTest, PeerThatTimedOutIsLeftAloneForTheBackoff) {
  SilentListener peer;
  // A long period, so that the second question surely falls within it.
  auto server = start(peer.Port(), json::object{{"peer_backoff", 120}, {"peer_backoff_max", 600}});
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto socket = ConnectAs(server->Port(), session);
  json::object ask{
      {"action", "get_connect"}, {"session_id", session}, {"user_id", json::array{user}}};

  // A frame sent behind the waiting question is handled after it, as on
  // any socket: the question's reply comes first.
  json::object firstAsk = ask;
  firstAsk["_msgID"] = 1;
  ASSERT_TRUE(socket->SendJson(firstAsk));
  ASSERT_TRUE(socket->SendJson(json::object{{"action", "request_modify_connect_auto"},
                                            {"session_id", session},
                                            {"connect_state", "online"},
                                            {"_msgID", 2}}));
  auto first = socket->ReadJson(std::chrono::seconds(60));
  ASSERT_TRUE(first);
  EXPECT_EQ(S((*first)["result"]), "ok");
  EXPECT_EQ((*first)["_msgID"], json::value(1));
  auto second = socket->ReadJson(std::chrono::seconds(60));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["_msgID"], json::value(2));
  EXPECT_EQ(peer.Accepted(), 1u);
  ASSERT_TRUE(server->WaitForLog(
      "error", "the server did not answer in time, posts to it fail at once until ["));
  EXPECT_THAT(server->Log("error"),
              HasSubstr(fmt::format("address:[127.0.0.1:{}] backoff:[120s]", peer.Port())));

  for (int i = 0; i < 3; ++i) {
    auto started = Clock::now();
    auto again = socket->Call(ask, std::chrono::seconds(60));
    auto took = Clock::now() - started;
    ASSERT_TRUE(again);
    EXPECT_EQ(S((*again)["result"]), "ok");
    auto* states = (*again)["connect_state"].if_object();
    ASSERT_TRUE(states) << support::Encode(*again);
    EXPECT_EQ(S((*states)[user]), "online");
    // Far below the peer's 5-second deadline.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }
  EXPECT_EQ(peer.Accepted(), 1u) << "the peer was asked again during its back-off";

  auto metrics = scrape(*server);
  EXPECT_EQ(sample(metrics, R"(kestrova_federation_posts_total{target="node",outcome="down"})"), 3);
  EXPECT_EQ(sample(metrics, R"(kestrova_federation_posts_total{target="node",outcome="error"})"),
            1);
  EXPECT_EQ(
      sample(metrics, fmt::format(R"(kestrova_federation_peer_down{{address="127.0.0.1:{}"}})",
                                  peer.Port())),
      1);
  // One line for the spell and one for the post that timed out; none per
  // refused post.
  auto errors = server->Log("error");
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("fail at once until"), 1u);
  EXPECT_EQ(count("HTTP Request Error message: ["), 1u) << errors;
}

// A probe that times out doubles the period; once the peer answers again,
// the next probe brings it back and its states are merged again.
TEST_F(PeerStallTest, ProbeDoublesTheBackoffOrBringsThePeerBack) {
  std::atomic<bool> hang{true};
  FakeHttpServer peer([&](const FakeRequest&) {
    FakeResponse r;
    if (hang) {
      r.hang = true;
    } else {
      r.body = R"({"result":"ok","connect_state":{"elsewhere":"online"}})";
    }
    return r;
  });
  auto server = start(peer.Port(), json::object{{"peer_backoff", 1}, {"peer_backoff_max", 60}});
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto socket = ConnectAs(server->Port(), session);
  json::object ask{
      {"action", "get_connect"}, {"session_id", session}, {"user_id", json::array{"elsewhere"}}};
  auto remoteState = [&]() -> std::string {
    auto reply = socket->Call(ask, std::chrono::seconds(60));
    if (!reply) return "no reply";
    auto* states = (*reply)["connect_state"].if_object();
    return states ? S((*states)["elsewhere"]) : support::Encode(*reply);
  };

  EXPECT_EQ(remoteState(), "offline");  // the first time-out
  ASSERT_TRUE(server->WaitForLog("error", "backoff:[1s]"));
  ASSERT_EQ(peer.Requests().size(), 1u);
  // Questions, each refused at once, until one goes out as the probe and
  // hangs.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  bool probing = false;
  while (!probing && Clock::now() < deadline) {
    ASSERT_TRUE(socket->SendJson(ask));
    auto quick = socket->ReadJson(std::chrono::milliseconds(500));
    probing = !quick && peer.WaitForRequests(2, std::chrono::milliseconds(500));
    if (!probing) {
      ASSERT_TRUE(quick || socket->ReadJson(std::chrono::seconds(60)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(probing);
  // One probe at a time: meanwhile another socket's question is refused at
  // once, and nothing more reaches the peer.
  auto other = ConnectAs(server->Port(), session);
  auto started = Clock::now();
  auto refused = other->Call(ask, std::chrono::seconds(60));
  ASSERT_TRUE(refused);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(peer.Requests().size(), 2u);
  // The probe times out in its turn and doubles the period.
  auto probed = socket->ReadJson(std::chrono::seconds(60));
  ASSERT_TRUE(probed);
  EXPECT_EQ(S((*probed)["result"]), "ok");
  ASSERT_TRUE(server->WaitForLog("error", "the server still does not answer"));
  EXPECT_THAT(
      server->Log("error"),
      HasSubstr(fmt::format("the server still does not answer, posts to it fail at once until")));
  EXPECT_THAT(server->Log("error"),
              HasSubstr(fmt::format("address:[127.0.0.1:{}] backoff:[2s]", peer.Port())));

  hang = false;
  std::string state;
  deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && (state = remoteState()) != "online") {
    EXPECT_EQ(state, "offline");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state, "online");
  EXPECT_TRUE(server->WaitForLog(
      "info", fmt::format("the server answers again: address:[127.0.0.1:{}]", peer.Port())));
  EXPECT_EQ(remoteState(), "online");
  EXPECT_EQ(sample(scrape(*server),
                   fmt::format(R"(kestrova_federation_peer_down{{address="127.0.0.1:{}"}})",
                               peer.Port())),
            0);
}

}  // namespace
}  // namespace kestrova::testutil
