/*
 * Checks how SelectServerInfoFromUrl takes a server URL apart into host, TLS flag and port, which
 * values it returns next to an error, and the exact wording of that error. A table of URLs drives
 * one parameterised test, and a URL that cannot be parsed has a test of its own. The last test
 * covers the list of local addresses and its use in the defaults.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace kestrova::config {
namespace {

struct UrlCase {
  std::string name;
  std::string url;
  std::string host;
  bool ssl;
  std::int64_t port;
  std::string error;  // whole error text, empty for none
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of UrlCase.
// Failing cases are then shown by their URL.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class SelectServerInfoTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SelectServerInfoTest, HostTlsAndPort) {
  const auto& c = GetParam();
  auto [info, err] = SelectServerInfoFromUrl(c.url);
  // These three checks also run when an error is expected: the result still has to carry usable
  // values, such as host "h" and port 3000 for a port that is too large.
  EXPECT_EQ(info.URL, c.host);
  EXPECT_EQ(info.Ssl, c.ssl);
  EXPECT_EQ(info.Port.Value, c.port);
  if (c.error.empty()) {
    EXPECT_FALSE(err) << err.Error();
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.error);
  }
}

// A missing or empty port gives 3000 whatever the scheme, so https without a port does not mean
// 443. The brackets of an IPv6 address are dropped from the host. Case names become part of the
// test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Urls, SelectServerInfoTest,
    ::testing::Values(
        UrlCase{"WssHostPath", "wss://rt.example.com/socket/path", "rt.example.com", true, 3000,
                ""},
        UrlCase{"HttpAddressPort", "http://192.168.1.10:8080", "192.168.1.10", false, 8080, ""},
        UrlCase{"HttpsNoPort", "https://chat.example.com/", "chat.example.com", true, 3000, ""},
        UrlCase{"UpperCaseScheme", "HTTPS://chat.example.com:443", "chat.example.com", true, 443,
                ""},
        UrlCase{"WsPlain", "ws://10.0.0.1:3001/", "10.0.0.1", false, 3001, ""},
        UrlCase{"IPv6", "https://[::1]:4443/x", "::1", true, 4443, ""},
        UrlCase{"EmptyPort", "http://h:/", "h", false, 3000, ""},
        UrlCase{"PortTooLarge", "http://h:99999999999999999999/", "h", false, 3000,
                "invalid port: port:[99999999999999999999] error:[strconv.Atoi: parsing "
                "\"99999999999999999999\": value out of range]"},
        UrlCase{"NoSchemeNoHost", "chat.example.com", "", false, 3000,
                "specified URL is invalid: url:[chat.example.com]\nURL is invalid "
                "url:[chat.example.com]"},
        UrlCase{
            "SchemeNoHost", "mailto:someone", "", false, 3000,
            "specified URL is invalid: url:[mailto:someone]\nURL is invalid url:[mailto:someone]"},
        UrlCase{"Empty", "", "", false, 3000,
                "specified URL is invalid: url:[]\nURL is invalid url:[]"}),
    [](const auto& info) { return info.param.name; });

TEST(SelectServerInfoUnparsable, ReportsTheParseFailure) {
  // The space in the host makes parsing itself fail, which gives a different second line from that
  // of a URL that parses but has no host.
  auto [info, err] = SelectServerInfoFromUrl("http://a b/%zz");
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.Error().starts_with("specified URL is invalid: url:[http://a b/%zz]\nfailed to "
                              "parse url: url:[http://a b/%zz] error:["))
      << err.Error();
  EXPECT_EQ(info.Port.Value, 3000);
}

TEST(GetLocalIpAddressTest, DottedIPv4WithLoopback) {
  auto [addresses, err] = GetLocalIpAddress();
  ASSERT_FALSE(err) << err.Error();
  ASSERT_FALSE(addresses.empty());
  bool loopback = false;
  for (const auto& a : addresses) {
    in_addr parsed{};
    // inet_pton returns 1 only for a well-formed dotted address, so an IPv6 address or an
    // interface name in the list would fail here.
    EXPECT_EQ(inet_pton(AF_INET, a.c_str(), &parsed), 1) << a;
    loopback = loopback || a == "127.0.0.1";
  }
  EXPECT_TRUE(loopback);
  // The defaults allow the machine's own addresses to call the batch API.
  EXPECT_EQ(Defaults().Node->AllowBatchHost, addresses);
}

}  // namespace
}  // namespace kestrova::config
