/*
 * Checks that log lines end up in the right file with exactly the expected text, and that errors
 * keep their traces in order. Most tests set up appenders under a temporary directory, log through
 * the free functions and match the whole file against a pattern. Others drive the Logger directly
 * to check its arguments, or look at KTError alone. Logger::Instance() is shared by the whole
 * process, so the fixtures reset it before and after each test; otherwise a category registered by
 * one test would stay for the next.
 */
#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "logging/logger.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::logging {
namespace {

// Matches a bracketed time with milliseconds and a numeric offset, such as
// [2024-01-02T03:04:05.678+09:00], and the space after it. A "Z" instead of the offset would not
// match.
const std::string stamp = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d\] )";
// The id of an error line is not known beforehand, so only its length and alphabet are checked.
const std::string id = "[0-9a-v]{20}";

class LogFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Instance().ResetForTest();
    // Without a hook an error writes just its log line; a test that wants traces sets its own.
    SetTraceHook({});
  }
  void TearDown() override { Logger::Instance().ResetForTest(); }

  // Standard output is captured during the set-up so that the debug-mode tests can compare the
  // notice printed there. A failed ASSERT in here leaves only this helper, and the calling test
  // goes on.
  void setUpLogs(std::vector<Appender> appenders, bool debug = false) {
    ::testing::internal::CaptureStdout();
    auto err = SetUpUnder(dir_.Path() + "/", appenders, debug);
    setupOut_ = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.Error();
  }

  testutil::TempDir dir_;
  std::string setupOut_;
};

TEST_F(LogFacadeTest, ErrorLineWithNameIdAndTraces) {
  setUpLogs({{"info", "log/info.log"}, {"error", "log/error.log"}});
  auto err = KTError::New("a");
  err.AddErrorTrace("b");
  // Error hands back the error it was given, so callers can log and return in one statement.
  auto returned = Error("auth", err, "x");
  EXPECT_TRUE(returned == err);
  std::string text = dir_.Read("log/error.log");
  // The name and the id come first, then the message, then the traces with the newest on top: b
  // was added after a.
  EXPECT_TRUE(std::regex_match(text, std::regex(stamp + R"(\[auth\] \[)" + id + R"(\] x\nb\na\n)")))
      << text;
}

// An empty name leaves out its brackets and an empty error adds no trace lines, but the id is
// still written.
TEST_F(LogFacadeTest, ErrorWithoutNameOrError) {
  setUpLogs({{"info", "log/info.log"}, {"error", "log/error.log"}});
  Errorf("", KTError{}, "failed {}: id:[{}]", "thing", 7);
  std::string text = dir_.Read("log/error.log");
  EXPECT_TRUE(
      std::regex_match(text, std::regex(stamp + R"(\[)" + id + R"(\] failed thing: id:\[7\]\n)")))
      << text;
}

TEST_F(LogFacadeTest, ErrorsGoToTheInfoLogWithoutAnErrorCategory) {
  setUpLogs({{"info", "log/info.log"}});
  Error("n", KTError::New("cause"), "what");
  std::string text = dir_.Read("log/info.log");
  EXPECT_TRUE(
      std::regex_match(text, std::regex(stamp + R"(\[n\] \[)" + id + R"(\] what\ncause\n)")))
      << text;
}

// SetUp has just reset the logger, so no category exists. Lines then come without time and name,
// though errors keep their id. The arguments of Info are joined with a space only between two that
// are not strings, hence "3 4" but no doubled space around it.
TEST_F(LogFacadeTest, BeforeSetUpLinesGoToStandardOutput) {
  ::testing::internal::CaptureStdout();
  Error("", KTError::New("the cause"), "set up error");
  Info("name", "plain ", 3, 4, " text");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\[)" + id + R"(\] set up error\nthe cause\nplain 3 4 text\n)")))
      << out;
}

TEST_F(LogFacadeTest, InfoWithName) {
  setUpLogs({{"info", "log/info.log"}});
  Infof("connect", "----- action type:  {} -----", "connect");
  EXPECT_TRUE(
      std::regex_match(dir_.Read("log/info.log"),
                       std::regex(stamp + R"(\[connect\] ----- action type:  connect -----\n)")));
}

TEST_F(LogFacadeTest, FlushScopeHoldsLinesInOrderUntilItEnds) {
  setUpLogs({{"info", "log/info.log"}});
  {
    FlushScope scope;
    Infof("a", "first");
    {
      // Scopes nest, and the end of the inner one must not write anything.
      FlushScope inner;
      Infof("a", "second");
    }
    // Still held: only the outermost scope hands the lines over.
    EXPECT_EQ(dir_.Read("log/info.log"), "");
    // A line from another thread takes the held ones with it, in order.
    std::thread([] { Infof("b", "third"); }).join();
    // Logged after the other thread's line caused a write, and it must still come last in the
    // file.
    Infof("a", "fourth");
  }
  EXPECT_TRUE(std::regex_match(dir_.Read("log/info.log"),
                               std::regex(stamp + R"(\[a\] first\n)" + stamp + R"(\[a\] second\n)" + stamp +
                                          R"(\[b\] third\n)" + stamp + R"(\[a\] fourth\n)")))
      << dir_.Read("log/info.log");
}

TEST_F(LogFacadeTest, DebugLinesCarryTheCallersPosition) {
  setUpLogs({{"info", "log/info.log"}, {"debug", "log/debug.log"}});
  EXPECT_TRUE(DebugEnabled());
  // The position is that of the caller, not of the logging code. The line number below is taken as
  // __LINE__ - 1, so the two statements must stay on adjacent lines.
  Debugf("params:  {}", "x");
  const int debugfLine = __LINE__ - 1;
  std::string text = dir_.Read("log/debug.log");
  EXPECT_NE(text.find("] Start logging.\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find(std::string("log_test.cpp:") + std::to_string(debugfLine) + ": params:  x\n"),
      std::string::npos)
      << text;
}

// The line is dropped rather than sent to the info log, and no file is created for it.
TEST_F(LogFacadeTest, NoDebugCategoryDropsDebugLines) {
  setUpLogs({{"info", "log/info.log"}});
  EXPECT_FALSE(DebugEnabled());
  Debug("nothing");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("log/debug.log")));
}

// The debug argument adds a debug log at a default path although no such appender is configured.
TEST_F(LogFacadeTest, DebugArgumentAddsTheDebugLog) {
  setUpLogs({{"info", "log/info.log"}}, true);
  EXPECT_EQ(setupOut_,
            "The program was started in debug mode. The debug log will be output to "
            "\"log/debug.log\".\n");
  EXPECT_TRUE(std::filesystem::exists(dir_.File("log/debug.log")));
}

// A configured debug appender keeps its own path, and the notice names that one.
TEST_F(LogFacadeTest, DebugArgumentNamesTheConfiguredDebugFile) {
  setUpLogs({{"info", "log/info.log"}, {"debug", "dbg/d.log"}}, true);
  EXPECT_EQ(setupOut_,
            "The program was started in debug mode. The debug log will be output to "
            "\"dbg/d.log\".\n");
  EXPECT_TRUE(std::filesystem::exists(dir_.File("dbg/d.log")));
}

TEST_F(LogFacadeTest, NestedAndAbsoluteDirectories) {
  testutil::TempDir other;
  // A relative path is placed under the base directory, an absolute one is used as it is. Missing
  // directories are created on the way.
  setUpLogs({{"info", "logs/app/info.log"}, {"error", other.Path() + "/rt/error.log"}});
  Info("", "i");
  Error("", KTError{}, "e");
  EXPECT_NE(dir_.Read("logs/app/info.log").find("] i\n"), std::string::npos);
  EXPECT_NE(other.Read("rt/error.log").find("] e\n"), std::string::npos);
  auto perms = std::filesystem::status(dir_.File("logs/app")).permissions();
  // All permission bits must be set, which a plain mkdir under the usual umask of 022 would cut
  // down to 0755.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::all);
}

TEST_F(LogFacadeTest, CategoryBySubstringLaterWins) {
  // "my-info" contains "info", so both appenders stand for the same category. The later one gets
  // the lines, and the file of the first is not even created.
  setUpLogs({{"info", "a.log"}, {"my-info", "b.log"}});
  Info("", "x");
  EXPECT_NE(dir_.Read("b.log").find("] x\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("a.log")));
}

TEST_F(LogFacadeTest, EmptyFileNameFails) {
  // The path ends in a slash, which leaves a directory but no file name. The error wraps the one
  // CreateLogger gives for missing arguments.
  auto err = SetUpUnder(dir_.Path() + "/", {{"info", "log/"}}, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "failed to create logger: logType:[info] logDir:[" + dir_.Path() +
                             "/] fileName:[log/] error:[invalid arguments]");
}

// An empty error means that the call must succeed, and an empty retention that the default
// applies.
struct CreateLoggerCase {
  std::string name;
  std::string category, dir, file, retention;
  std::string error;
};

class CreateLoggerTest : public ::testing::TestWithParam<CreateLoggerCase> {
 protected:
  void SetUp() override { Logger::Instance().ResetForTest(); }
  void TearDown() override { Logger::Instance().ResetForTest(); }
  testutil::TempDir dir_;
};

TEST_P(CreateLoggerTest, Arguments) {
  const auto& c = GetParam();
  // An empty dir is passed on as empty; with the temporary path in front, the NoDir case would
  // test nothing.
  std::string dir = c.dir.empty() ? "" : dir_.Path() + "/" + c.dir;
  auto err = Logger::Instance().CreateLogger(c.category, dir, c.file, c.retention);
  if (c.error.empty()) {
    ASSERT_FALSE(err) << err.Error();
    auto* w = Logger::Instance().GetWriter(c.category);
    ASSERT_NE(w, nullptr);
    // 14 days is the default when no retention is given.
    EXPECT_EQ(w->GetWriter().RetentionDays(), c.retention.empty() ? 14 : std::stoi(c.retention));
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.error);
    // A refused call must not leave a half-registered category behind.
    EXPECT_EQ(Logger::Instance().GetWriter(c.category), nullptr);
  }
}

// 999 is the largest retention accepted and 1000 the first refused. The error texts are compared
// in full.
INSTANTIATE_TEST_SUITE_P(
    Retention, CreateLoggerTest,
    ::testing::Values(CreateLoggerCase{"Default", "info", "d", "f.log", "", ""},
                      CreateLoggerCase{"Seven", "info", "d", "f.log", "7", ""},
                      CreateLoggerCase{"Max", "info", "d", "f.log", "999", ""},
                      CreateLoggerCase{"TooLong", "info", "d", "f.log", "1000",
                                       "FileRetentionPeriod is less than 999"},
                      CreateLoggerCase{"NotANumber", "info", "d", "f.log", "x",
                                       "strconv.Atoi: parsing \"x\": invalid syntax"},
                      CreateLoggerCase{"NoCategory", "", "d", "f.log", "", "invalid arguments"},
                      CreateLoggerCase{"NoDir", "info", "", "f.log", "", "invalid arguments"},
                      CreateLoggerCase{"NoFile", "info", "d", "", "", "invalid arguments"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LogFacadeTest, FirstRegistrationOfACategoryStays) {
  ASSERT_FALSE(Logger::Instance().CreateLogger("info", dir_.File("a"), "one.log", ""));
  // Registering a category again is no error, but it changes nothing: the writer for one.log
  // stays.
  ASSERT_FALSE(Logger::Instance().CreateLogger("info", dir_.File("b"), "two.log", ""));
  EXPECT_EQ(Logger::Instance().GetWriter("info")->GetWriter().File(), "one.log");
  EXPECT_TRUE(Logger::Instance().Print("info", "x"));
  // Print returns false for a category without a writer and does not fall back to "info", as the
  // Error function does.
  EXPECT_FALSE(Logger::Instance().Print("error", "x"));
}

TEST_F(LogFacadeTest, FailingTraceBecomesOneErrorLine) {
  setUpLogs({{"info", "log/info.log"}, {"error", "log/error.log"}});
  // The hook fails on each call. The original error must be written first, followed by one line
  // about the failed trace, which has no id and does not start another trace.
  SetTraceHook([](const std::string&, std::string_view, const KTError&) {
    return KTError::New("disk full");
  });
  Error("", KTError::New("first"), "boom");
  // Cleared here because CreateLoggerTest does not reset the hook.
  SetTraceHook({});
  std::string text = dir_.Read("log/error.log");
  EXPECT_TRUE(
      std::regex_match(text, std::regex(stamp + R"(\[)" + id + R"(\] boom\nfirst\n)" + stamp +
                                        R"(failed to output trace log: error:\[disk full\]\n)")))
      << text;
}

TEST(KTErrorTest, TracesNewestFirst) {
  auto err = KTError::New("a");
  // AddErrorTrace returns a handle to the same error: the trace added through same also shows up
  // in err, which then holds three.
  auto same = err.AddErrorTrace("b");
  same.AddErrorTrace("{}:[{}]", "c", 1);
  EXPECT_EQ(err.Error(), "c:[1]\nb\na");
  ASSERT_EQ(err.ErrorTraces().size(), 3u);
  EXPECT_NE(err.ErrorTraces()[0].File.find("log_test.cpp"), std::string::npos);
  EXPECT_FALSE(err.StackTraces().empty());
}

// A message with a line break counts as one trace, so its lines keep their order while newer
// traces go above them.
TEST(KTErrorTest, MultiLineMessagesAreKept) {
  auto err = KTError::New("x is required\ny is required");
  err.AddErrorTrace("invalid");
  EXPECT_EQ(err.Error(), "invalid\nx is required\ny is required");
}

}  // namespace
}  // namespace kestrova::logging
