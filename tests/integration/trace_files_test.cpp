// Trace files of the real server under ordinary volume: new messages on a
// server without push credentials leave none, and an error storm keeps
// every error line but only the trace files the rate allows.
#include "integration/server_suite.hpp"
#include "metrics/scrape.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

namespace kestrova::testutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testscrape::ParseScrape;
using testscrape::Scrape;

class TraceFilesTest : public ServerSuite<TraceFilesTest> {
 public:
  // A standalone server (it sends pushes) with no node.iphone and no
  // node.android: no push credentials at all.
  static ServerOptions Options() {
    ServerOptions options;
    options.node = json::object{{"allowBatchHost", json::array{"127.0.0.1"}}};
    return options;
  }

 protected:
  // Below the executable's directory, after the error log's directory.
  static std::string traceDir() {
    return fs::path(KESTROVA_BINARY).parent_path().string() + server_->Dir().Path() + "/log/trace";
  }
  static std::size_t traceFiles() {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(traceDir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  static Scrape scrape() {
    auto reply = HttpRequest(port(), "GET", "/metrics");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return ParseScrape(reply.body);
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static bool eventually(const std::function<bool()>& done) { return Eventually(done, 60s); }
};

TEST_F(TraceFilesTest, MessagesOnAServerWithoutPushCredentialsLeaveNoTraceFiles) {
  const std::size_t before = traceFiles();
  auto sender = db_->AddUser();
  auto senderSession = db_->AddSession(sender);
  auto iphone = db_->AddUser();
  db_->AddSession(iphone, SessionRow{.userAgent = "KestrovaiOS/6.8.1 (iPhone)", .deviceToken = "ios-token"});
  auto android = db_->AddUser();
  db_->AddSession(android, SessionRow{.userAgent = "Mozilla/5.0 (Linux; Android 10) KestrovaAOS/6.8.1",
                                      .deviceToken = "fcm-token"});
  std::string chatID = UniqueName("chat");
  db_->Db().Exec(fmt::format("INSERT INTO TM_CHAT (id, chat_type, name_) VALUES ({}, 'g', 'Room')", SqlQuote(chatID)));
  for (const auto& id : {sender, iphone, android}) {
    db_->Db().Exec(fmt::format("INSERT INTO TM_CHAT_MEMBER (id, sid_assign, notice_by_real) VALUES ({}, {}, 'o')",
                               SqlQuote(chatID), SqlQuote(id)));
  }
  auto failed = [](const Scrape& s, const char* platform) {
    return s.Sum("kestrova_push_notifications_total", {{"platform", platform}, {"outcome", "failed"}});
  };
  auto start = scrape();
  const int messages = 300;
  for (int i = 0; i < messages; ++i) {
    json::object body{{"session_id", senderSession}, {"cgi_action", "entry"}, {"chat_id", chatID},
                      {"chat_name", "Room"},         {"chat_type", "group"},  {"data_type", "message"},
                      {"new_notice", "message"},     {"user_name", "Sam"},    {"message", fmt::format("hi {}", i)}};
    auto reply = HttpRequest(port(), "POST", "/request_add_message", support::Encode(body), "application/json");
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // Every push reached the dispatcher and was skipped there, device by device.
  ASSERT_TRUE(eventually([&] {
    auto now = scrape();
    return failed(now, "ios") - failed(start, "ios") >= messages &&
           failed(now, "android") - failed(start, "android") >= messages;
  })) << server_->Log("error");

  EXPECT_LE(traceFiles() - before, 2u) << server_->Log("error");
  auto info = server_->Log("info");
  EXPECT_EQ(count(info, "push notifications to iOS are not sent: no usable credentials"), 1u) << info;
  EXPECT_EQ(count(info, "push notifications to Android are not sent: no usable credentials"), 1u) << info;
  auto errors = server_->Log("error");
  // Within the first minute the skips are only counted; past it, one line a
  // minute for each platform at most.
  EXPECT_LE(count(errors, "skipped: no usable credentials"), 2u) << errors;
  EXPECT_EQ(count(errors, "app push notifications"), 0u) << errors;
}

TEST_F(TraceFilesTest, AnErrorStormKeepsEveryLineButOnlyTheRatesFiles) {
  const std::size_t before = traceFiles();
  auto start = scrape();
  const auto began = std::chrono::steady_clock::now();
  const int errors = 200;
  for (int i = 0; i < errors; ++i) {
    auto reply = HttpRequest(port(), "POST", "/status_check", "", "",
                             {{"Cookie", "chatSid=" + UniqueName("unknown-session")}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(eventually([&] {
    auto now = scrape();
    return now.Sum("kestrova_trace_files_written_total") + now.Sum("kestrova_trace_files_skipped_total") -
               start.Sum("kestrova_trace_files_written_total") - start.Sum("kestrova_trace_files_skipped_total") >=
           errors;
  })) << server_->Log("error");
  auto now = scrape();
  const double written = now.Sum("kestrova_trace_files_written_total") - start.Sum("kestrova_trace_files_written_total");
  const double skipped = now.Sum("kestrova_trace_files_skipped_total", {{"reason", "rate_limit"}}) -
                         start.Sum("kestrova_trace_files_skipped_total", {{"reason", "rate_limit"}});
  // The default rate (10 a second, a burst of 10) over the time the storm took.
  EXPECT_LE(written, 10 + 10 * (seconds + 1)) << seconds;
  EXPECT_EQ(written + skipped, errors);
  EXPECT_EQ(static_cast<double>(traceFiles() - before), written);

  // Every error has its line; those without a file say so.
  auto log = server_->Log("error");
  std::regex line(R"(\] \[/status_check\] \[[0-9a-v]{20}\] [^\n]*?( \(trace file skipped: rate limit\))?\n)");
  std::size_t lines = 0, saySkipped = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    ++lines;
    saySkipped += (*it)[1].matched;
  }
  EXPECT_GE(lines, static_cast<std::size_t>(errors));
  EXPECT_EQ(static_cast<double>(saySkipped), skipped);
}

}  // namespace
}  // namespace kestrova::testutil
