// Events answered "ok" while the database is down: the real server on a
// cluster of the test's own, stopped and started again under it, and a
// member's real WebSocket counting what arrives. Within db_outage_retry
// every event is delivered once, in the order it was accepted, events
// accepted after the outage included; past it the waiting events are
// dropped, logged and counted, and never delivered late.
#include "integration/frontend_fixture.hpp"
#include "metrics/scrape.hpp"
#include "testutil/own_cluster.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::testutil {
namespace {

using namespace std::chrono_literals;
using testscrape::ParseScrape;

double metric(int port, const std::string& name, const testscrape::LabelMap& labels = {}) {
  auto reply = HttpRequest(port, "GET", "/metrics");
  if (reply.status != 200) return -1;
  return ParseScrape(reply.body).Sum(name, labels);
}

// A chat of a sender and a receiver whose browser socket hears the
// "notify_add_message" frames; each event carries its number in its chat
// name ("Room7"), which the frame echoes.
class OutageTest : public ::testing::Test {
 protected:
  void start(int retrySeconds, int taskQueue = 0) {
    ASSERT_TRUE(cluster_.Ok());
    db_ = std::make_unique<FrontendDb>(cluster_.Params());
    sender_ = db_->AddUser();
    senderSession_ = db_->AddSession(sender_);
    receiver_ = db_->AddUser();
    std::string receiverSession = db_->AddSession(receiver_);
    chat_ = UniqueName("chat");
    db_->Db().Exec(fmt::format("INSERT INTO TM_CHAT (id, chat_type, name_) VALUES ({0}, 'g', 'Room'); "
                               "INSERT INTO TM_CHAT_MEMBER (id, sid_assign, notice_by_real) VALUES ({0}, {1}, 'o'), "
                               "({0}, {2}, 'o')",
                               SqlQuote(chat_), SqlQuote(sender_), SqlQuote(receiver_)));
    ServerOptions options;
    options.node["allowBatchHost"] = json::array{"127.0.0.1"};
    options.node["limits"] = json::object{{"db_outage_retry", retrySeconds}};
    if (taskQueue > 0) options.node["limits"].as_object()["task_queue"] = taskQueue;
    server_ = std::make_unique<TestServer>(db_->Params(), options);
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
    receiverSocket_ = ConnectAs(server_->Port(), receiverSession);
    ASSERT_TRUE(receiverSocket_);
  }

  void post(int number) {
    auto reply = postEvent(number);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.body, R"({"result":"ok"})");
  }

  HttpReply postEvent(int number) {
    return HttpRequest(server_->Port(), "POST", "/request_add_message",
                             support::Encode(json::object{{"session_id", senderSession_},
                                                          {"chat_id", chat_},
                                                          {"chat_name", fmt::format("Room{}", number)},
                                                          {"chat_type", "group"},
                                                          {"data_type", "message"},
                                                          {"new_notice", "message"},
                                                          {"user_name", "Sam"},
                                                          {"message", fmt::format("m{}", number)}}),
                       "application/json");
  }

  // The numbers of the new-message frames, in arrival order, up to and
  // including the one numbered last.
  std::vector<int> receiveUntil(int last) {
    std::vector<int> numbers;
    while (auto frame = receiverSocket_->ReadJson(60s)) {
      if (S((*frame)["action"]) != "notify_add_message") continue;
      numbers.push_back(std::stoi(S((*frame)["chat_name"]).substr(4)));
      if (numbers.back() == last) break;
    }
    return numbers;
  }

  // The numbers of the next count new-message frames.
  std::vector<int> receiveCount(std::size_t count) {
    std::vector<int> numbers;
    while (numbers.size() < count) {
      auto frame = receiverSocket_->ReadJson(60s);
      if (!frame) break;
      if (S((*frame)["action"]) != "notify_add_message") continue;
      numbers.push_back(std::stoi(S((*frame)["chat_name"]).substr(4)));
    }
    return numbers;
  }
  static std::vector<int> sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  OwnCluster cluster_;
  std::unique_ptr<FrontendDb> db_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<WsClient> receiverSocket_;
  std::string sender_, senderSession_, receiver_, chat_;
};

TEST_F(OutageTest, EventsOfAShortOutageAreDeliveredOnceInTheOrderAccepted) {
  start(60);
  int port = server_->Port();
  int next = 0;
  for (; next < 5; ++next) post(next);
  // Events run side by side when the database answers: any order.
  ASSERT_EQ(sorted(receiveCount(5)), (std::vector<int>{0, 1, 2, 3, 4}));

  ASSERT_TRUE(cluster_.Stop());
  // Posted while the database is down, with time between them so that
  // each finds it unreachable on its own.
  for (; next < 25; ++next) {
    post(next);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(Eventually([&] { return metric(port, "kestrova_events_waiting_for_db") == 20; }, 60s))
      << metric(port, "kestrova_events_waiting_for_db");
  EXPECT_GE(metric(port, "kestrova_events_retried_total"), 1);
  ASSERT_TRUE(cluster_.Resume());
  // Accepted while the queue drains or after: they come after the others.
  for (; next < 35; ++next) post(next);

  // Those that waited in the order they were accepted; those accepted
  // after the queue had drained in any order, but after them.
  auto received = receiveCount(30);
  std::vector<int> waited, expectedWaited, after, expectedAfter;
  for (int i = 5; i < 25; ++i) expectedWaited.push_back(i);
  for (int i = 25; i < 35; ++i) expectedAfter.push_back(i);
  for (std::size_t i = 0; i < received.size(); ++i) (i < 20 ? waited : after).push_back(received[i]);
  EXPECT_EQ(waited, expectedWaited);
  EXPECT_EQ(sorted(after), expectedAfter);
  // Nothing was dropped, and nothing comes twice: a marker posted last is
  // the next frame.
  post(35);
  EXPECT_EQ(receiveUntil(35), std::vector<int>{35});
  EXPECT_EQ(metric(port, "kestrova_events_dropped_total"), 0);
  EXPECT_TRUE(Eventually([&] { return metric(port, "kestrova_events_waiting_for_db") == 0; }, 60s));
  EXPECT_TRUE(server_->WaitForLog("error", "the database cannot be reached: accepted events wait for it"));
  EXPECT_TRUE(server_->WaitForLog("info", "the database answers again: events delivered after waiting:["));
  // The events that waited are not logged as failed look-ups.
  EXPECT_EQ(server_->Log("error").find("failed to fetch session information"), std::string::npos)
      << server_->Log("error");
}

TEST_F(OutageTest, EventsWaitingPastTheLimitAreDroppedLoggedAndCounted) {
  start(2);
  int port = server_->Port();
  post(0);
  ASSERT_EQ(receiveUntil(0), std::vector<int>{0});

  ASSERT_TRUE(cluster_.Stop());
  for (int i = 1; i <= 5; ++i) post(i);
  EXPECT_TRUE(Eventually([&] {
    return metric(port, "kestrova_events_dropped_total", {{"reason", "db_outage"}}) == 5;
  }, 60s)) << metric(port, "kestrova_events_dropped_total", {{"reason", "db_outage"}}) << server_->Log("error")
       << server_->Log("info");
  EXPECT_TRUE(server_->WaitForLog("error", "events dropped: the database could not be reached in time: count:["));
  EXPECT_EQ(metric(port, "kestrova_events_waiting_for_db"), 0);

  ASSERT_TRUE(cluster_.Resume());
  // The dropped events never arrive late: the next frame is the marker.
  post(6);
  EXPECT_EQ(receiveUntil(6), std::vector<int>{6});
  EXPECT_EQ(metric(port, "kestrova_events_dropped_total", {{"reason", "queue_full"}}), 0);
}

TEST_F(OutageTest, PastTheQueueBoundArrivingEventsAreRefusedAndCounted) {
  start(60, 4);
  int port = server_->Port();
  post(0);
  ASSERT_EQ(receiveUntil(0), std::vector<int>{0});

  ASSERT_TRUE(cluster_.Stop());
  std::vector<int> accepted;
  int refused = 0;
  for (int i = 1; i <= 10; ++i) {
    auto reply = postEvent(i);
    if (reply.status == 200) {
      EXPECT_EQ(reply.body, R"({"result":"ok"})");
      accepted.push_back(i);
    } else {
      // Not accepted: the sender hears so and may send it again.
      EXPECT_EQ(reply.status, 503) << reply.body;
      EXPECT_NE(reply.body.find(R"("result":"ng")"), std::string::npos) << reply.body;
      ++refused;
    }
    // Each finds the database unreachable before the next arrives.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(accepted, (std::vector<int>{1, 2, 3, 4})) << server_->Log("error") << server_->Log("info");
  EXPECT_EQ(metric(port, "kestrova_events_waiting_for_db"), 4);
  EXPECT_EQ(metric(port, "kestrova_events_dropped_total", {{"reason", "queue_full"}}), refused);
  EXPECT_TRUE(server_->WaitForLog("error", "events refused or dropped while the database cannot be reached: count:["));

  ASSERT_TRUE(cluster_.Resume());
  EXPECT_EQ(receiveCount(4), (std::vector<int>{1, 2, 3, 4}));
  post(11);
  EXPECT_EQ(receiveUntil(11), std::vector<int>{11});
}

}  // namespace
}  // namespace kestrova::testutil
