// The bounds on trace files: an error storm still writes every error line,
// but only the trace files the rate allows, each skipped one said on its
// line and counted; and the trace folder stays within its disk budget, the
// oldest files making room for the new ones.
#include "logging/trace_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <fstream>
#include <sstream>

#include "logging/trace_fixture.hpp"
#include "logging/trace.hpp"
#include "metrics/registry.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string& keyHex = TestTraceKeyHex;
const std::string skippedNote = " (trace file skipped: rate limit)";

metrics::Counter& written() {
  return metrics::Registry::Default().AddCounter("kestrova_trace_files_written_total", "");
}
metrics::Counter& skipped(const std::string& reason) {
  return metrics::Registry::Default()
      .AddCounterFamily("kestrova_trace_files_skipped_total", "", {"reason"})
      .With({reason});
}
metrics::Counter& removed() {
  return metrics::Registry::Default().AddCounter("kestrova_trace_files_removed_total", "");
}

// A steady clock that moves only when told.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> nanos = std::make_shared<std::atomic<std::int64_t>>(0);
  SteadyClock fn() const {
    return [n = nanos] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void advance(std::chrono::nanoseconds d) const { nanos->fetch_add(d.count()); }
};

std::set<std::string> traceFiles(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with("trace_")) out.insert(name);
  }
  return out;
}

// The error lines of a log: event id -> whether the line says its trace
// file was skipped.
std::map<std::string, bool> errorLines(const std::string& log) {
  std::map<std::string, bool> out;
  static const std::regex line(R"(\[([0-9a-v]{20})\] storm error( \(trace file skipped: rate limit\))?\n)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    out[(*it)[1]] = (*it)[2].matched;
  }
  return out;
}

class TraceBudgetTest : public TraceFixture {
 protected:
  void install(TraceLimits limits, SteadyClock clock = {}) {
    InstallTraceFiles([this]() -> Result<std::string> { return {traceDir(), {}}; }, key_, limits,
                      std::move(clock));
  }
  void storm(int errors) {
    for (int i = 0; i < errors; ++i) Error("storm", KTError::New("cause"), "storm error");
  }
};

// Steps of one run at 10 files a second with a burst of 10: after each
// step's pause, that many errors at once, and the trace files they may
// leave (the bucket refills at the rate, up to the burst).
struct RateStep {
  std::chrono::milliseconds pause;
  int errors;
  std::size_t files;
};

TEST_F(TraceBudgetTest, PastTheRateLinesAreWrittenAndSayTheirFileWasSkipped) {
  ManualClock clock;
  install({.FilesPerSecond = 10, .Burst = 10, .DiskBytes = 64u << 20}, clock.fn());
  const std::vector<RateStep> steps = {
      {0ms, 100, 10},     // the burst, then nothing
      {250ms, 20, 2},     // a quarter second's worth (2.5 tokens)
      {250ms, 20, 3},     // the half token left plus 2.5 more
      {5000ms, 50, 10},   // a long pause refills only up to the burst
      {100ms, 1, 1},      // one token exactly
      {0ms, 1, 0},
  };
  const auto written0 = written().Value();
  const auto skipped0 = skipped("rate_limit").Value();
  std::size_t files = 0, errors = 0;
  for (const auto& s : steps) {
    clock.advance(s.pause);
    storm(s.errors);
    files += s.files;
    errors += static_cast<std::size_t>(s.errors);
    ASSERT_EQ(traceFiles(traceDir()).size(), files) << "after the step of " << s.errors;
  }
  EXPECT_EQ(written().Value() - written0, files);
  EXPECT_EQ(skipped("rate_limit").Value() - skipped0, errors - files);

  // Every error has its line; the lines without a file say so, and only they.
  auto lines = errorLines(dir_.Read("log/error.log"));
  ASSERT_EQ(lines.size(), errors);
  auto onDisk = traceFiles(traceDir());
  std::size_t saySkipped = 0;
  for (const auto& [id, said] : lines) {
    bool hasFile = std::any_of(onDisk.begin(), onDisk.end(),
                               [&](const std::string& f) { return f.find("_" + id + ".log.") != std::string::npos; });
    EXPECT_NE(hasFile, said) << id;
    saySkipped += said;
  }
  EXPECT_EQ(saySkipped, errors - files);
  // The line keeps its form: the note ends the message, the error follows.
  EXPECT_NE(dir_.Read("log/error.log").find("] storm error" + skippedNote + "\ncause\n"), std::string::npos);
}

TEST_F(TraceBudgetTest, ConfiguredLimitsReplaceTheDefaults) {
  ManualClock clock;
  install({}, clock.fn());  // as start-up installs them, before the configuration
  SetTraceLimits({.FilesPerSecond = 2, .Burst = 0, .DiskBytes = 64u << 20});
  storm(5);
  EXPECT_EQ(traceFiles(traceDir()).size(), 2u);
  clock.advance(1s);
  storm(5);
  EXPECT_EQ(traceFiles(traceDir()).size(), 4u);
}

// Old trace files of an earlier run, oldest first, and a file that is no
// trace file.
std::vector<std::string> preFill(const std::string& dir, int n, std::size_t size) {
  fs::create_directories(dir);
  std::vector<std::string> names;
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (int i = 0; i < n; ++i) {
    // Names that sort against their age, so that only the times can order them.
    std::string name = "trace_old_" + std::to_string(1000 - i) + ".log.20240101";
    std::ofstream(dir + "/" + name) << std::string(size, 'x');
    fs::last_write_time(dir + "/" + name, base + std::chrono::minutes(i));
    names.push_back(name);
  }
  std::ofstream(dir + "/README") << std::string(100000, 'r');
  return names;
}

std::uintmax_t countedSize(const std::string& dir) {
  std::uintmax_t total = 0;
  for (const auto& name : traceFiles(dir)) total += TraceFolder::Cost(fs::file_size(dir + "/" + name));
  return total;
}

TEST_F(TraceBudgetTest, TheOldestFilesMakeRoomAndTheFolderStaysWithinItsBudget) {
  const std::uintmax_t budget = 48 * 4096;
  auto old = preFill(traceDir(), 40, 4000);
  ASSERT_EQ(countedSize(traceDir()), 40u * 4096);
  install({.FilesPerSecond = 10000, .Burst = 10000, .DiskBytes = budget});

  const auto removed0 = removed().Value();
  std::set<std::string> before = traceFiles(traceDir());
  std::size_t oldLeftLast = old.size();
  for (int i = 0; i < 60; ++i) {
    storm(1);
    ASSERT_LE(countedSize(traceDir()), budget) << "after error " << i;
    // What went, went oldest first: the old files left are the newest of them.
    auto now = traceFiles(traceDir());
    std::size_t firstLeft = old.size();
    for (std::size_t k = 0; k < old.size(); ++k) {
      if (now.count(old[k])) {
        if (firstLeft == old.size()) firstLeft = k;
      } else {
        ASSERT_EQ(firstLeft, old.size()) << old[k] << " went while the older " << old[firstLeft] << " stayed";
      }
    }
    ASSERT_LE(old.size() - firstLeft, oldLeftLast);
    oldLeftLast = old.size() - firstLeft;
  }
  auto after = traceFiles(traceDir());
  std::size_t fresh = 0;
  for (const auto& f : after) fresh += !before.count(f);
  // The budget holds 48 blocks, 40 of them taken at the start: the first
  // new files fit, later ones push out the old ones before each other.
  EXPECT_EQ(oldLeftLast, 0u);
  EXPECT_GE(fresh, 24u);
  EXPECT_TRUE(fs::exists(traceDir() + "/README")) << "only trace files are removed";
  std::size_t gone = before.size() + 60 - after.size();
  EXPECT_EQ(removed().Value() - removed0, gone);
  EXPECT_EQ(dir_.Read("log/error.log").find("trace file skipped"), std::string::npos);
}

TEST_F(TraceBudgetTest, AFolderRemovedWhileRunningIsMadeAgain) {
  install({.FilesPerSecond = 100, .Burst = 100, .DiskBytes = 1u << 20});
  storm(3);
  ASSERT_EQ(traceFiles(traceDir()).size(), 3u);
  fs::remove_all(traceDir());
  storm(2);
  EXPECT_EQ(traceFiles(traceDir()).size(), 2u);
  EXPECT_EQ(dir_.Read("log/error.log").find("failed to output trace log"), std::string::npos)
      << dir_.Read("log/error.log");
}

TEST_F(TraceBudgetTest, AFileLargerThanTheWholeBudgetIsSkippedAndSaidSo) {
  install({.FilesPerSecond = 100, .Burst = 100, .DiskBytes = 1000});
  const auto skipped0 = skipped("disk_budget").Value();
  storm(2);
  EXPECT_TRUE(traceFiles(traceDir()).empty());
  EXPECT_EQ(skipped("disk_budget").Value() - skipped0, 2u);
  std::string log = dir_.Read("log/error.log");
  EXPECT_NE(log.find("failed to output trace log: error:[trace file skipped: disk budget"), std::string::npos)
      << log;
}

TEST(TraceRateTest, AClockThatGoesBackRefillsNothing) {
  ManualClock clock;
  clock.advance(10s);
  TraceRate rate({.FilesPerSecond = 1, .Burst = 1}, clock.fn());
  EXPECT_TRUE(rate.Take());
  EXPECT_FALSE(rate.Take());
  clock.advance(-5s);
  EXPECT_FALSE(rate.Take());
  clock.advance(1s);
  EXPECT_TRUE(rate.Take());
}

}  // namespace
}  // namespace kestrova::logging
