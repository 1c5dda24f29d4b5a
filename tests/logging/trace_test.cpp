/*
 * Checks the encrypted trace files that logging an error leaves behind. A test installs a folder
 * function and a key with InstallTraceFiles, which must come before the call to Error, then
 * compares the error log with the files found in the folder. The event id ties the two together,
 * appearing in the log line, the file name and the decrypted text. Further tests cover a missing
 * key, an unusable folder, file names and key parsing.
 */
#include "logging/trace.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "logging/trace_fixture.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::logging {
namespace {

namespace fs = std::filesystem;

// Refers to the text the fixture parses key_ from, so the key cases below are variations of a key
// known to work.
const std::string& keyHex = TestTraceKeyHex;

// A missing folder counts as empty, because directory_iterator would throw on it. Names are sorted
// since directory order is unspecified.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using TraceTest = TraceFixture;

TEST_F(TraceTest, ErrorLineAndDecryptedTraceMatch) {
  InstallTraceFiles([this]() -> Result<std::string> { return {traceDir(), {}}; }, key_);
  auto err = KTError::New("no such session");
  // Context added later is listed first, so the trace ends with "no such session".
  err.AddErrorTrace("failed to fetch session information: sessionID:[{}]", "s1");
  Error("/request_add_message", err, "request failed");

  std::string line = dir_.Read("log/error.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      line, m, std::regex(R"(\] \[/request_add_message\] \[([0-9a-v]{20})\] request failed\n)")))
      << line;
  std::string id = m[1];

  auto files = filesIn(traceDir());
  ASSERT_EQ(files.size(), 1u);
  // The slash is dropped from the name. The time takes 14 digits plus up to three for
  // milliseconds, whose trailing zeros are trimmed.
  EXPECT_TRUE(std::regex_match(
      files[0], std::regex("trace_request_add_message_\\d{14,17}_" + id + "\\.log\\.\\d{8}")))
      << files[0];

  std::string bytes = dir_.Read("log/trace/" + files[0]);
  auto text = Decrypt(bytes, *key_);
  ASSERT_TRUE(text);
  // The 16 extra bytes are the initialisation vector; the encrypted text is exactly as long as the
  // plain one, without padding.
  EXPECT_EQ(bytes.size(), text->size() + 16);
  EXPECT_TRUE(std::regex_search(
      *text,
      std::regex(
          "^id: \\[" + id +
          R"(\] name: \[/request_add_message\] time-stamp \[\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d\] \]\nStackTrace\n\t\[)")))
      << *text;
  std::string rule = "\n" + std::string(77, '-') + "\nErrorTrace\n\t[";
  EXPECT_NE(text->find(rule), std::string::npos) << *text;
  EXPECT_TRUE(std::regex_search(
      *text,
      std::regex(
          R"(ErrorTrace\n\t\[[^\n]*trace_test\.cpp:\d+\] failed to fetch session information: sessionID:\[s1\]\n\t\[[^\n]*trace_test\.cpp:\d+\] no such session\n\t$)")))
      << *text;
}

TEST_F(TraceTest, ErrorWithoutKTErrorWritesNoTrace) {
  InstallTraceFiles([this]() -> Result<std::string> { return {traceDir(), {}}; }, key_);
  // A default KTError carries no error, so there is nothing to trace.
  Error("x", KTError{}, "only a message");
  EXPECT_TRUE(filesIn(traceDir()).empty());
}

// The file is created before the missing key is noticed, so it stays behind with no bytes in it.
TEST_F(TraceTest, MissingKeyLeavesAnEmptyFileAndOneLine) {
  InstallTraceFiles([this]() -> Result<std::string> { return {traceDir(), {}}; }, std::nullopt);
  Error("n", KTError::New("cause"), "what");
  auto files = filesIn(traceDir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(traceDir() + "/" + files[0]), 0u);
  std::string log = dir_.Read("log/error.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\] \[[0-9a-v]{20}\] failed to create AES cipher block\n$)")))
      << log;
  // The missing key has its own line and must not be reported a second time by the general one.
  EXPECT_EQ(log.find("failed to output trace log"), std::string::npos);
}

TEST_F(TraceTest, UnwritableDirectoryIsReportedAsOneLine) {
  // A regular file stands where the parent folder should be, so creating the folder fails even for
  // a user who ignores permissions.
  dir_.Write("blocker", "x");
  InstallTraceFiles(
      [this]() -> Result<std::string> {
        return {dir_.File("blocker/trace"), {}};
      },
      key_);
  auto err = KTError::New("cause");
  // Error hands back the error it was given even when its trace fails, so callers can log and
  // return in one step.
  auto returned = Error("", err, "what");
  EXPECT_TRUE(returned == err);
  std::string log = dir_.Read("log/error.log");
  EXPECT_NE(log.find("] failed to output trace log: error:["), std::string::npos) << log;
}

TEST_F(TraceTest, FreshInitialisationVectorPerFile) {
  std::string a = Encrypt("same text", key_);
  std::string b = Encrypt("same text", key_);
  // 16 bytes of vector and nine of text.
  ASSERT_EQ(a.size(), 16u + 9u);
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
  EXPECT_NE(a.substr(16), b.substr(16));
  EXPECT_EQ(Decrypt(a, *key_), "same text");
  EXPECT_EQ(Decrypt(b, *key_), "same text");
}

TEST(TraceNameTest, TimeWithTrimmedMillisecondsIdAndDate) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from zero, so 4 is May.
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 9;
  tm.tm_min = 30;
  // Lets mktime work out daylight saving, so the names hold 09:30 local time in whichever zone the
  // test runs.
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  std::string id = "0123456789abcdefghij";
  EXPECT_EQ(GetTraceLogName(id, "connect_s", t + std::chrono::milliseconds(123)),
            "trace_connect_s_20240501093000123_" + id + ".log.20240501");
  // 120 milliseconds become "12", and the empty name leaves two underscores in a row.
  EXPECT_EQ(GetTraceLogName(id, "", t + std::chrono::milliseconds(120)),
            "trace__2024050109300012_" + id + ".log.20240501");
  // Zero milliseconds add no digits, and both slashes vanish from "/a/b".
  EXPECT_EQ(GetTraceLogName(id, "/a/b", t), "trace_ab_20240501093000_" + id + ".log.20240501");
}

struct KeyCase {
  std::string name;
  std::string text;
  bool valid;
};

class TraceKeyTest : public ::testing::TestWithParam<KeyCase> {};

// Compares only whether a key came out, not its bytes.
TEST_P(TraceKeyTest, Parses) {
  EXPECT_EQ(ParseTraceKey(GetParam().text).has_value(), GetParam().valid);
}

// The inner blank replaces one digit, 32 + 1 + 31 = 64 characters, so that case fails for the
// blank and not for its length.
INSTANTIATE_TEST_SUITE_P(
    Keys, TraceKeyTest,
    ::testing::Values(KeyCase{"Lower", keyHex, true},
                      KeyCase{"UpperWithLineEnd", "ABCDEF" + keyHex.substr(6) + "\n", true},
                      KeyCase{"Short", keyHex.substr(2), false},
                      KeyCase{"Long", keyHex + "00", false},
                      KeyCase{"NotHex", "zz" + keyHex.substr(2), false},
                      KeyCase{"Inner blank", keyHex.substr(0, 32) + " " + keyHex.substr(33), false},
                      KeyCase{"Empty", "", false}),
    [](const auto& info) {
      std::string n = info.param.name;
      // Test names may not contain blanks, so "Inner blank" becomes "Innerblank".
      n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
      return n;
    });

}  // namespace
}  // namespace kestrova::logging
