// The database side of /health on a clock of the test's own: probes run
// when the test lets them, so every step of a failure, a hang and a
// recovery is looked at exactly; and the answers for each state.
#include "operations/health.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace kestrova::operations {
namespace {

using namespace std::chrono_literals;
using Clock = DatabaseHealth::Clock;

class HealthProbes : public ::testing::Test {
 protected:
  HealthProbes()
      : health_(std::make_unique<DatabaseHealth>(
            [this]() -> KTError { return nextFails_ ? KTError::New("connection refused") : KTError{}; },
            DatabaseHealthOptions{}, [this](std::function<void()> probe) { pending_.push_back(std::move(probe)); },
            [this] { return now_; })) {}

  DatabaseHealth::Status at(Clock::duration since) {
    now_ = start_ + since;
    return health_->Check();
  }
  // Lets the oldest probe finish with the given outcome.
  void finishProbe(bool fails) {
    ASSERT_FALSE(pending_.empty());
    nextFails_ = fails;
    auto probe = std::move(pending_.front());
    pending_.pop_front();
    probe();
  }

  Clock::time_point start_ = Clock::time_point(1000h);
  Clock::time_point now_ = start_;
  bool nextFails_ = false;
  std::deque<std::function<void()>> pending_;
  std::unique_ptr<DatabaseHealth> health_;
};

TEST_F(HealthProbes, OneProbeAtATimeAndNoneMoreOftenThanASecond) {
  auto s = at(0s);
  EXPECT_TRUE(s.healthy);
  EXPECT_FALSE(s.failing);
  EXPECT_EQ(pending_.size(), 1u);
  at(500ms);
  EXPECT_EQ(pending_.size(), 1u);  // still running
  finishProbe(false);
  at(900ms);
  EXPECT_EQ(pending_.size(), 0u);  // answered from the last probe
  at(1s);
  EXPECT_EQ(pending_.size(), 1u);
  at(1500ms);
  at(2500ms);
  EXPECT_EQ(pending_.size(), 1u);  // the running one is not joined by another
}

TEST_F(HealthProbes, FailingForFiveSecondsMakesItUnhealthyAndASuccessHeals) {
  at(0s);
  finishProbe(true);
  auto s = at(100ms);
  EXPECT_TRUE(s.failing);
  EXPECT_TRUE(s.healthy);
  for (int second = 1; second <= 4; ++second) {
    s = at(std::chrono::seconds(second));
    finishProbe(true);
    EXPECT_TRUE(s.healthy) << second;
  }
  s = at(4999ms);
  EXPECT_TRUE(s.healthy);
  s = at(5s);
  EXPECT_FALSE(s.healthy);
  EXPECT_EQ(s.failedFor, 5s);
  finishProbe(false);
  s = at(5100ms);
  EXPECT_TRUE(s.healthy);
  EXPECT_FALSE(s.failing);
}

TEST_F(HealthProbes, AHungProbeIsAFailureFromItsStartAndIsNotRepeated) {
  at(0s);
  finishProbe(false);
  at(1s);  // this probe hangs
  EXPECT_FALSE(at(2999ms).failing);
  auto s = at(3s);  // the probe timeout is 2 s
  EXPECT_TRUE(s.failing);
  EXPECT_TRUE(s.healthy);
  s = at(6s);
  EXPECT_FALSE(s.healthy);
  EXPECT_EQ(s.failedFor, 5s);
  EXPECT_EQ(pending_.size(), 1u);  // no thread piles up behind the hung one
  finishProbe(false);              // the database is back
  s = at(6100ms);
  EXPECT_TRUE(s.healthy);
  EXPECT_FALSE(s.failing);
}

TEST_F(HealthProbes, AProbeMayEndAfterItsCheckerIsGone) {
  at(0s);
  health_.reset();
  finishProbe(true);  // reaches the shared state only
}

struct AnswerCase {
  const char* name;
  bool draining;
  DatabaseHealth::Status db;
  int status;
  const char* body;
};

class HealthAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HealthAnswers, StatusAndBody) {
  handling::HttpResponse res;
  AnswerHealth(GetParam().draining, GetParam().db, res);
  EXPECT_EQ(res.Status, GetParam().status);
  EXPECT_EQ(res.ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(res.Body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    States, HealthAnswers,
    ::testing::Values(
        AnswerCase{"Serving", false, {true, false, {}}, 200, R"({"database":"ok","status":"ok"})"},
        AnswerCase{"DatabaseFailingBriefly", false, {true, true, 2s}, 200, R"({"database":"failing","status":"ok"})"},
        AnswerCase{"DatabaseDown", false, {false, true, 7s}, 503,
                   R"({"database":"failing","reason":"the database has not answered for 7 s","status":"unavailable"})"},
        AnswerCase{"Draining", true, {true, false, {}}, 503,
                   R"({"database":"ok","reason":"the server is shutting down","status":"draining"})"},
        AnswerCase{"DrainingAndDown", true, {false, true, 9s}, 503,
                   R"({"database":"failing","reason":"the server is shutting down","status":"draining"})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrova::operations
