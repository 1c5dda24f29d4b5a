// Who may scrape /metrics: this machine (any loopback address) and the
// batch hosts; anyone else is refused exactly as the batch-host routes
// refuse, with 403 and the NG envelope.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "metrics/exposition.hpp"
#include "operations/metrics_endpoint.hpp"

namespace kestrova::operations {
namespace {

// One row of the address table. The name becomes part of the generated test's name, so it must be
// unique and hold letters, digits or underscores only.
struct AddressCase {
  const char* name;
  const char* ip;
  bool loopback;
};

class Loopback : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Loopback, Address) { EXPECT_EQ(IsLoopbackAddress(GetParam().ip), GetParam().loopback); }

INSTANTIATE_TEST_SUITE_P(Addresses, Loopback,
                         ::testing::Values(AddressCase{"V4Usual", "127.0.0.1", true},
                                           AddressCase{"V4OtherLoopback", "127.3.2.1", true},
                                           AddressCase{"V4Private", "10.0.0.1", false},
                                           AddressCase{"V4LooksLike", "128.0.0.1", false},
                                           AddressCase{"V4Prefix", "1.127.0.1", false},
                                           AddressCase{"V6Loopback", "::1", true},
                                           AddressCase{"V6Mapped", "::ffff:127.0.0.1", true},
                                           AddressCase{"V6MappedOther", "::ffff:10.0.0.1", false},
                                           AddressCase{"V6Other", "2001:db8::1", false},
                                           AddressCase{"Empty", "", false},
                                           AddressCase{"Text", "localhost", false},
                                           AddressCase{"WithPort", "127.0.0.1:80", false}),
                         [](const auto& info) { return info.param.name; });

class MetricsAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ConfigJSON root = config::Defaults();
    config::ConfigNode node;
    // The one permitted batch host. The 200 list below and the allowBatchHost part of the refusal
    // text both depend on this value.
    node.AllowBatchHost = {"10.1.2.3"};
    root.Node = node;
    config::SetForTest(root);
  }
  // The test configuration is shared by the whole process, so it has to be undone for the tests
  // that follow.
  void TearDown() override { config::ResetForTest(); }

  // Calls the handler directly, without a socket, so the caller's address is whatever the test
  // puts in RemoteIP.
  handling::HttpResponse scrape(const std::string& ip) {
    handling::HttpRequest req;
    req.Method = "GET";
    req.Path = "/metrics";
    req.RemoteIP = ip;
    handling::HttpResponse res;
    OnReceiveMetrics(req, res);
    return res;
  }
};

TEST_F(MetricsAccess, LoopbackAndBatchHostsGetTheExposition) {
  metrics::Registry::Default()
      .AddCounter("kestrova_access_test_total", "a series of this test")
      .Inc();
  for (const char* ip : {"127.0.0.1", "127.0.0.9", "::1", "10.1.2.3"}) {
    auto res = scrape(ip);
    EXPECT_EQ(res.Status, 200) << ip;
    EXPECT_EQ(res.ContentType, metrics::ExpositionContentType) << ip;
    // The newlines on both sides pin a complete sample line: a comment line naming the series, or
    // a value such as 10, would not match.
    EXPECT_NE(res.Body.find("\nkestrova_access_test_total 1\n"), std::string::npos) << ip;
  }
}

TEST_F(MetricsAccess, AnyoneElseIsRefusedAsTheBatchHostRoutesRefuse) {
  auto res = scrape("203.0.113.9");
  EXPECT_EQ(res.Status, 403);
  EXPECT_EQ(res.ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(
      res.Body,
      R"({"error":"not permitted request error: request_ip:[203.0.113.9] allowBatchHost:[[10.1.2.3]]","result":"ng"})");

  // A request without an address is refused too, but with its own message and without the host
  // list.
  auto none = scrape("");
  EXPECT_EQ(none.Status, 403);
  EXPECT_EQ(none.Body, R"({"error":"clientIP is not found","result":"ng"})");
}

TEST(DrainSetting, DefaultsToTenSecondsAndTakesPositiveValues) {
  struct Case {
    std::int64_t given;
    std::chrono::seconds expected;
  };
  // Zero and negative values fall back to 10 s; 25 is taken as given.
  for (auto c : {Case{0, std::chrono::seconds(10)}, Case{-3, std::chrono::seconds(10)},
                 Case{25, std::chrono::seconds(25)}}) {
    config::ConfigJSON root = config::Defaults();
    config::ConfigNode node;
    config::ConfigLimits limits;
    limits.DrainTimeout = c.given;
    node.Limits = limits;
    root.Node = node;
    config::SetForTest(root);
    EXPECT_EQ(config::GetLimits().DrainTimeout, c.expected) << c.given;
  }
  // There is no fixture here to clean up, so the test resets the configuration itself, then checks
  // that the default holds without any setting.
  config::ResetForTest();
  EXPECT_EQ(config::GetLimits().DrainTimeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kestrova::operations
