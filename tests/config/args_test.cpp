/*
 * Runs ParseFlags over a table of argument vectors, checking the outcome, the error text and the
 * parsed values, then checks UsageText on its own. A FlagCase row holds both the arguments and the
 * expectation, and its name becomes the test name through the generator at the end of the
 * instantiation. Flags may start with one or two dashes; reading stops at the first argument that
 * is not a flag, and the rest is kept as positionals.
 */
#include "config/args.hpp"

#include <gtest/gtest.h>

namespace kestrova::config::args {
namespace {

using Outcome = ParseResult::Outcome;

const std::string defaultPath = "/opt/k/config/default.json";

struct FlagCase {
  std::string name;
  std::vector<std::string> argv;
  Outcome outcome;
  std::string error;
  // From here on the fields have defaults, so a row that expects a failure can end after the error
  // text. Rows are filled by position: to set a late field, a row must spell out the ones before
  // it. Add new fields at the end, or the existing rows would shift, and between two bools that
  // would still compile.
  bool version = false;
  std::string configPath = defaultPath;
  bool iosDevPush = false;
  bool useDevAPIs = false;
  std::vector<std::string> positional = {};
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of FlagCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FlagParserTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagParserTest, Parses) {
  const auto& c = GetParam();
  auto r = ParseFlags(c.argv, defaultPath);
  // Stops the test on a wrong outcome, since the values below mean nothing then, and prints the
  // parser's message to show why.
  ASSERT_EQ(r.outcome, c.outcome) << r.error;
  EXPECT_EQ(r.error, c.error);
  if (c.outcome != Outcome::Parsed) return;
  EXPECT_EQ(r.args.Version, c.version);
  EXPECT_EQ(r.args.ConfigPath, c.configPath);
  EXPECT_EQ(r.args.IOSDevPush, c.iosDevPush);
  EXPECT_EQ(r.args.UseDevAPIs, c.useDevAPIs);
  EXPECT_EQ(r.args.Positional, c.positional);
}

// A boolean takes a value only after an equals sign: in {"-v", "false"} the flag is true and
// "false" becomes the first positional. The path may follow as the next argument or after the
// first equals sign, so "--c=/x=y.json" gives "/x=y.json". A "--" is dropped and ends the flags,
// while a lone "-" ends them and is kept. Errors about a named flag show one dash whatever was
// typed: "--nope=1" is reported as -nope.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, FlagParserTest,
    ::testing::Values(
        FlagCase{"Nothing", {}, Outcome::Parsed, ""},
        FlagCase{"Version", {"-v"}, Outcome::Parsed, "", true},
        FlagCase{"VersionDoubleDash", {"--v"}, Outcome::Parsed, "", true},
        FlagCase{"VersionFalse", {"-v=false"}, Outcome::Parsed, "", false},
        FlagCase{"VersionOne", {"-v=1"}, Outcome::Parsed, "", true},
        FlagCase{"BoolTakesNoSeparateValue",
                 {"-v", "false"},
                 Outcome::Parsed,
                 "",
                 true,
                 defaultPath,
                 false,
                 false,
                 {"false"}},
        FlagCase{"PathSeparate", {"-c", "/x.json"}, Outcome::Parsed, "", false, "/x.json"},
        FlagCase{"PathEquals", {"-c=/x.json"}, Outcome::Parsed, "", false, "/x.json"},
        FlagCase{"PathDoubleDash", {"--c", "/x.json"}, Outcome::Parsed, "", false, "/x.json"},
        FlagCase{
            "PathDoubleDashEquals", {"--c=/x=y.json"}, Outcome::Parsed, "", false, "/x=y.json"},
        FlagCase{"PathThenDebug",
                 {"-c", "/etc/x.json", "debug"},
                 Outcome::Parsed,
                 "",
                 false,
                 "/etc/x.json",
                 false,
                 false,
                 {"debug"}},
        FlagCase{"DebugStopsParsing",
                 {"debug", "-c", "/etc/x.json"},
                 Outcome::Parsed,
                 "",
                 false,
                 defaultPath,
                 false,
                 false,
                 {"debug", "-c", "/etc/x.json"}},
        FlagCase{"DoubleDashEnds",
                 {"--", "-v"},
                 Outcome::Parsed,
                 "",
                 false,
                 defaultPath,
                 false,
                 false,
                 {"-v"}},
        FlagCase{"SingleDashIsPositional",
                 {"-", "-v"},
                 Outcome::Parsed,
                 "",
                 false,
                 defaultPath,
                 false,
                 false,
                 {"-", "-v"}},
        FlagCase{"DevFlags",
                 {"-ios-dev-push", "--use-dev-apis"},
                 Outcome::Parsed,
                 "",
                 false,
                 defaultPath,
                 true,
                 true},
        FlagCase{"LastWins", {"-c", "/a", "-c", "/b"}, Outcome::Parsed, "", false, "/b"},
        FlagCase{"UnknownFlag", {"-x"}, Outcome::Bad, "flag provided but not defined: -x"},
        FlagCase{"UnknownAfterGood",
                 {"-v", "--nope=1"},
                 Outcome::Bad,
                 "flag provided but not defined: -nope"},
        FlagCase{"MissingValue", {"-c"}, Outcome::Bad, "flag needs an argument: -c"},
        FlagCase{"BadBool",
                 {"-v=maybe"},
                 Outcome::Bad,
                 "invalid boolean value \"maybe\" for -v: parse error"},
        FlagCase{"TripleDash", {"---v"}, Outcome::Bad, "bad flag syntax: ---v"},
        FlagCase{"EqualsOnly", {"-=x"}, Outcome::Bad, "bad flag syntax: -=x"},
        FlagCase{"Help", {"-h"}, Outcome::Help, ""},
        FlagCase{"HelpLong", {"-help"}, Outcome::Help, ""},
        FlagCase{"HelpDoubleDash", {"--help"}, Outcome::Help, ""}),
    [](const auto& info) { return info.param.name; });

TEST(UsageTextTest, NamesTheProgramAndTheDefaultPath) {
  std::string text = UsageText("./kestrovaws");
  EXPECT_TRUE(
      text.starts_with("Usage of ./kestrovaws:\n\t-v\tDisplay version.\n\t-c\tSet the path "
                       "to the the configuration file.\n\t  \tdefault: "))
      << text;
  // Checks only the ending of the default path, so the directory in front of /config may differ
  // between machines.
  EXPECT_TRUE(text.ends_with("/config/default.json\n")) << text;
}

}  // namespace
}  // namespace kestrova::config::args
