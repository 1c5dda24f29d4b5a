// node.limits: every value falls back to its default when absent, zero or
// negative, so a file written before the block existed keeps working.
#include "config/config.hpp"

#include <gtest/gtest.h>

namespace kestrova::config {
namespace {

using namespace std::chrono_literals;

// One row of the table: given goes into node.limits as it is, with nullopt for a block that is
// absent, and expected is what GetLimits must then return.
struct LimitsCase {
  const char* name;
  std::optional<ConfigLimits> given;
  Limits expected;
};

class LimitsTest : public ::testing::TestWithParam<LimitsCase> {
 protected:
  void TearDown() override { ResetForTest(); }
};

TEST_P(LimitsTest, FillsInTheDefaults) {
  ConfigJSON root = Defaults();
  root.Node.emplace();
  root.Node->Limits = GetParam().given;
  // GetLimits takes no argument and reads the installed configuration, so root has to be complete
  // before this call.
  SetForTest(root);
  auto limits = GetLimits();
  EXPECT_EQ(limits.HeaderTimeout, GetParam().expected.HeaderTimeout);
  EXPECT_EQ(limits.IdleTimeout, GetParam().expected.IdleTimeout);
  EXPECT_EQ(limits.TLSHandshakeTimeout, GetParam().expected.TLSHandshakeTimeout);
  EXPECT_EQ(limits.TaskQueue, GetParam().expected.TaskQueue);
  EXPECT_EQ(limits.DBIdleConnections, GetParam().expected.DBIdleConnections);
  EXPECT_EQ(limits.IOUring, GetParam().expected.IOUring);
}

// The queue value goes into both TaskQueue and DBIdleConnections, so one argument covers two
// limits. The io_uring setting stays unset, which leaves IOUring at its default in each case.
ConfigLimits limits(std::int64_t header, std::int64_t idle, std::int64_t tls, std::int64_t queue) {
  ConfigLimits l;
  l.HeaderTimeout = header;
  l.IdleTimeout = idle;
  l.TLSHandshakeTimeout = tls;
  l.TaskQueue = queue;
  l.DBIdleConnections = queue;
  return l;
}

// Expected values with four entries leave the idle connections and IOUring at the defaults of
// Limits. "Given" needs a fifth entry because limits(5, 7, 3, 20) also asks for 20 idle
// connections.
INSTANTIATE_TEST_SUITE_P(Values, LimitsTest,
                         ::testing::Values(LimitsCase{"Absent", std::nullopt, Limits{60s, 75s, 60s, 10000}},
                                           LimitsCase{"Zero", limits(0, 0, 0, 0), Limits{60s, 75s, 60s, 10000}},
                                           LimitsCase{"Negative", limits(-1, -5, -1, -3),
                                                      Limits{60s, 75s, 60s, 10000}},
                                           LimitsCase{"Given", limits(5, 7, 3, 20), Limits{5s, 7s, 3s, 20, 20}}),
                         [](const auto& info) { return info.param.name; });

TEST(LimitsFileTest, ReadFromTheFileAsNumbersOrTexts) {
  ConfigJSON root;
  auto err = support::DecodeRecord(
      R"({"node":{"limits":{"header_timeout":"9","idle_timeout":8,"tls_handshake_timeout":7,"task_queue":"6"}}})",
      root);
  ASSERT_FALSE(err) << err.Error();
  // There is no fixture to clean up here, so the test resets by hand at its end. The ASSERT that
  // could leave early stands before this line, when nothing has been installed yet.
  SetForTest(root);
  auto l = GetLimits();
  EXPECT_EQ(l.HeaderTimeout, 9s);
  EXPECT_EQ(l.IdleTimeout, 8s);
  EXPECT_EQ(l.TLSHandshakeTimeout, 7s);
  EXPECT_EQ(l.TaskQueue, 6u);
  ResetForTest();
}

TEST(LimitsFileTest, IdleDatabaseConnectionsAndTheWritePath) {
  // A missing or negative idle count gives 0. Of the io_uring values tried, only "off" turns it
  // off; a missing or empty one leaves it on.
  struct Case {
    const char* limits;
    int idle;
    bool ioUring;
  } cases[] = {
      {R"({})", 0, true},
      {R"({"db_idle_connections":4,"io_uring":"off"})", 4, false},
      {R"({"db_idle_connections":"2","io_uring":"on"})", 2, true},
      {R"({"db_idle_connections":-1,"io_uring":""})", 0, true},
  };
  for (const auto& c : cases) {
    ConfigJSON root;
    // The fragment is wrapped into a whole document: {} becomes {"node":{"limits":{}}}.
    auto err = support::DecodeRecord(std::string(R"({"node":{"limits":)") + c.limits + "}}", root);
    ASSERT_FALSE(err) << c.limits << ": " << err.Error();
    SetForTest(root);
    auto l = GetLimits();
    EXPECT_EQ(l.DBIdleConnections, c.idle) << c.limits;
    EXPECT_EQ(l.IOUring, c.ioUring) << c.limits;
    ResetForTest();
  }
}

}  // namespace
}  // namespace kestrova::config
