/*
 * Exercises the rules that decide which server a URL names: this one, the main server, a node
 * connection or none of them. Each rule compares host, TLS use and port with the installed
 * configuration, and a URL or setting that cannot be parsed gives an error, not a plain mismatch.
 * MatchLocalCall and IsRequestAllowed build on the single rules, so their cases show how the rules
 * combine. As in the forwarding tests, a Place must be installed before the call, and the fixture
 * clears it afterwards.
 */
#include "federation/server_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "federation/federation_config.hpp"
#include "registry/registry.hpp"

namespace kestrova::federation {
namespace {

using test::Install;
using test::Place;
using ::testing::HasSubstr;

class IdentityTest : public ::testing::Test {
 protected:
  void TearDown() override { config::ResetForTest(); }
};

// A relay server, made so by having a main server URL. The ports 8443 and 3443 both differ from
// the real-time default of 3000, so a result shows which setting a port was taken from.
Place relay() {
  Place p;
  p.mainServerURL = "https://main.example:8443/kestrova/";
  p.realtimeurl = "https://relay1.example:3443";
  return p;
}

// ---------------------------------------------------------------------------
// A URL and whether it names this server by an allowBatchHost address.

struct LocalCase {
  const char* name;
  // Copied into the local server's own ssl setting; the scheme in url is what gets compared with
  // it.
  std::string nodeSsl;
  const char* url;
  bool want;
};

class LocalServerTest : public IdentityTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalServerTest, Matches) {
  Place p;
  p.ssl = GetParam().nodeSsl;
  Install(p);
  auto [match, err] = IsMatchWithLocalServer(GetParam().url);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(match, GetParam().want);
}

// TLS is on only for the exact text "on"; "ON" and "true" both mean plain HTTP, so they match http
// and not https. The scheme wss counts as TLS, and a URL without a port is taken as port 3000, not
// 443.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalServerTest,
    ::testing::Values(LocalCase{"HttpsSamePort", "on", "https://10.0.0.5:3000", true},
                      LocalCase{"WssDefaultPort", "on", "wss://10.0.0.5/", true},
                      LocalCase{"PlainWhereTls", "on", "http://10.0.0.5:3000", false},
                      LocalCase{"OtherAddress", "on", "https://10.0.0.6:3000", false},
                      LocalCase{"OtherPort", "on", "https://10.0.0.5:3001", false},
                      LocalCase{"UpperCaseSslIsPlain", "ON", "http://10.0.0.5:3000", true},
                      LocalCase{"UpperCaseSslNotTls", "ON", "https://10.0.0.5:3000", false},
                      LocalCase{"TrueIsPlain", "true", "http://10.0.0.5:3000", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(IdentityTest, UnparsableURLIsAnError) {
  Install(Place{});
  auto [match, err] = IsMatchWithLocalServer("no scheme here");
  ASSERT_TRUE(err);
  EXPECT_FALSE(match);
  EXPECT_THAT(err.Error(),
              ::testing::StartsWith(
                  "failed to extract real-time server information from URL: url:[no scheme here]"));
}

// ---------------------------------------------------------------------------
// The main server's real-time service.

struct MainCase {
  const char* name;
  // An absent node and a node with empty fields are separate inputs, and both must leave the
  // values from the main server URL in force.
  std::optional<config::ConfigMainServerNode> node;
  std::string wantHost;
  bool wantSsl;
  std::int64_t wantPort;
};

class MainServerTest : public IdentityTest, public ::testing::WithParamInterface<MainCase> {};

TEST_P(MainServerTest, Resolves) {
  Place p = relay();
  p.mainServerNode = GetParam().node;
  Install(p);
  auto [info, err] = GetMainServerConnection();
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(info.has_value());
  // Despite its name the URL field holds just the host, with no scheme, port or path.
  EXPECT_EQ(info->URL, GetParam().wantHost);
  EXPECT_EQ(info->Ssl, GetParam().wantSsl);
  EXPECT_EQ(info->Port.Value, GetParam().wantPort);
}

// Node fields override one by one: an empty text or a port of 0 keeps the derived value. With only
// a port of 3100 the result is main.example, TLS, 3100. The 8443 in the main URL belongs to the
// application and gives way to 3000. A non-empty "ON" does override, and turns TLS off. The host
// keeps its letter case.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainServerTest,
    ::testing::Values(MainCase{"UrlPortIsNotUsed", std::nullopt, "main.example", true, 3000},
                      MainCase{"EmptyNodeChangesNothing", config::ConfigMainServerNode{},
                               "main.example", true, 3000},
                      MainCase{"AllOverridden",
                               config::ConfigMainServerNode{"10.1.1.1", "off", 3100}, "10.1.1.1",
                               false, 3100},
                      MainCase{"OnlyPort", config::ConfigMainServerNode{"", "", 3100},
                               "main.example", true, 3100},
                      MainCase{"UpperCaseSslIsPlain", config::ConfigMainServerNode{"", "ON", 0},
                               "main.example", false, 3000},
                      MainCase{"HostTakenUnchanged",
                               config::ConfigMainServerNode{"Main.Example", "", 0}, "Main.Example",
                               true, 3000}),
    [](const auto& info) { return info.param.name; });

TEST_F(IdentityTest, MainServerHasNoMainServerAndNoRealtimeUrl) {
  Place p;
  // Deliberately unparsable: a server without a main server URL must not read this setting, or the
  // match below would return an error instead of false.
  p.realtimeurl = "this is not a URL";
  p.nodeConnections = {{"10.0.0.7", "on", 3000}};
  Install(p);
  auto [info, err] = GetMainServerConnection();
  EXPECT_FALSE(err);
  EXPECT_FALSE(info.has_value());
  auto [match, matchErr] = IsMatchRealTimeUrl("https://relay1.example:3443");
  EXPECT_FALSE(matchErr);
  EXPECT_FALSE(match);
}

TEST_F(IdentityTest, BadMainServerURLIsAnError) {
  Place p = relay();
  p.mainServerURL = "main.example";  // no scheme
  Install(p);
  auto [info, err] = GetMainServerConnection();
  ASSERT_TRUE(err);
  EXPECT_FALSE(info.has_value());
  EXPECT_THAT(err.Error(),
              ::testing::StartsWith("failed to extract real-time server information from "
                                    "\"external.main_server_url\": url:[main.example]"));
  // The same bad setting also surfaces through the matching function, wrapped in its own message,
  // even though the URL passed in is well formed.
  auto [match, matchErr] = IsMatchWithMainServer("https://main.example:3000");
  ASSERT_TRUE(matchErr);
  EXPECT_THAT(matchErr.Error(),
              ::testing::StartsWith(
                  "failed to get connection information of \"external.main_server_node\""));
}

// ---------------------------------------------------------------------------
// Relay server: realtimeurl, main server, and the base URL never consulted.

TEST_F(IdentityTest, RealtimeUrlMatchesHostTlsAndPort) {
  Install(relay());
  // The scheme wss and a trailing slash make no difference. The next two lines each break one
  // part: plain HTTP against a TLS entry, then a missing port, which does not stand for 3443.
  EXPECT_TRUE(IsMatchRealTimeUrl("wss://relay1.example:3443/").value);
  EXPECT_FALSE(IsMatchRealTimeUrl("http://relay1.example:3443").value);
  EXPECT_FALSE(IsMatchRealTimeUrl("https://relay1.example").value);
}

TEST_F(IdentityTest, BadRealtimeUrlIsAnError) {
  Place p = relay();
  p.realtimeurl = "relay1.example";
  Install(p);
  auto [match, err] = IsMatchRealTimeUrl("https://relay1.example:3443");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(),
              ::testing::StartsWith("failed to extract real-time server information from "
                                    "\"external.realtimeurl\": url:[relay1.example]"));
  // This URL is not one of the server's own addresses, so the answer hangs on realtimeurl, and the
  // parsing error has to be passed up instead of being read as "not local".
  auto [call, callErr] = MatchLocalCall("https://relay1.example:3443");
  ASSERT_TRUE(callErr);
  EXPECT_THAT(
      callErr.Error(),
      ::testing::StartsWith("unable to determine if URL matches \"external.realtimeurl\"\n"));
}

// No database is open in this test: a query would fail.
TEST_F(IdentityTest, RelayNeverQueriesTheBaseUrl) {
  Install(relay());
  // The host is the main server's, yet the relay answers false without an error.
  auto [match, err] = IsMatchWithFullBrowserPath("https://main.example:3000");
  EXPECT_FALSE(err);
  EXPECT_FALSE(match);
}

TEST_F(IdentityTest, LocalCallByAllowBatchHostEvenWhenRealtimeUrlNamesAnotherHost) {
  Install(relay());
  // A call is local if either its own address or its realtimeurl matches, so both of the first two
  // URLs count while the main server's does not.
  auto [match, err] = MatchLocalCall("https://10.0.0.5:3000");
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(match);
  EXPECT_TRUE(MatchLocalCall("https://relay1.example:3443").value);
  EXPECT_FALSE(MatchLocalCall("https://main.example:3000").value);
}

TEST_F(IdentityTest, EmptyOriginIsAnError) {
  Install(relay());
  // An empty origin is an error, not a mismatch. GetUrlToCall returns an empty text without error
  // for a user who is not calling, so its result needs a check before it is passed here.
  auto [match, err] = MatchLocalCall("");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::StartsWith(
                               "unable to determine if URL matches the local real-time server URL\n"
                               "failed to extract real-time server information from URL: url:[]"));
}

// ---------------------------------------------------------------------------
// Node connections.

struct NodeCase {
  const char* name;
  const char* url;
  bool want;
};

class NodeConnectionTest : public IdentityTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(NodeConnectionTest, Matches) {
  Place p;
  // Three variants of an entry: TLS with its own port, no ssl and no port, and an upper-case "ON"
  // that means plain HTTP.
  p.nodeConnections = {
      {"10.0.0.7", "on", 3100}, {"10.0.0.8", "", 0}, {"relay.example", "ON", 3000}};
  Install(p);
  auto [match, err] = IsMatchNodeConnections(GetParam().url);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(match, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeConnectionTest,
    ::testing::Values(NodeCase{"TlsAndPort", "https://10.0.0.7:3100", true},
                      NodeCase{"PlainWhereTls", "http://10.0.0.7:3100", false},
                      NodeCase{"DefaultPortIsNotThere", "https://10.0.0.7", false},
                      NodeCase{"NoPortMatchesNoDefault", "http://10.0.0.8", false},
                      NodeCase{"NoPortMatchesNoExplicitPort", "http://10.0.0.8:3000", false},
                      NodeCase{"UpperCaseSslIsPlain", "http://relay.example:3000", true},
                      NodeCase{"UpperCaseSslNotTls", "https://relay.example:3000", false},
                      NodeCase{"Unknown", "https://10.0.0.9:3100", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(IdentityTest, NoNodeConnectionsMatchNothing) {
  Install(Place{});
  auto [match, err] = IsMatchNodeConnections("https://10.0.0.7:3100");
  EXPECT_FALSE(err);
  EXPECT_FALSE(match);
}

// ---------------------------------------------------------------------------
// Where a relay server may send forwarded requests.

struct AllowedCase {
  const char* name;
  const char* url;
  bool want;
};

class RelayAllowedTest : public IdentityTest, public ::testing::WithParamInterface<AllowedCase> {};

TEST_P(RelayAllowedTest, Decides) {
  Place p = relay();
  // Moves the main server's real-time service to 3100, which is then the port permitted for
  // main.example.
  p.mainServerNode = config::ConfigMainServerNode{"", "", 3100};
  p.nodeConnections = {{"10.0.0.7", "on", 3000}};
  Install(p);
  auto [allowed, err] = IsRequestAllowed(GetParam().url);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(allowed, GetParam().want);
}

// Permission is for a host and port together: main.example passes on 3100 but not on its
// application port 8443. The server itself passes by either of its two names, and a host found in
// none of the settings is refused without an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayAllowedTest,
    ::testing::Values(AllowedCase{"ItselfByAddress", "https://10.0.0.5:3000", true},
                      AllowedCase{"ItselfByRealtimeUrl", "https://relay1.example:3443", true},
                      AllowedCase{"MainServer", "https://main.example:3100", true},
                      AllowedCase{"MainApplicationPort", "https://main.example:8443", false},
                      AllowedCase{"NodeConnection", "https://10.0.0.7:3000", true},
                      AllowedCase{"Elsewhere", "https://203.0.113.9:3000", false},
                      AllowedCase{"Metadata", "http://169.254.169.254:80", false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The call origin of a user.

TEST_F(IdentityTest, UrlToCall) {
  registry::Store store;
  // Declared after the store it works on, so it is destroyed first.
  registry::WriteView view(store);
  auto& caller = view.FindOrAdd("caller");
  caller.UserID = "caller";
  caller.WebRTC.From = "https://10.0.0.5:3000";
  view.FindOrAdd("idle").UserID = "idle";

  EXPECT_EQ(GetUrlToCall(view, "caller").value, "https://10.0.0.5:3000");
  // Three outcomes are kept apart: a calling user gives the origin, a known user who is not
  // calling gives an empty text and no error, and an unknown user gives an empty text with an
  // error. The text alone cannot tell the last two apart.
  auto [none, noneErr] = GetUrlToCall(view, "idle");
  EXPECT_FALSE(noneErr);
  EXPECT_EQ(none, "");
  auto [missing, err] = GetUrlToCall(view, "nobody");
  ASSERT_TRUE(err);
  EXPECT_EQ(missing, "");
  EXPECT_THAT(err.Error(), ::testing::StartsWith(
                               "unable to get the calling party URL because it failed to get the "
                               "calling party's user information: userID:[nobody]\n"));
}

}  // namespace
}  // namespace kestrova::federation
