// The configuration check (-t) of the real executable: it reads and
// validates as start-up does, writes the same messages where start-up
// writes them, adds a one-line verdict and exits 0 or 1, without the
// database and without a listener.
#include "testutil/run_process.hpp"
#include "testutil/server.hpp"
#include "testutil/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace kestrova::startup {
namespace {

namespace fs = std::filesystem;

struct CheckCase {
  const char* name;
  std::optional<std::string> file;  // the configuration's text; none: no file
  std::vector<std::string> extraArgs;
  int exitStatus;
  std::vector<std::string> outContains;
  std::string lastLine;  // the verdict ("" for none); {path} stands for the configuration path
  std::vector<std::string> errContains;
  std::vector<std::string> errorLogContains;
};

// A database nobody listens on: a check must not need it.
std::string db() {
  return R"({"dbs":"127.0.0.1","dbport":)" + std::to_string(testutil::FreePort()) +
         R"(,"dbname":"k","dbuser":"u","dbpwd":"secret"})";
}

class ConfigCheck : public ::testing::TestWithParam<CheckCase> {
 protected:
  ConfigCheck() {
    fs::copy_file(KESTROVA_BINARY, dir_.File("kestrovaws"), fs::copy_options::overwrite_existing);
    fs::create_directories(dir_.File("config"));
  }
  testutil::TempDir dir_;
};

std::string replacedDB(std::string text) {
  if (auto at = text.find("{db}"); at != std::string::npos) text.replace(at, 4, db());
  return text;
}

std::string replaced(std::string text, const std::string& path) {
  for (auto at = text.find("{path}"); at != std::string::npos; at = text.find("{path}")) text.replace(at, 6, path);
  return text;
}

TEST_P(ConfigCheck, VerdictAndMessages) {
  const auto& c = GetParam();
  std::string path = dir_.File("config/check.json");
  if (c.file) dir_.Write("config/check.json", replacedDB(*c.file));
  std::vector<std::string> argv{dir_.File("kestrovaws"), "-t", "-c", path};
  argv.insert(argv.end(), c.extraArgs.begin(), c.extraArgs.end());
  testutil::ProcessOptions options;
  options.workingDir = dir_.Path();
  options.unsetEnv = {"SERVER_NAME", "NOTIFY_SOCKET"};
  options.deadline = std::chrono::seconds(30);
  auto r = testutil::RunProcess(argv, options);

  EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
  for (const auto& text : c.outContains) EXPECT_NE(r.out.find(replaced(text, path)), std::string::npos) << r.out;
  if (!c.lastLine.empty()) {
    std::string want = replaced(c.lastLine, path) + "\n";
    ASSERT_GE(r.out.size(), want.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << r.out;
  }
  for (const auto& text : c.errContains) EXPECT_NE(r.err.find(replaced(text, path)), std::string::npos) << r.err;
  if (c.errContains.empty()) {
    EXPECT_EQ(r.err, "");
  }
  std::string errorLog = fs::exists(dir_.File("log/error.log")) ? dir_.Read("log/error.log") : "";
  for (const auto& text : c.errorLogContains) {
    EXPECT_NE(errorLog.find(replaced(text, path)), std::string::npos) << errorLog;
  }
  // Never a server's start: no dump of the configuration, no listener.
  std::string infoLog = fs::exists(dir_.File("log/rovuzed.log")) ? dir_.Read("log/rovuzed.log") : "";
  EXPECT_EQ(infoLog.find("Starting server."), std::string::npos) << infoLog;
  EXPECT_EQ(infoLog.find("Start the server"), std::string::npos) << infoLog;
}

const std::string validNode = R"("node":{"port":3456,"allowBatchHost":["127.0.0.1"]})";

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigCheck,
    ::testing::Values(
        CheckCase{"Valid", R"({"DB":{db},)" + validNode + "}", {}, 0, {},
                  "the configuration file {path} test is successful", {}, {}},
        CheckCase{"ValidWithDebug", R"({"DB":{db},)" + validNode + "}", {"debug"}, 0, {},
                  "the configuration file {path} test is successful", {}, {}},
        CheckCase{"Missing", std::nullopt, {}, 1,
                  {"] set up error\nfailed load the config file: filePath:[{path}] error:["},
                  "the configuration file {path} test failed", {}, {}},
        CheckCase{"NotJSON", "{\"DB\": {\"dbport\": 5432.5}}", {}, 1,
                  {"] set up error\ninvalid JSON file: content:["}, "the configuration file {path} test failed", {}, {}},
        CheckCase{"NoNodeBlock", R"({"DB":{db}})", {}, 1, {"] set up error\n\"node\" setting is required"},
                  "the configuration file {path} test failed", {}, {}},
        // The file names its logs: the messages go there, as at start-up,
        // and are repeated on standard error for the operator.
        CheckCase{"InvalidPort", R"({"DB":{db},"node":{"port":80}})", {}, 1, {},
                  "the configuration file {path} test failed",
                  {"set up error\nthe configuration could not be set because the setting value contains an invalid "
                   "value: filePath:[{path}]\n\"node.port\" is invalid: reason:[well-known ports(0-1023) and negative "
                   "values cannot be specified. port :[80]]"},
                  {"] set up error\nthe configuration could not be set because the setting value contains an invalid "
                   "value: filePath:[{path}]\n\"node.port\" is invalid"}},
        CheckCase{"InvalidAppender", R"({"DB":{db},"node":{"port":3456,"log":{"appenders":[{"category":"trace"}]}}})",
                  {}, 1, {}, "the configuration file {path} test failed",
                  {"\"node.log.appenders[0].category\" is invalid: value:[trace]"},
                  {"\"node.log.appenders[0].category\" is invalid: value:[trace]"}},
        CheckCase{"MissingDatabaseName", R"({"DB":{"dbs":"h","dbport":5432,"dbuser":"u","dbpwd":"p"},)" + validNode + "}",
                  {}, 1, {}, "the configuration file {path} test failed", {"\"DB.dbname\" is required"},
                  {"\"DB.dbname\" is required"}}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigCheckFlag, VersionIsPrintedBeforeAnyCheck) {
  testutil::TempDir dir;
  auto r = testutil::RunProcess({KESTROVA_BINARY, "-t", "-v", "-c", dir.File("none.json")});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "Version: 6.8.1.1\n");
}

TEST(ConfigCheckFlag, TheUsageTextStaysAsItWas) {
  auto r = testutil::RunProcess({KESTROVA_BINARY, "-h"});
  EXPECT_EQ(r.exitStatus, 0);
  // Only the flag's own line could name it: the paths the text shows may
  // hold "-t" (a folder named "wt-tls", say).
  EXPECT_EQ(r.out.find("\t-t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\t-v\tDisplay version.\n\t-c\tSet the path to the the configuration file.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrova::startup
