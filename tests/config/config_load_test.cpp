/*
 * Checks how a JSON configuration file is read, merged over defaults, validated and put in force
 * for getters such as GetDB and GetNode. The file tests write a temporary default.json and pass it
 * to Load, which gives back an optional root together with an error. The predicate tests further
 * down skip the file and install a ConfigJSON through SetForTest. The configuration in force is
 * shared state that outlives a single test, so tests that change it must call ResetForTest, or the
 * next test would start from their settings.
 */
#include <gtest/gtest.h>

#include <thread>

#include "config/config.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::config {
namespace {

// This is the value of the "DB" key, not a whole file; tests paste it into a larger text. It
// breaks no DB rule, so a row that uses it sees messages from the later blocks alone.
const std::string validDB =
    R"({"dbs":"db.local","dbport":5432,"dbname":"kestrova","dbuser":"rt","dbpwd":"pw"})";

class ConfigLoadTest : public ::testing::Test {
 protected:
  // Resetting before the test as well as after it covers settings left by a test outside this
  // fixture. The check that a rejected file leaves Get().DB empty holds only if it was empty at
  // the start.
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }

  // Returns the path for tests that expect it inside a message. The file name is the same on each
  // call, so a test has one file at a time, and RequiredBlocks counts on its second text replacing
  // the first.
  std::string write(const std::string& text) {
    dir_.Write("default.json", text);
    return dir_.File("default.json");
  }
  Result<std::optional<ConfigJSON>> load(const std::string& text) { return Load(write(text)); }

  // GoogleTest builds a new fixture object for each test, so files are not shared between tests
  // through this member.
  testutil::TempDir dir_;
};

// One validation case: the DB, node and ChatGPT parts of a file and the
// messages expected under the trace line (empty: the file is valid).
struct ValidationCase {
  std::string name;
  // This field and node are pasted in as raw JSON, so a row must give a complete value: {} when
  // nothing is set, not an empty string.
  std::string db;
  std::string node;
  std::string chatgpt;  // the whole "ChatGPT" value, or empty for none
  // Holds the messages joined by newlines in the order they are reported. The comparison is exact,
  // so changing the wording or the order of the rules breaks rows here.
  std::string messages;
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

// The fixture comes from ConfigLoadTest and only the parameter from GoogleTest. Deriving from
// TestWithParam instead would bring in a second ::testing::Test base.
class ValidationTest : public ConfigLoadTest,
                       public ::testing::WithParamInterface<ValidationCase> {};

// Blocks are validated in the order DB, node, ChatGPT, and the first one with errors ends the run,
// while the errors within it are collected together. DBMissingThree also has node port 80, yet
// only its three DB messages are expected; NodeBeforeChatGPT has a timeout of 0 that goes
// unreported because the node port fails first.
TEST_P(ValidationTest, ReportsTheBlockMessages) {
  const auto& c = GetParam();
  std::string text = R"({"DB":)" + c.db + R"(,"node":)" + c.node;
  // An empty string leaves the key out, while the text "null" writes an explicit null. ChatGPTNull
  // needs that difference to show that a null block is accepted.
  if (!c.chatgpt.empty()) text += R"(,"ChatGPT":)" + c.chatgpt;
  text += "}";
  std::string path = write(text);
  auto [root, err] = Load(path);
  // The root is expected even for a file that breaks a rule: validation errors come back beside
  // the parsed root. Unreadable files, malformed JSON and missing required blocks give no root, as
  // the tests further down show.
  ASSERT_TRUE(root.has_value()) << err.Error();
  if (c.messages.empty()) {
    EXPECT_FALSE(err) << err.Error();
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "the configuration could not be set because the setting value contains an invalid "
            "value: filePath:[" +
                path + "]\n" + c.messages);
  // A rejected file never becomes the configuration in force.
  EXPECT_FALSE(Get().DB.has_value());
}

// The port number is part of the text, so this constant fits only rows that use port 80.
// DBPortNegative spells out its own message with -1.
const std::string wellKnown80 =
    "well-known ports(0-1023) and negative values cannot be specified. port :[80]";
// A port left out and a port of 0 give this same text: DBPortZero has no "dbport" key at all,
// while RangeBadSecondAndWide has a literal 0.
const std::string zeroPort = "either no value is specified or '0' is specified";
// Expected for a list of one value and for an empty one. An empty list still counts as given, so
// RangeEmpty gets this message rather than the one saying that "node.port" is required.
const std::string twoValues =
    "\"node.portRange\" is invalid. Be sure to specify two values, as shown below. portRange: "
    "[3000, 4000]";
// The limit is on the distance between the two values: [3000,4000] is 1000 apart and passes,
// [3000,4001] is 1001 apart and fails. The order does not matter for it, as [3000,0] is also too
// wide. RangeExtremes uses the largest and smallest signed 64-bit values, whose difference does
// not fit in that type, so a plain signed subtraction must not be used to find the distance.
const std::string rangeTooWide =
    "the port range specification is wrong. Port ranges above 1000 cannot be specified";

// Some rows pin down less obvious rules. Ports may be written as text, so "5432" is accepted. When
// both "port" and "portRange" are given, the port is still checked. List messages carry the
// zero-based index, as in iceServers[1]. A timeout left out keeps its default, while an explicit 0
// is rejected. For "internal_listen" the address may be empty, so ":80" has a valid form and fails
// only on its port, whereas an IPv6 address needs brackets: "[::1]:8091" passes and "::1:8091"
// does not.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidationTest,
    ::testing::Values(
        ValidationCase{"Valid", validDB, R"({"port":3000})", "", ""},
        ValidationCase{"DBMissingThree", R"({"dbport":5432,"dbuser":"rt"})", R"({"port":80})", "",
                       "\"DB.dbs\" is required\n\"DB.dbname\" is required\n\"DB.dbpwd\" is "
                       "required"},
        ValidationCase{"DBPortZero", R"({"dbs":"h","dbname":"n","dbuser":"u","dbpwd":"p"})",
                       R"({"port":3000})", "",
                       "\"DB.dbport\" is invalid: reason:[" + zeroPort + "]"},
        ValidationCase{
            "DBPortWellKnown", R"({"dbs":"h","dbport":80,"dbname":"n","dbuser":"u","dbpwd":"p"})",
            R"({"port":3000})", "", "\"DB.dbport\" is invalid: reason:[" + wellKnown80 + "]"},
        ValidationCase{"DBPortNegative",
                       R"({"dbs":"h","dbport":-1,"dbname":"n","dbuser":"u","dbpwd":"p"})",
                       R"({"port":3000})", "",
                       "\"DB.dbport\" is invalid: reason:[well-known ports(0-1023) and negative "
                       "values cannot be specified. port :[-1]]"},
        ValidationCase{"DBUserMissing", R"({"dbs":"h","dbport":5432,"dbname":"n","dbpwd":"p"})",
                       R"({"port":3000})", "", "\"DB.dbuser\" is required"},
        ValidationCase{"DBPortAsText",
                       R"({"dbs":"h","dbport":"5432","dbname":"n","dbuser":"u","dbpwd":"p"})",
                       R"({"port":"3000"})", "", ""},
        ValidationCase{"SslUpperCase", validDB, R"({"port":3000,"ssl":"ON"})", "",
                       "\"node.ssl\" can be set to either \"on\" or \"off\". value :[ON]"},
        ValidationCase{"SslOnWithoutFiles", validDB,
                       R"({"port":3000,"ssl":"on","sslcert":"c.pem"})", "",
                       "when \"node.ssl\" is \"on\", \"node.sslcert\" and \"node.sslkey\" must be "
                       "specified"},
        ValidationCase{"SslOffWithoutFiles", validDB, R"({"port":3000,"ssl":"off"})", "", ""},
        ValidationCase{"PortMissing", validDB, R"({})", "", "\"node.port\" is required"},
        ValidationCase{"PortWellKnown", validDB, R"({"port":80})", "",
                       "\"node.port\" is invalid: reason:[" + wellKnown80 + "]"},
        ValidationCase{"PortAboveRange", validDB, R"({"port":70000})", "", ""},
        ValidationCase{"RangeOf1000", validDB, R"({"portRange":[3000,4000]})", "", ""},
        ValidationCase{"RangeOf1001", validDB, R"({"portRange":[3000,4001]})", "", rangeTooWide},
        ValidationCase{"RangeReversed", validDB, R"({"portRange":[4000,3000]})", "", ""},
        ValidationCase{"RangeOneValue", validDB, R"({"portRange":[5000]})", "", twoValues},
        ValidationCase{"RangeEmpty", validDB, R"({"portRange":[]})", "", twoValues},
        ValidationCase{"RangeBadFirst", validDB, R"({"portRange":[80,1080]})", "",
                       "the first specification of \"node.portRange\" is invalid: reason:[" +
                           wellKnown80 + "]"},
        ValidationCase{"RangeBadSecondAndWide", validDB, R"({"portRange":[3000,0]})", "",
                       "the second specification of \"node.portRange\" is invalid: reason:[" +
                           zeroPort + "]\n" + rangeTooWide},
        ValidationCase{"RangeExtremes", validDB,
                       R"({"portRange":[9223372036854775807,-9223372036854775808]})", "",
                       "the second specification of \"node.portRange\" is invalid: "
                       "reason:[well-known ports(0-1023) and negative values cannot be "
                       "specified. port :[-9223372036854775808]]\n" +
                           rangeTooWide},
        ValidationCase{"PortAndRange", validDB, R"({"port":80,"portRange":[3000,3001]})", "",
                       "\"node.port\" is invalid: reason:[" + wellKnown80 + "]"},
        ValidationCase{
            "IceServers", validDB,
            R"({"port":3000,"iceServers":[{"url":"","username":"u","credential":"c"},{}]})", "",
            "\"node.iceServers[0].url\" is required\n\"node.iceServers[1].url\" is "
            "required\n\"node.iceServers[1].username\" is required\n"
            "\"node.iceServers[1].credential\" is required"},
        ValidationCase{"DebugAppenderGetsFile", validDB,
                       R"({"port":3000,"log":{"appenders":[{"category":"debug"}]}})", "", ""},
        ValidationCase{"UnknownAppender", validDB,
                       R"({"port":3000,"log":{"appenders":[{"category":"trace"}]}})", "",
                       "\"node.log.appenders[0].category\" is invalid: value:[trace]\n"
                       "\"node.log.appenders[0].filename\" is required"},
        ValidationCase{"ProxyEmpty", validDB, R"({"port":3000,"proxy":{}})", "",
                       "\"proxy.host\" is required\n\"node.proxy.port\" is invalid: "
                       "reason:[either no value is specified or '0' is specified]"},
        ValidationCase{"SeveralNodeRules", validDB, R"({"ssl":"yes"})", "",
                       "\"node.ssl\" can be set to either \"on\" or \"off\". value :[yes]\n"
                       "\"node.port\" is required"},
        ValidationCase{"EventRoutesFromBatchHosts", validDB,
                       R"({"port":3000,"event_routes_from":"batch_hosts"})", "", ""},
        ValidationCase{"EventRoutesFromAnyone", validDB, R"({"port":3000,"event_routes_from":"anyone"})",
                       "", ""},
        ValidationCase{"EventRoutesFromOther", validDB, R"({"port":3000,"event_routes_from":"Anyone"})",
                       "", "\"node.event_routes_from\" can be set to either \"batch_hosts\" or \"anyone\". "
                           "value :[Anyone]"},
        ValidationCase{"InternalListen", validDB,
                       R"({"port":3000,"internal_listen":"127.0.0.1:8091","internal_only":true})", "", ""},
        ValidationCase{"InternalListenEveryAddressAndIPv6", validDB,
                       R"({"port":3000,"internal_listen":"[::1]:8091"})", "", ""},
        ValidationCase{"InternalListenWithoutPort", validDB, R"({"port":3000,"internal_listen":"127.0.0.1"})",
                       "", "\"node.internal_listen\" is invalid: reason:[an address and a port are required, "
                           "as in 127.0.0.1:8091. value :[127.0.0.1]]"},
        ValidationCase{"InternalListenBareIPv6", validDB, R"({"port":3000,"internal_listen":"::1:8091"})", "",
                       "\"node.internal_listen\" is invalid: reason:[an address and a port are required, "
                       "as in 127.0.0.1:8091. value :[::1:8091]]"},
        ValidationCase{"InternalListenPortTooHigh", validDB,
                       R"({"port":3000,"internal_listen":"127.0.0.1:70000"})", "",
                       "\"node.internal_listen\" is invalid: reason:[an address and a port are required, "
                       "as in 127.0.0.1:8091. value :[127.0.0.1:70000]]"},
        ValidationCase{"InternalListenWellKnown", validDB, R"({"port":3000,"internal_listen":":80"})", "",
                       "\"node.internal_listen\" is invalid: reason:[" + wellKnown80 + "]"},
        ValidationCase{"InternalOnlyWithoutListener", validDB, R"({"port":3000,"internal_only":true})", "",
                       "\"node.internal_only\" requires \"node.internal_listen\""},
        ValidationCase{"NewSettingsAfterTheFileFormatsOwn", validDB,
                       R"({"port":80,"event_routes_from":"x"})", "",
                       "\"node.port\" is invalid: reason:[" + wellKnown80 + "]\n"
                       "\"node.event_routes_from\" can be set to either \"batch_hosts\" or \"anyone\". "
                       "value :[x]"},
        ValidationCase{"ChatGPTNull", validDB, R"({"port":3000})", "null", ""},
        ValidationCase{"ChatGPTTimeoutZero", validDB, R"({"port":3000})", R"({"timeout":0})",
                       "\"ChatGPT.timeout\" is invalid."},
        ValidationCase{"ChatGPTBoth", validDB, R"({"port":3000})",
                       R"({"timeout":-5,"maxconnection":-1})",
                       "\"ChatGPT.timeout\" is invalid.\n\"ChatGPT.MaxConnection\" is invalid."},
        ValidationCase{"ChatGPTKeepsDefaultTimeout", validDB, R"({"port":3000})",
                       R"({"maxconnection":4})", ""},
        ValidationCase{"ChatGPTProxy", validDB, R"({"port":3000})", R"({"proxy":{"port":0}})",
                       "\"ChatGPT.proxy.host\" is required\n\"ChatGPT.proxy.port\" is invalid: "
                       "reason:[either no value is specified or '0' is specified]"},
        ValidationCase{"NodeBeforeChatGPT", validDB, R"({"port":80})", R"({"timeout":0})",
                       "\"node.port\" is invalid: reason:[" + wellKnown80 + "]"}),
    [](const auto& info) { return info.param.name; });

// Only the DB block and the node port are in the file, so the other values checked on the root
// come from the defaults.
TEST_F(ConfigLoadTest, MinimalFileGetsTheDefaults) {
  auto [root, err] = load(R"({"DB":)" + validDB + R"(,"node":{"port":3000}})");
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(root);
  const auto& node = *root->Node;
  ASSERT_TRUE(node.Log);
  // Has to be an ASSERT, because the lines below index into the list and would read past its end
  // if it were shorter.
  ASSERT_EQ(node.Log->Appenders.size(), 2u);
  EXPECT_EQ(node.Log->Appenders[0].Category, "info");
  EXPECT_EQ(node.Log->Appenders[0].Filename, "log/rovuzed.log");
  EXPECT_EQ(node.Log->Appenders[1].Category, "error");
  EXPECT_EQ(node.Log->Appenders[1].Filename, "log/error.log");
  ASSERT_EQ(node.IceServers.size(), 2u);
  // The scheme and the port are compared but not the host, so the default servers can move without
  // breaking this test.
  EXPECT_TRUE(node.IceServers[0].URL.starts_with("stun:"));
  EXPECT_TRUE(node.IceServers[1].URL.starts_with("turn:"));
  EXPECT_TRUE(node.IceServers[0].URL.ends_with(":3478"));
  ASSERT_TRUE(node.Cluster);
  // The default core count is taken from the machine that runs the test, so it cannot be a
  // constant here. The cast turns the unsigned result into a signed value for the comparison.
  EXPECT_EQ(node.Cluster->Core.Value,
            static_cast<std::int64_t>(std::thread::hardware_concurrency()));
  ASSERT_TRUE(root->ChatGPT);
  EXPECT_EQ(root->ChatGPT->TimeOut.Value, 60);
  ASSERT_TRUE(root->External);
  EXPECT_TRUE(root->External->MainServerURL.empty());
  EXPECT_TRUE(root->External->NodeConnections.empty());
  // Unlike ChatGPT and External, this block has no default and stays absent until a file supplies
  // it.
  EXPECT_FALSE(root->Server);
  // It is now the configuration in force.
  ASSERT_TRUE(GetDB());
  EXPECT_EQ(GetDB()->DBHost, "db.local");
  EXPECT_EQ(GetNode().Port.Value, 3000);
}

// Objects are merged key by key, but a list in the file replaces the default list instead of being
// appended to it or merged by index. The defaults have two ICE servers and the file gives one, so
// one is left.
TEST_F(ConfigLoadTest, FileListsReplaceDefaultListsWhole) {
  auto [root, err] = load(R"({"DB":)" + validDB +
                          R"(,"node":{"port":3000,"allowBatchHost":["10.1.1.1"],)"
                          R"("iceServers":[{"url":"stun:a:1","username":"u","credential":"c"}]}})");
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(root->Node->AllowBatchHost, std::vector<std::string>{"10.1.1.1"});
  ASSERT_EQ(root->Node->IceServers.size(), 1u);
  EXPECT_EQ(root->Node->IceServers[0].URL, "stun:a:1");
  // Keys of a block not given in the file keep their defaults.
  EXPECT_EQ(root->Node->Cluster->Core.Value,
            static_cast<std::int64_t>(std::thread::hardware_concurrency()));
  EXPECT_TRUE(ContainedInAllowBatchHost("10.1.1.1"));
  EXPECT_FALSE(ContainedInAllowBatchHost("10.1.1.10"));
  EXPECT_FALSE(ContainedInAllowBatchHost(""));
}

// Appenders are completed after the list is replaced. The "debug" entry has no filename and gets
// the one for its category, the "error" entry keeps its own, and the missing "info" entry is added
// at the end, so two entries become three.
TEST_F(ConfigLoadTest, AppendersAreCompleted) {
  auto [root, err] = load(R"({"DB":)" + validDB +
                          R"(,"node":{"port":3000,"log":{"appenders":[{"category":"debug"},)"
                          R"({"category":"error","filename":"/var/log/rt/err.log"}]}}})");
  ASSERT_FALSE(err) << err.Error();
  const auto& a = root->Node->Log->Appenders;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].Filename, "log/debug.log");
  EXPECT_EQ(a[1].Filename, "/var/log/rt/err.log");
  EXPECT_EQ(a[2].Category, "info");
  EXPECT_EQ(a[2].Filename, "log/rovuzed.log");
}

// An empty path has its own message and is not reported as a file that failed to load.
TEST_F(ConfigLoadTest, EmptyPath) {
  auto [root, err] = Load("");
  EXPECT_FALSE(root);
  EXPECT_EQ(err.Error(), "the config path is unspecified");
}

TEST_F(ConfigLoadTest, MissingFile) {
  std::string path = dir_.File("none.json");
  auto [root, err] = Load(path);
  EXPECT_FALSE(root);
  // Only the start is compared, because the reason after "error:[" may differ between systems.
  EXPECT_TRUE(
      err.Error().starts_with("failed load the config file: filePath:[" + path + "] error:["))
      << err.Error();
}

// A port must be a whole number, and 3000.5 already fails while the JSON is turned into the
// configuration. That makes it an error of the whole file, with no root, rather than a validation
// message about "node.port". The message quotes the full text and the path, which is why both are
// kept in variables.
TEST_F(ConfigLoadTest, FractionalPortIsAParseErrorOfTheFile) {
  std::string text = R"({"DB":)" + validDB + R"(,"node":{"port":3000.5}})";
  std::string path = write(text);
  auto [root, err] = Load(path);
  EXPECT_FALSE(root);
  EXPECT_TRUE(err.Error().starts_with("invalid JSON file: content:[" + text + "] filePath:[" +
                                      path + "] Error: ["))
      << err.Error();
}

TEST_F(ConfigLoadTest, BrokenJSON) {
  auto [root, err] = load("{\"DB\": ");
  EXPECT_FALSE(root);
  // The space before the closing bracket belongs to the input: the content is quoted as it was
  // read, without trimming.
  EXPECT_TRUE(err.Error().starts_with("invalid JSON file: content:[{\"DB\": ]")) << err.Error();
}

// Missing blocks are reported together. The "server" block in the file does not make up for either
// of them.
TEST_F(ConfigLoadTest, RequiredBlocks) {
  auto [root, err] = load(R"({"server":{"url":"x"}})");
  EXPECT_FALSE(root);
  EXPECT_EQ(err.Error(), "\"DB\" setting is required\n\"node\" setting is required");

  // An explicit null counts as a missing block, so the message is the same as if "node" had been
  // left out.
  auto [root2, err2] = load(R"({"DB":)" + validDB + R"(,"node":null})");
  EXPECT_FALSE(root2);
  EXPECT_EQ(err2.Error(), "\"node\" setting is required");
}

// Starts from a root with no blocks at all. The getters still return filled blocks, which lets
// callers dereference the optionals without testing them first.
TEST_F(ConfigLoadTest, GetNodeFillsAbsentBlocks) {
  SetForTest(ConfigJSON{});
  ConfigNode node = GetNode();
  // Proxy is tested before BasicAuth is reached through it; in the other order an absent proxy
  // would be dereferenced.
  EXPECT_TRUE(node.IPhone && node.Cluster && node.Log && node.Proxy && node.Proxy->BasicAuth);
  ConfigExternal ext = GetExternal();
  EXPECT_TRUE(ext.MainServerNode);
  EXPECT_FALSE(IsUseNetworkSeparation());
  EXPECT_FALSE(IsExternal());
  EXPECT_FALSE(ValidateNodeConnection());
  EXPECT_FALSE(IsUseProxy());
  // With no node block there is no list to match, and even the loopback address is refused.
  EXPECT_FALSE(ContainedInAllowBatchHost("127.0.0.1"));
}

struct SeparationCase {
  std::string name;
  std::string mainServerURL;
  int connections;
  // The three results follow from the two inputs: external is true when a main server URL is set,
  // nodeConnection when there is at least one connection, and separation when either holds. Relay
  // has a URL and 0 connections, which gives true, true, false in field order.
  bool separation, external, nodeConnection;
};

// Needs no reset beforehand, because its test installs a complete root of its own before asking
// anything.
class SeparationTest : public ::testing::TestWithParam<SeparationCase> {
 protected:
  void TearDown() override { ResetForTest(); }
};

TEST_P(SeparationTest, Predicates) {
  const auto& c = GetParam();
  ConfigJSON root;
  root.External.emplace();
  root.External->MainServerURL = c.mainServerURL;
  // Default-constructed entries are enough, since the predicates are tested against the number of
  // connections and not their contents. The count must not be negative, as the cast would turn it
  // into a huge size.
  root.External->NodeConnections.resize(static_cast<std::size_t>(c.connections));
  SetForTest(root);
  EXPECT_EQ(IsUseNetworkSeparation(), c.separation);
  EXPECT_EQ(IsExternal(), c.external);
  EXPECT_EQ(ValidateNodeConnection(), c.nodeConnection);
}

INSTANTIATE_TEST_SUITE_P(
    Federation, SeparationTest,
    ::testing::Values(SeparationCase{"Alone", "", 0, false, false, false},
                      SeparationCase{"Main", "", 2, true, false, true},
                      SeparationCase{"Relay", "https://m", 0, true, true, false},
                      SeparationCase{"RelayWithNodes", "https://m", 1, true, true, true}),
    [](const auto& info) { return info.param.name; });

struct ProxyCase {
  std::string name;
  std::optional<ConfigProxy> proxy;
  // True only when the proxy is present and has both a host and a non-zero port; the rows take
  // away one of these at a time.
  bool used;
};

class ProxyTest : public ::testing::TestWithParam<ProxyCase> {
 protected:
  void TearDown() override { ResetForTest(); }
};

TEST_P(ProxyTest, IsUseProxy) {
  ConfigJSON root;
  // The node block must exist before its proxy is assigned, because writing through an empty
  // optional is undefined.
  root.Node.emplace();
  root.Node->Proxy = GetParam().proxy;
  SetForTest(root);
  EXPECT_EQ(IsUseProxy(), GetParam().used);
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyTest,
                         ::testing::Values(ProxyCase{"Absent", std::nullopt, false},
                                           ProxyCase{"NoHost", ConfigProxy{"", 8080, {}}, false},
                                           ProxyCase{"NoPort", ConfigProxy{"p", 0, {}}, false},
                                           ProxyCase{"Both", ConfigProxy{"p", 8080, {}}, true}),
                         [](const auto& info) { return info.param.name; });

struct TraceDirCase {
  std::string name;
  std::vector<ConfigLogAppender> appenders;
  // The expected directory keeps its trailing slash, except for the fallback "/log".
  std::string dir;
};

class TraceDirTest : public ::testing::TestWithParam<TraceDirCase> {
 protected:
  void TearDown() override { ResetForTest(); }
};

// The directory is the filename of the "error" appender up to and including its last slash, so
// "/var/log/rt/error.log" gives "/var/log/rt/" and "error.log" gives an empty string. With several
// error appenders the last one counts. An "info" appender is used only when there is no error
// appender, whatever their order in the list.
TEST_P(TraceDirTest, FollowsTheErrorAppender) {
  ConfigJSON root;
  root.Node.emplace();
  // The appenders go in exactly as the row lists them, without the completion that Load performs.
  // This is what makes the "Neither" row possible, since a loaded file would have gained an "info"
  // entry.
  root.Node->Log = ConfigLog{GetParam().appenders};
  SetForTest(root);
  EXPECT_EQ(TraceLogDir(), GetParam().dir);
}

INSTANTIATE_TEST_SUITE_P(
    Appenders, TraceDirTest,
    ::testing::Values(
        TraceDirCase{"Defaults", {{"info", "log/rovuzed.log"}, {"error", "log/error.log"}}, "log/"},
        TraceDirCase{"ErrorWins", {{"error", "e/err.log"}, {"info", "i/info.log"}}, "e/"},
        TraceDirCase{"LaterErrorWins", {{"error", "a/e.log"}, {"error", "b/e.log"}}, "b/"},
        TraceDirCase{"InfoOnly", {{"info", "i/x/info.log"}}, "i/x/"},
        TraceDirCase{"Absolute", {{"error", "/var/log/rt/error.log"}}, "/var/log/rt/"},
        TraceDirCase{"NoSlash", {{"error", "error.log"}}, ""},
        TraceDirCase{"Neither", {{"debug", "d/debug.log"}}, "/log"}),
    [](const auto& info) { return info.param.name; });

TEST(SharedDataTest, BaseURL) {
  sharedData::SetBaseURL("https://chat.example/");
  EXPECT_EQ(sharedData::GetBaseURL(), "https://chat.example/");
  // Clears the shared value by hand, as a plain TEST has no fixture to do it afterwards.
  sharedData::SetBaseURL("");
  EXPECT_EQ(sharedData::GetBaseURL(), "");
}

}  // namespace
}  // namespace kestrova::config

namespace kestrova::config {
namespace {

TEST(ExampleConfigurationTest, TheShippedExampleLoads) {
  // KESTROVA_SOURCE_DIR has to be defined by the build as a string, and the source tree must be
  // present when the test runs.
  auto [root, err] = Load(std::string(KESTROVA_SOURCE_DIR) + "/config/default.json");
  // Checking the root alone would not be enough, because a file that breaks a validation rule
  // still returns one.
  EXPECT_FALSE(err) << err.Error();
  ASSERT_TRUE(root);
  // A successful Load puts the example in force, and there is no fixture here to undo that for the
  // tests that follow.
  ResetForTest();
}

}  // namespace
}  // namespace kestrova::config
