/*
 * Checks how the program installs and controls itself as a systemd service, without reaching the
 * real service manager. The fixture points SystemdService at directories inside a temporary one
 * and gives it a command runner that only records, so a test compares the unit file left on disk
 * and the systemctl calls in their order. Command-line words are tested apart from that: a table
 * feeds ParseServiceArguments and checks its result together with what it wrote to standard error.
 * The last test fixes the layout of a ProcessLog line.
 */
#include "startup/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/temp_dir.hpp"

namespace kestrova::startup {
namespace {

namespace fs = std::filesystem;
using Commands = std::vector<std::vector<std::string>>;

class SystemdServiceTest : public ::testing::Test {
 protected:
  SystemdServiceTest() {
    fs::create_directories(root_.File("units"));
    // The service takes this directory as the sign that systemd is running; without it every verb
    // is refused.
    fs::create_directories(root_.File("run/systemd/system"));
  }

  // The runner captures this, so the service must not outlive the fixture. It reads failOn_ when a
  // command runs, so a test may set it before or after make().
  SystemdService make(std::string name = "kestrovaws", std::string user = "kestrova",
                      std::string exe = "/opt/kestrova/kestrovaws") {
    ServiceDescription d;
    d.Name = std::move(name);
    d.UserName = std::move(user);
    d.Executable = std::move(exe);
    return SystemdService(
        d, SystemdPaths{root_.File("units"), root_.File("run/systemd/system")},
        [this](const std::vector<std::string>& argv) -> KTError {
          commands_.push_back(argv);
          // argv[1] is the systemctl verb, for example "start" in {"systemctl", "start",
          // "kestrovaws.service"}. The call has already been recorded when it fails, and an empty
          // failOn_ lets all calls succeed.
          if (!failOn_.empty() && argv.size() > 1 && argv[1] == failOn_) {
            return KTError::New("\"systemctl " + failOn_ + "\" failed: exit status 1");
          }
          return {};
        });
  }

  testutil::TempDir root_;
  Commands commands_;
  std::string failOn_;
};

TEST_F(SystemdServiceTest, InstallWritesAndEnablesTheUnit) {
  auto svc = make("kestrovaws_blue", "ops");
  // An error object that tests false means success, here and in the tests below.
  ASSERT_FALSE(svc.Install());
  std::string path = root_.File("units/kestrovaws_blue.service");
  ASSERT_TRUE(fs::exists(path));
  std::string unit = root_.Read("units/kestrovaws_blue.service");
  EXPECT_NE(unit.find("\nExecStart=\"/opt/kestrova/kestrovaws\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nUser=ops\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nDescription=Real-time server used in some functions of Kestrova\n"),
            std::string::npos);
  EXPECT_NE(unit.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
  // The word struct is needed because stat also names the function called on the next line.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be exactly 0644: the owner
  // writes, everyone reads.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The reload comes first so that systemd knows the new unit before it is enabled.
  EXPECT_EQ(commands_, (Commands{{"systemctl", "daemon-reload"},
                                 {"systemctl", "enable", "kestrovaws_blue.service"}}));
}

TEST_F(SystemdServiceTest, InstallTwiceFails) {
  auto svc = make();
  ASSERT_FALSE(svc.Install());
  // An existing unit is not overwritten; the error names its path.
  auto err = svc.Install();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Init already exists: " + root_.File("units/kestrovaws.service"));
}

TEST_F(SystemdServiceTest, UninstallDisablesAndRemoves) {
  auto svc = make();
  ASSERT_FALSE(svc.Install());
  // Forgets the two calls made by Install, so that only those of Uninstall are compared.
  commands_.clear();
  ASSERT_FALSE(svc.Uninstall());
  EXPECT_FALSE(fs::exists(root_.File("units/kestrovaws.service")));
  EXPECT_EQ(commands_, (Commands{{"systemctl", "disable", "kestrovaws.service"},
                                 {"systemctl", "daemon-reload"}}));
}

TEST_F(SystemdServiceTest, UninstallWithoutUnitFails) {
  auto err = make().Uninstall();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("not installed"), std::string::npos);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(SystemdServiceTest, ControlVerbsDriveSystemctl) {
  auto svc = make("kestrovaws_x");
  for (const char* verb : {"start", "stop", "restart"}) {
    ASSERT_FALSE(svc.Control(verb)) << verb;
  }
  EXPECT_EQ(commands_, (Commands{{"systemctl", "start", "kestrovaws_x.service"},
                                 {"systemctl", "stop", "kestrovaws_x.service"},
                                 {"systemctl", "restart", "kestrovaws_x.service"}}));
}

TEST_F(SystemdServiceTest, SystemctlFailureIsTheVerbsError) {
  // The error of the runner must come back unchanged, with nothing added around it.
  failOn_ = "start";
  auto err = make().Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "\"systemctl start\" failed: exit status 1");
}

TEST_F(SystemdServiceTest, WithoutSystemdNothingIsTouched) {
  // Takes away the sign of a running systemd. The check has to come before any file is written or
  // command run, as the two last expectations show.
  fs::remove_all(root_.File("run"));
  auto svc = make();
  for (const char* verb : {"install", "uninstall", "start", "stop", "restart"}) {
    auto err = svc.Control(verb);
    ASSERT_TRUE(err) << verb;
    EXPECT_NE(err.Error().find("systemd is not running"), std::string::npos) << err.Error();
  }
  EXPECT_TRUE(commands_.empty());
  EXPECT_FALSE(fs::exists(root_.File("units/kestrovaws.service")));
}

TEST_F(SystemdServiceTest, ExecutablePathIsQuotedForSystemd) {
  // The path is /opt/my dir/100%/a"b$c\d. The quotes around the whole path take care of the blank.
  // Within them systemd would still expand % and $, so these are doubled, while the quote and the
  // backslash each get a backslash in front.
  auto svc = make("kestrovaws", "kestrova", "/opt/my dir/100%/a\"b$c\\d");
  auto [text, err] = svc.UnitText();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_NE(text.find("\nExecStart=\"/opt/my dir/100%%/a\\\"b$$c\\\\d\"\n"), std::string::npos)
      << text;
}

TEST_F(SystemdServiceTest, ControlCharacterInPathIsRefused) {
  // Written as it stands, the newline would end the ExecStart line and make User=root a setting of
  // its own in the unit. Install refuses before it writes the file or runs a command.
  auto svc = make("kestrovaws", "kestrova", "/opt/x\nUser=root");
  auto err = svc.Install();
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(root_.File("units/kestrovaws.service")));
  EXPECT_TRUE(commands_.empty());
}

struct ArgsCase {
  std::string name;
  std::vector<std::string> args;
  bool isVerb;
  std::string serviceName;
  std::string user;
  // A negative status means that the program goes on. From 0 up it is the status to exit with, and
  // then serviceName and user are not compared.
  int exitStatus;
  std::string logged;  // a text the process logger must have written
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class ServiceArgumentsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ServiceArgumentsTest, NameAndUser) {
  const auto& c = GetParam();
  ::testing::internal::CaptureStderr();
  auto r = ParseServiceArguments(c.args);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.isVerb, c.isVerb);
  EXPECT_EQ(r.exitStatus, c.exitStatus);
  if (c.exitStatus < 0) {
    EXPECT_EQ(r.description.Name, c.serviceName);
    EXPECT_EQ(r.description.UserName, c.user);
  }
  // An empty text demands silence, whereas any other text only has to occur somewhere in the
  // output.
  if (c.logged.empty()) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
  }
}

const std::string suffixMessage =
    "Only alphanumeric characters, \"-\", \".\" and \"_\" can be used as suffixes for service "
    "names.\n";
const std::string userMessage =
    "Only alphanumeric characters, \"-\", \".\" and \"_\" can be used for user names.\n";

// Some cases fix rules that are easy to break. A user name counts for install but is ignored by
// start. A suffix that is given but empty still adds the underscore, giving "kestrovaws_". The
// slash in "../x" is refused, which keeps the name of the unit file inside its directory.
// "Install" is no verb, so its bad suffix "a b" is not even looked at and nothing is logged.
INSTANTIATE_TEST_SUITE_P(
    Verbs, ServiceArgumentsTest,
    ::testing::Values(
        ArgsCase{"InstallAlone", {"install"}, true, "kestrovaws", "kestrova", -1, ""},
        ArgsCase{"InstallSuffix",
                 {"install", "blue"},
                 true,
                 "kestrovaws_blue",
                 "kestrova",
                 -1,
                 "Execute the operation as service name \"kestrovaws_blue\".\n"},
        ArgsCase{"InstallSuffixUser",
                 {"install", "blue", "ops"},
                 true,
                 "kestrovaws_blue",
                 "ops",
                 -1,
                 "Set the service startup user to \"ops\".\n"},
        ArgsCase{"StartIgnoresUser",
                 {"start", "blue", "ops"},
                 true,
                 "kestrovaws_blue",
                 "kestrova",
                 -1,
                 "The suffix of the service name has been specified.\n"},
        ArgsCase{"EmptySuffix",
                 {"install", ""},
                 true,
                 "kestrovaws_",
                 "kestrova",
                 -1,
                 "Execute the operation as service name \"kestrovaws_\".\n"},
        ArgsCase{"DottedSuffix",
                 {"stop", "a-b_c.d"},
                 true,
                 "kestrovaws_a-b_c.d",
                 "kestrova",
                 -1,
                 "Execute the operation as service name \"kestrovaws_a-b_c.d\".\n"},
        ArgsCase{"BlankInSuffix", {"install", "a b"}, true, "", "", 1, suffixMessage},
        ArgsCase{"SlashInSuffix", {"uninstall", "../x"}, true, "", "", 1, suffixMessage},
        ArgsCase{"BlankInUser", {"install", "blue", "o ps"}, true, "", "", 1, userMessage},
        ArgsCase{"CapitalIsNoVerb", {"Install", "a b"}, false, "kestrovaws", "kestrova", -1, ""},
        ArgsCase{"Flags", {"-c", "x.json"}, false, "kestrovaws", "kestrova", -1, ""},
        ArgsCase{"Nothing", {}, false, "kestrovaws", "kestrova", -1, ""}),
    [](const auto& info) { return info.param.name; });

TEST(ProcessLogTest, DateTimePrefix) {
  ::testing::internal::CaptureStderr();
  ProcessLog("hello");
  std::string err = ::testing::internal::GetCapturedStderr();
  // 19 characters of date and time, a blank, the 5 of "hello" and the newline make 26.
  ASSERT_EQ(err.size(), 26u) << err;
  EXPECT_EQ(err.substr(4, 1), "/");
  EXPECT_EQ(err.substr(7, 1), "/");
  EXPECT_EQ(err.substr(13, 1), ":");
  EXPECT_EQ(err.substr(19), " hello\n");
}

}  // namespace
}  // namespace kestrova::startup
