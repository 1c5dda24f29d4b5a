// The real executable, run from a directory of its own so that its default
// configuration path and log directory are the test's.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "logging/trace.hpp"
#include "testutil/run_process.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::startup {
namespace {

namespace fs = std::filesystem;
using testutil::ProcessResult;

// The same text goes into config/trace.key and into ParseTraceKey, so the test decrypts with the
// key the process was given.
const std::string keyHex = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string validDB =
    R"({"dbs":"127.0.0.1","dbport":5432,"dbname":"k","dbuser":"u","dbpwd":"secret"})";

class ProcessTest : public ::testing::Test {
 protected:
  // The copy gives each test its own executable, so its configuration and logs never mix with
  // those of another test. Only the config directory is made here. The file in it is left to the
  // tests, since several of them need it to be absent.
  ProcessTest() {
    fs::copy_file(KESTROVA_BINARY, exe(), fs::copy_options::overwrite_existing);
    fs::create_directories(dir_.File("config"));
  }

  std::string exe() const { return dir_.File("kestrovaws"); }
  std::string configPath() const { return dir_.File("config/default.json"); }

  // Puts the executable in front of args as argument zero, which is also the name the usage text
  // prints. SERVER_NAME is removed from the environment unless the test sets it: a value inherited
  // from the shell would trip the CGI guard and turn each run into a 403 answer.
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), exe());
    testutil::ProcessOptions options;
    options.workingDir = dir_.Path();
    options.setEnv = std::move(env);
    if (!options.setEnv.count("SERVER_NAME")) options.unsetEnv = {"SERVER_NAME"};
    return testutil::RunProcess(args, options);
  }

  testutil::TempDir dir_;
};

TEST_F(ProcessTest, VersionWithoutConfiguration) {
  auto r = run({"-v"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "Version: 6.8.1.1\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessTest, HelpPrintsUsage) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    auto r = run({flag});
    EXPECT_EQ(r.exitStatus, 0) << flag;
    // The usage goes to standard output and names the program as it was called, followed by the
    // full default path.
    EXPECT_EQ(r.out, "Usage of " + exe() +
                         ":\n\t-v\tDisplay version.\n\t-c\tSet the path to the the configuration "
                         "file.\n\t  \tdefault: " +
                         configPath() + "\n");
  }
}

TEST_F(ProcessTest, BadFlagExitsWithTwo) {
  auto r = run({"-nope"});
  // A flag error splits its output: the reason goes to standard error, the usage to standard
  // output.
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err, "flag provided but not defined: -nope\n");
  EXPECT_TRUE(r.out.starts_with("Usage of ")) << r.out;

  auto r2 = run({"-c"});
  EXPECT_EQ(r2.exitStatus, 2);
  EXPECT_EQ(r2.err, "flag needs an argument: -c\n");
}

TEST_F(ProcessTest, CGIGuardAnswersForbidden) {
  // A version flag, a service verb and an empty command line all give the same answer, so the
  // guard has to run before any argument is looked at.
  for (std::vector<std::string> args : {std::vector<std::string>{"-v"}, {"install"}, {}}) {
    auto r = run(args, {{"SERVER_NAME", "www.example"}});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "Status: 403\n\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProcessTest, MissingConfigurationIsASetUpError) {
  auto r = run({});
  EXPECT_EQ(r.exitStatus, 1);
  // With no configuration loaded the report goes to standard output. The bracketed id is 20
  // characters from 0-9 and a-v.
  EXPECT_TRUE(std::regex_search(
      r.out,
      std::regex(R"(^\[[0-9a-v]{20}\] set up error\nfailed load the config file: filePath:\[)" +
                 configPath() + R"(\] error:\[)")))
      << r.out;
}

TEST_F(ProcessTest, InvalidConfigurationGoesToItsOwnErrorLog) {
  // The DB part is complete, so port 80 is the only thing to refuse. The file could be read and
  // parsed, and the report therefore lands in log/error.log instead of standard output.
  dir_.Write("config/default.json", R"({"DB":)" + validDB + R"(,"node":{"port":80}})");
  auto r = run({});
  EXPECT_EQ(r.exitStatus, 1);
  std::string log = dir_.Read("log/error.log");
  EXPECT_NE(log.find("] set up error\nthe configuration could not be set because the setting value "
                     "contains an invalid value: filePath:[" +
                     configPath() +
                     "]\n\"node.port\" is "
                     "invalid: reason:[well-known ports(0-1023) and negative values cannot be "
                     "specified. port :[80]]\n"),
            std::string::npos)
      << log;
}

TEST_F(ProcessTest, UnparsableConfigurationGivenWithFlag) {
  // 5432.5 is well-formed JSON but no whole port number, and it is still reported as an invalid
  // JSON file. The report is on standard output, as for a missing file.
  dir_.Write("elsewhere/x.json", R"({"DB": {"dbport": 5432.5}})");
  auto r = run({"-c", dir_.File("elsewhere/x.json")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("] set up error\ninvalid JSON file: content:["), std::string::npos) << r.out;
}

TEST_F(ProcessTest, TraceFileMatchesTheErrorLine) {
  dir_.Write("config/default.json", R"({"DB":)" + validDB + R"(,"node":{"port":80}})");
  // The key file ends in a newline while the test parses keyHex without one. Both must give the
  // same key, or the decryption below fails.
  dir_.Write("config/trace.key", keyHex + "\n");
  auto r = run({});
  ASSERT_EQ(r.exitStatus, 1);
  std::string log = dir_.Read("log/error.log");
  // The match keeps iterators into log, so log must stay alive and unchanged while m is used.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\] \[([0-9a-v]{20})\] set up error\n)")))
      << log;
  EXPECT_EQ(log.find("failed to create AES cipher block"), std::string::npos) << log;

  std::vector<fs::path> traces;
  for (const auto& e : fs::directory_iterator(dir_.File("log/trace"))) traces.push_back(e.path());
  // This has to be an ASSERT because traces[0] is read next.
  ASSERT_EQ(traces.size(), 1u);
  // One id ties the three places together: the line in error.log, the name of the trace file and
  // the first line of the decrypted text.
  EXPECT_NE(traces[0].filename().string().find("_" + m[1].str() + ".log."), std::string::npos);
  std::string bytes = dir_.Read("log/trace/" + traces[0].filename().string());
  auto text = logging::Decrypt(bytes, *logging::ParseTraceKey(keyHex));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("id: [" + m[1].str() + "] name: [] time-stamp [[")) << *text;
  EXPECT_NE(text->find("\"node.port\" is invalid"), std::string::npos);
}

TEST_F(ProcessTest, WithoutTraceKeyTheTraceFileIsEmpty) {
  dir_.Write("config/default.json", R"({"DB":)" + validDB + R"(,"node":{"port":80}})");
  auto r = run({});
  ASSERT_EQ(r.exitStatus, 1);
  std::string log = dir_.Read("log/error.log");
  // A missing trace.key does not change the exit status. The error log says that the cipher could
  // not be made, and nothing is written to the trace in plain text.
  EXPECT_NE(log.find("] failed to create AES cipher block\n"), std::string::npos) << log;
  for (const auto& e : fs::directory_iterator(dir_.File("log/trace"))) {
    EXPECT_EQ(fs::file_size(e.path()), 0u);
  }
}

TEST_F(ProcessTest, DebugAfterFlagsOpensTheDebugLog) {
  // Port 80 makes the process stop by itself once the debug log is open. A valid port would let it
  // go on towards serving.
  dir_.Write("other.json", R"({"DB":)" + validDB + R"(,"node":{"port":80}})");
  auto r = run({"-c", dir_.File("other.json"), "debug"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("The program was started in debug mode. The debug log will be output to "
                       "\"log/debug.log\".\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(dir_.Read("log/debug.log").find("] Start logging.\n"), std::string::npos);
}

TEST_F(ProcessTest, DebugBeforeFlagsStopsFlagParsing) {
  dir_.Write("other.json", R"({"DB":)" + validDB + R"(,"node":{"port":80}})");
  // Parsing stops at the first word that is not a flag, so -c is never read here. The process
  // falls back to the default path, where this test has put no file, and the error names that path
  // instead of other.json.
  auto r = run({"debug", "-c", dir_.File("other.json")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("failed load the config file: filePath:[" + configPath() + "]"),
            std::string::npos)
      << r.out;
}

TEST_F(ProcessTest, CapitalInstallRunsTheServer) {
  // Verbs are case-sensitive. "Install" is taken for an ordinary start, which then fails for want
  // of a configuration.
  auto r = run({"Install"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("] set up error\n"), std::string::npos) << r.out;
}

TEST_F(ProcessTest, BadSuffixAndUser) {
  auto r = run({"install", "a b"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Only alphanumeric characters, \"-\", \".\" and \"_\" can be used as "
                       "suffixes for service names.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");

  // The suffix "blue" passes, so the refusal comes from the user name. The line announcing the
  // user must not appear, which shows that the name is checked before it is reported.
  auto r2 = run({"install", "blue", "o;ps"});
  EXPECT_EQ(r2.exitStatus, 1);
  EXPECT_NE(r2.err.find("can be used for user names.\n"), std::string::npos) << r2.err;
  EXPECT_EQ(r2.err.find("Set the service startup user"), std::string::npos) << r2.err;
}

TEST_F(ProcessTest, VerbWithoutSystemdFails) {
  // This directory exists when systemd is the running init system. On such a machine "start blue"
  // would reach the real service manager.
  if (fs::exists("/run/systemd/system")) {
    GTEST_SKIP() << "systemd runs here; the real service manager is never driven by tests";
  }
  auto r = run({"start", "blue"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("systemd is not running"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestrova::startup
