/*
 * Checks three parts of starting up: the configuration dump in the info log, the choice of a
 * thread limit, and running until a signal asks the process to stop. Logger and configuration are
 * shared by the whole process, so the dump's fixture resets them around its test and sends the log
 * to a temporary directory. The signal test likewise puts the thread's signal mask back.
 */
#include "startup/execute.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "config/config.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "startup/service.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::startup {
namespace {

class ConfigurationDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Logger::Instance().ResetForTest();
    ASSERT_FALSE(logging::SetUpUnder(dir_.Path() + "/", {{"info", "info.log"}}, false));
  }
  // Runs before dir_ is destroyed, so the logger is reset while its directory still exists.
  void TearDown() override {
    logging::Logger::Instance().ResetForTest();
    config::ResetForTest();
  }
  testutil::TempDir dir_;
};

TEST_F(ConfigurationDumpTest, SecretsMaskedKeysSortedOnlyTheShownNodeKeys) {
  config::ConfigJSON root;
  root.DB = config::ConfigDB{};
  root.DB->DBHost = "db";
  root.DB->DBPort = 5432;
  root.DB->DBPassword = "s3cret";
  root.Node.emplace();
  root.Node->Port = 3000;
  root.Node->IceServers = {{"stun:x", "u", "ice-secret"}};
  root.Node->AllowBatchHost = {"127.0.0.1"};
  root.Node->Proxy =
      config::ConfigProxy{"proxy", 8080, config::ConfigBasicAuthorization{"pu", "pp"}};
  config::SetForTest(root);
  ASSERT_FALSE(LoggingOfConfiguration());

  std::string log = dir_.Read("info.log");
  EXPECT_NE(log.find("] Starting server.\n"), std::string::npos) << log;
  auto begin = log.find("\n---------------- Configuration ----------------\n{\n");
  ASSERT_NE(begin, std::string::npos) << log;
  EXPECT_NE(log.find("\n}\n-----------------------------------------------\n"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  // Searched with its quotes, since two bare letters could turn up elsewhere in the log.
  EXPECT_EQ(log.find("\"pp\""), std::string::npos);
  EXPECT_EQ(log.find("ice-secret"), std::string::npos);  // iceServers are not shown
  EXPECT_NE(log.find("\"dbpwd\": \"********\""), std::string::npos);
  EXPECT_NE(log.find("\"logdbpwd\": \"\""), std::string::npos);  // empty stays empty
  EXPECT_NE(log.find("\"password\": \"********\""), std::string::npos);
  EXPECT_LT(log.find("\"DB\": {"), log.find("\"node\": {"));
  EXPECT_LT(log.find("\"allowBatchHost\""), log.find("\"cluster\""));
  EXPECT_NE(log.find("\"port\": 3000"), std::string::npos);
}

struct LimitCase {
  int cpus;
  std::int64_t core;
  int limit;
};

class ThreadLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ThreadLimitTest, SmallerOfCpusAndCore) {
  EXPECT_EQ(ComputeThreadLimit(GetParam().cpus, GetParam().core), GetParam().limit);
}

// A core value of zero or less sets no limit, so 4 CPUs with 0 or -3 give 4. Otherwise the smaller
// number wins: 8 and 2 give 2.
INSTANTIATE_TEST_SUITE_P(Cores, ThreadLimitTest,
                         ::testing::Values(LimitCase{8, 2, 2}, LimitCase{2, 8, 2},
                                           LimitCase{4, 4, 4}, LimitCase{4, 0, 4},
                                           LimitCase{4, -3, 4}, LimitCase{4, 1, 1}));

TEST(RunUntilStoppedTest, ReturnsOnTerminate) {
  sigset_t before;
  // With a null new mask the call changes nothing and only reads the current one.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  bool started = false;
  auto [sig, err] = RunUntilStopped([&] {
    started = true;
    kill(getpid(), SIGTERM);  // blocked, so it waits for sigwait
  });
  // Restored before the ASSERT, which may leave the test early and would otherwise pass a changed
  // mask on to later tests.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(started);
  EXPECT_EQ(sig, SIGTERM);
}

}  // namespace
}  // namespace kestrova::startup
