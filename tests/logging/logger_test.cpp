#include "logging/logger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "testutil/temp_dir.hpp"

namespace kestrova::logging {
namespace {

namespace asio = boost::asio;

const std::string stamp = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d\] )";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LineLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Instance().ResetForTest();
    ASSERT_FALSE(Logger::Instance().CreateLogger("info", dir_.Path(), "info.log", ""));
    logger_ = Logger::Instance().GetWriter("info");
  }
  void TearDown() override { Logger::Instance().ResetForTest(); }

  // Polls the file until it holds count lines or the deadline passes.
  std::vector<std::string> waitForLines(std::size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      auto got = lines(dir_.Read("info.log"));
      if (got.size() >= count || std::chrono::steady_clock::now() >= until) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  testutil::TempDir dir_;
  LineLogger* logger_ = nullptr;
};

TEST_F(LineLoggerTest, LinesFromThreadsAtOnceStayWholeAndInOrder) {
  constexpr int threadCount = 4;
  constexpr int perThread = 3000;
  auto payload = [](int k) { return std::string(60 + 50 * k, static_cast<char>('a' + k)); };
  std::vector<std::thread> threads;
  for (int k = 0; k < threadCount; ++k) {
    threads.emplace_back([this, k, text = payload(k)] {
      for (int i = 0; i < perThread;) {
        if (k % 2 == 0) {
          logger_->Write(fmt::format("t{} {} {}", k, i++, text));
          continue;
        }
        // A request: up to four lines that wait for the end of the scope.
        FlushScope request;
        for (int j = 0; j <= i % 4 && i < perThread; ++j) {
          logger_->Write(fmt::format("t{} {} {}\n", k, i++, text));
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  // Every writer has returned, so every line is in the file already.
  auto got = lines(dir_.Read("info.log"));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(threadCount * perThread));
  const std::regex line(stamp + R"(t(\d) (\d+) ([a-z]+))");
  std::vector<int> next(threadCount, 0);
  for (const auto& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    int k = std::stoi(m[1].str());
    ASSERT_LT(k, threadCount);
    ASSERT_EQ(std::stoi(m[2].str()), next[k]) << "thread " << k;
    ASSERT_EQ(m[3].str(), payload(k)) << l;
    ++next[k];
  }
}

TEST_F(LineLoggerTest, LoopLinesReachTheFileAfterTheTurnInOrder) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  int posts = 0;  // loop thread only until it is joined
  std::thread loop([&] {
    LoopFlushScope scope([&](std::function<void()> flush) {
      ++posts;
      asio::post(ioc, std::move(flush));
    });
    ioc.run();
  });
  std::vector<std::string> seenInTurn;  // what the file held before each turn ended
  auto turn = [&](std::vector<std::string> texts, bool inRequest) {
    asio::post(ioc, [&, texts = std::move(texts), inRequest] {
      {
        std::optional<FlushScope> request;
        if (inRequest) request.emplace();
        for (const auto& t : texts) logger_->Write(t);
      }
      seenInTurn.push_back(dir_.Read("info.log"));
    });
  };

  turn({"one", "two"}, false);
  auto got = waitForLines(2);
  ASSERT_EQ(got.size(), 2u);
  // A request's scope on the loop's thread leaves its lines to the loop too.
  turn({"three", "four"}, true);
  got = waitForLines(4);
  ASSERT_EQ(got.size(), 4u);
  // Lines still waiting when the loop stops are written as it ends.
  asio::post(ioc, [&] {
    logger_->Write("five");
    ioc.stop();
  });
  loop.join();

  got = lines(dir_.Read("info.log"));
  ASSERT_EQ(got.size(), 5u);
  const char* expected[] = {"one", "two", "three", "four", "five"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(std::regex_match(got[i], std::regex(stamp + expected[i]))) << got[i];
  }
  ASSERT_EQ(seenInTurn.size(), 2u);
  EXPECT_EQ(seenInTurn[0], "");
  EXPECT_EQ(lines(seenInTurn[1]).size(), 2u);
  EXPECT_EQ(posts, 3);  // one flush per turn, not per line
}

}  // namespace
}  // namespace kestrova::logging
