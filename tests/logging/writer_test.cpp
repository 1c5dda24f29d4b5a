#include "logging/writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "support/text.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::logging {
namespace {

using std::chrono::system_clock;

system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

class WriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Writer> make(int retention = 14) {
    return std::make_unique<Writer>(dir_.Path() + "/", "app.log", "info", retention,
                                    [this] { return now_; });
  }
  bool exists(const std::string& name) { return std::filesystem::exists(dir_.File(name)); }

  testutil::TempDir dir_;
  system_clock::time_point now_ = localTime(2024, 5, 1, 9, 30);
};

TEST_F(WriterTest, PrefixesTheLocalTime) {
  auto w = make();
  now_ += std::chrono::milliseconds(123);
  ASSERT_FALSE(w->Write("hello\n"));
  std::string text = dir_.Read("app.log");
  ASSERT_GE(text.size(), 32u);
  EXPECT_EQ(text.substr(0, 25), "[2024-05-01T09:30:00.123+");
  EXPECT_EQ(text.substr(text.size() - 8), "] hello\n");
}

TEST_F(WriterTest, FirstWriteAfterMidnightRotates) {
  auto w = make();
  ASSERT_FALSE(w->Write("day one\n"));
  now_ = localTime(2024, 5, 1, 23, 59, 59);
  ASSERT_FALSE(w->Write("still day one\n"));
  EXPECT_FALSE(exists("app.log.20240430"));
  now_ = localTime(2024, 5, 2, 0, 0, 1);
  ASSERT_FALSE(w->Write("day two\n"));
  ASSERT_TRUE(exists("app.log.20240501"));
  EXPECT_NE(dir_.Read("app.log.20240501").find("still day one"), std::string::npos);
  EXPECT_EQ(dir_.Read("app.log").find("day one"), std::string::npos);
  EXPECT_NE(dir_.Read("app.log").find("day two"), std::string::npos);
}

TEST_F(WriterTest, RenameUsesTheDayBeforeTheWrite) {
  auto w = make();
  ASSERT_FALSE(w->Write("old\n"));
  now_ = localTime(2024, 5, 3, 12, 0);  // nothing written on the 2nd
  ASSERT_FALSE(w->Write("new\n"));
  EXPECT_TRUE(exists("app.log.20240502"));
  EXPECT_FALSE(exists("app.log.20240501"));
  // Rotated once: the next write of the same day does not rotate again.
  ASSERT_FALSE(w->Write("newer\n"));
  EXPECT_NE(dir_.Read("app.log").find("new"), std::string::npos);
  EXPECT_NE(dir_.Read("app.log.20240502").find("old"), std::string::npos);
}

TEST_F(WriterTest, RetentionDeletesOldestFirstAndStopsAtANewerFile) {
  // Rotation at 2024-05-20 00:00:30 with retention 14: cutoff is 15 days
  // earlier, 2024-05-05 00:00:30, so dates up to the 5th (midnight UTC) go.
  for (const char* name : {"app.log.20240401", "app.log.20240504", "app.log.20240505",
                           "app.log.20240506", "app.log.20240519x", "other.log.20240101"}) {
    dir_.Write(name, "x");
  }
  std::filesystem::create_directory(dir_.File("app.log.20240301"));
  now_ = localTime(2024, 5, 19, 10, 0);
  auto w = make();
  ASSERT_FALSE(w->Write("a\n"));
  now_ = localTime(2024, 5, 20, 0, 0, 30);
  ASSERT_FALSE(w->Write("b\n"));

  EXPECT_FALSE(exists("app.log.20240401"));
  EXPECT_FALSE(exists("app.log.20240504"));
  auto cutoff = localTime(2024, 5, 20, 0, 0, 30) - std::chrono::hours(24 * 15);
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 5;
  bool fifthIsOld = system_clock::from_time_t(timegm(&tm)) < cutoff;
  EXPECT_EQ(exists("app.log.20240505"), !fifthIsOld);
  EXPECT_TRUE(exists("app.log.20240506"));
  EXPECT_TRUE(exists("app.log.20240519"));    // just rotated
  EXPECT_TRUE(exists("app.log.20240519x"));   // not a date
  EXPECT_TRUE(exists("other.log.20240101"));  // another file's
  EXPECT_TRUE(exists("app.log.20240301"));    // a directory
}

TEST_F(WriterTest, ReopensAfterTheFileWasRemoved) {
  auto w = make();
  ASSERT_FALSE(w->Write("one\n"));
  std::filesystem::remove(dir_.File("app.log"));
  // The open stream still writes to the unlinked file; a rotation later
  // recreates it. Writes never fail the caller for that.
  ASSERT_FALSE(w->Write("two\n"));
  now_ = localTime(2024, 5, 2, 1, 0);
  EXPECT_TRUE(w->Write("three\n"));  // rename fails: the message is lost
  EXPECT_FALSE(w->Write("four\n"));  // the next write opens the file again
  EXPECT_NE(dir_.Read("app.log").find("four"), std::string::npos);
}

TEST_F(WriterTest, HeldLinesWaitForAFlushedLineOrTheWritersEnd) {
  auto w = make();
  ASSERT_FALSE(w->Write("a\n", false));
  EXPECT_EQ(dir_.Read("app.log"), "");
  ASSERT_FALSE(w->Write("b"));  // the line end is added
  auto text = dir_.Read("app.log");
  EXPECT_NE(text.find("] a\n["), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "] b\n") << text;
  ASSERT_FALSE(w->Write("c\n", false));
  ASSERT_FALSE(w->Write("d\n", false));
  w.reset();
  text = dir_.Read("app.log");
  EXPECT_NE(text.find("] b\n["), std::string::npos) << text;
  EXPECT_NE(text.find("] c\n["), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "] d\n") << text;
}

TEST_F(WriterTest, LinesHeldBeforeMidnightStayInThatDaysFile) {
  auto w = make();
  now_ = localTime(2024, 5, 1, 23, 59, 59);
  ASSERT_FALSE(w->Write("late\n", false));
  now_ = localTime(2024, 5, 2, 0, 0, 1);
  ASSERT_FALSE(w->Write("early\n"));
  EXPECT_NE(dir_.Read("app.log.20240501").find("] late\n"), std::string::npos);
  std::string today = dir_.Read("app.log");
  EXPECT_EQ(today.find("late"), std::string::npos) << today;
  EXPECT_NE(today.find("] early\n"), std::string::npos) << today;
}

TEST_F(WriterTest, LinesWrittenDuringAWriteJoinItWithoutWaiting) {
  // A pipe for a file: the first line's write blocks until the test reads.
  ASSERT_EQ(mkfifo(dir_.File("app.log").c_str(), 0600), 0);
  int pipe = ::open(dir_.File("app.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(pipe, 0);
  auto w = make();
  std::string got;
  auto readUntil = [&](const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[65536];
    while (!done() && std::chrono::steady_clock::now() < until) {
      ssize_t n = ::read(pipe, buf, sizeof buf);
      if (n > 0)
        got.append(buf, static_cast<std::size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const std::string big(1 << 20, 'x');
  std::thread first([&] { EXPECT_FALSE(w->Write(big)); });
  // Bytes in the pipe: the first thread is inside a write that cannot end
  // before the test reads nearly all of it.
  readUntil([&] { return !got.empty(); });
  EXPECT_FALSE(got.empty());
  auto second = std::async(std::launch::async, [&] { return w->Write("second\n"); });
  EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the second line waited for the first one's write";
  // The first thread writes the second line too before it returns.
  std::string stamp = "[" + support::FormatLocalTimeMillis(now_) + "] ";
  std::string expected = stamp + big + "\n" + stamp + "second\n";
  readUntil([&] { return got.size() >= expected.size(); });
  first.join();
  EXPECT_FALSE(second.get());
  w.reset();  // while the pipe has its reader: a write without one is SIGPIPE
  ::close(pipe);
  EXPECT_TRUE(got == expected) << got.size() << " bytes, ending "
                               << got.substr(got.size() > 40 ? got.size() - 40 : 0);
}

TEST_F(WriterTest, FileModeIsReadableByAllWhateverTheUmask) {
  mode_t old = umask(077);
  auto w = make();
  auto err = w->Write("x\n");
  umask(old);
  ASSERT_FALSE(err);
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(dir_.File("app.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(WriterTest, NextRotateIsTheNextLocalMidnight) {
  EXPECT_EQ(NextLocalMidnight(localTime(2024, 2, 28, 13, 0)), localTime(2024, 2, 29, 0, 0));
  EXPECT_EQ(NextLocalMidnight(localTime(2024, 12, 31, 0, 0)), localTime(2025, 1, 1, 0, 0));
}

}  // namespace
}  // namespace kestrova::logging
