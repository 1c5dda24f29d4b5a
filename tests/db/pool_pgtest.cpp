#include "db/db_fixture.hpp"
#include "db/query_support.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <pqxx/pqxx>

namespace kestrova::db::test {
namespace {

using namespace std::chrono_literals;

// A loopback port on which nothing listens: bound, then closed again.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class PoolTest : public DbTest {
 protected:
  void TearDown() override {
    SetSleepForTest(nullptr);
    // Leave the process-wide pool as the other tests expect it.
    Close();
    // Skipped tests (no cluster) have no database to go back to.
    if (Database()) OpenPool();
    DbTest::TearDown();
  }
};

TEST_F(PoolTest, OpenWhenOpenDoesNotConnectAgain) {
  bool slept = false;
  SetSleepForTest([&](std::chrono::milliseconds) { slept = true; });
  auto before = CurrentPool();
  EXPECT_FALSE(Open("127.0.0.1", closedPort(), "nobody", "x", "nodb"));
  EXPECT_FALSE(slept);
  EXPECT_EQ(CurrentPool(), before);
}

TEST_F(PoolTest, RetryScheduleThenMaskedError) {
  Close();
  std::vector<long long> waits;
  SetSleepForTest([&](std::chrono::milliseconds ms) { waits.push_back(ms.count()); });
  int port = closedPort();

  ::testing::internal::CaptureStdout();
  auto err = Open("127.0.0.1", port, "kt user", "s3cret pass'word", "kt_db");
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(waits, (std::vector<long long>{5000, 5000, 10000, 10000, 10000, 20000, 20000, 20000, 20000, 30000,
                                           30000, 30000, 30000, 30000, 30000}));
  ASSERT_TRUE(err);
  std::string prefix = "failed to prepare access to PostgreSQL database: host:[127.0.0.1] port:[" +
                       std::to_string(port) + "] user:[kt user] password:[********] DBName:[kt_db] error:[";
  EXPECT_EQ(err.Error().rfind(prefix, 0), 0u) << err.Error();
  EXPECT_EQ(err.Error().find("s3cret"), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(CurrentPool(), nullptr);

  for (int i = 1; i <= 15; ++i) {
    std::string line = "DB connection failed. Will reconnect after a certain time: retryCount:[" +
                       std::to_string(i) + "] retryInterval:[" + std::to_string(waits[i - 1]) + "(ms)]";
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("retryCount:[16]"), std::string::npos);
}

TEST_F(PoolTest, OpenSucceedsOnALaterAttemptAndStopsRetrying) {
  Close();
  auto cluster = *testutil::TestPgFromEnv();
  std::unique_ptr<testutil::ScratchDatabase> late;
  std::string name;
  int waits = 0;
  {
    // Learn a free name, then let the database appear during the second wait.
    testutil::ScratchDatabase probe(cluster, "kt_late");
    name = probe.Params().dbname;
  }
  SetSleepForTest([&](std::chrono::milliseconds) {
    if (++waits == 2) {
      late = std::make_unique<testutil::ScratchDatabase>(cluster, "kt_late");
      pqxx::connection admin(cluster.ConnString());
      pqxx::nontransaction tx(admin);
      tx.exec("ALTER DATABASE " + tx.quote_name(late->Params().dbname) + " RENAME TO " + tx.quote_name(name));
    }
  });
  ::testing::internal::CaptureStdout();
  auto err = Open(cluster.host, cluster.port, cluster.user, cluster.password, name);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.Error();
  EXPECT_EQ(waits, 2);
  EXPECT_NE(out.find("retryCount:[2] retryInterval:[5000(ms)]"), std::string::npos) << out;
  EXPECT_EQ(out.find("retryCount:[3]"), std::string::npos);
  Close();
  pqxx::connection admin(cluster.ConnString());
  pqxx::nontransaction tx(admin);
  tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name) + " WITH (FORCE)");
}

TEST_F(PoolTest, WrongPasswordIsAConnectionFailure) {
  Close();
  const auto& p = Database()->Params();
  SetSleepForTest([](std::chrono::milliseconds) {});
  ::testing::internal::CaptureStdout();
  auto err = Open(p.host, p.port, p.user, p.password + "x", p.dbname);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("password authentication failed"), std::string::npos) << err.Error();
  EXPECT_EQ(err.Error().find(p.password), std::string::npos);
}

TEST_F(PoolTest, ServerPoolKeepsNoIdleConnections) {
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("s")});
  ASSERT_FALSE(FetchSession(Id("s")).err);
  EXPECT_EQ(CurrentPool()->OpenCount(), 0);
}

TEST_F(PoolTest, IdleKeepingPoolReusesConnections) {
  Close();
  const auto& p = Database()->Params();
  ASSERT_FALSE(OpenWithLimits(p.host, p.port, p.user, p.password, p.dbname, PoolLimits{5, 2, 30s}));
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("s")});
  auto pid = [] {
    auto [rows, err] = detail::Query("SELECT pg_backend_pid()::text AS pid");
    return err ? std::string() : std::string(rows[0][0].c_str());
  };
  auto first = pid();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(CurrentPool()->OpenCount(), 1);
  EXPECT_EQ(pid(), first);
  ASSERT_FALSE(FetchSession(Id("s")).err);
  EXPECT_EQ(CurrentPool()->OpenCount(), 1);
}

TEST_F(PoolTest, ManyThreadsShareTheCap) {
  const int kThreads = 40;
  for (int i = 0; i < kThreads; ++i) {
    AddUser(Id("u" + std::to_string(i)));
    AddSession({.userID = Id("u" + std::to_string(i)), .sessionID = Id("s" + std::to_string(i))});
  }
  auto pool = CurrentPool();
  std::atomic<int> failures{0}, maxOpen{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      int n = pool->OpenCount();
      int seen = maxOpen.load();
      while (n > seen && !maxOpen.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto [s, err] = FetchSession(Id("s" + std::to_string(i)));
        if (err || s.UserID != Id("u" + std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(maxOpen, kPoolLimits.MaxOpen);
  EXPECT_EQ(pool->OpenCount(), 0);
}

TEST_F(PoolTest, CallersBeyondTheCapWaitForAConnection) {
  Pool pool(Database()->Params().ConnString(), PoolLimits{2, 0, 30s});
  auto a = pool.Acquire();
  auto b = pool.Acquire();
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  std::atomic<bool> got{false};
  std::thread third([&] {
    auto c = pool.Acquire();
    got = !c.err;
  });
  EXPECT_EQ(pool.OpenCount(), 2);
  a.value = Lease{};  // give one back
  third.join();
  EXPECT_TRUE(got);
  EXPECT_LE(pool.OpenCount(), 1);
}

TEST_F(PoolTest, ClosedPoolRefuses) {
  Close();
  EXPECT_EQ(FetchSession("x").err.Error(),
            "Failed to fetch session information: sql:[SELECT TT_SESSION.expiration_, TM_USER.user_state, "
            "TT_SESSION.user_id, TM_USER.connect_state, TT_SESSION.sess_data, TT_SESSION.device_token FROM "
            "TT_SESSION INNER JOIN TM_USER ON TT_SESSION.user_id = TM_USER.id WHERE TT_SESSION.session_id = $1] "
            "sessionID:[x] error:[sql: database is closed]");
  EXPECT_EQ(FetchSessionForAdministrator("x").value.ErrorField, "rs_error_db_faild");
  EXPECT_TRUE(DeleteDeviceToken("x"));
}

// The database disappears while the server runs: every query fails with its
// own message and nothing crashes.
TEST_F(PoolTest, DatabaseGoesAway) {
  auto cluster = testutil::TestPgFromEnv();
  testutil::ScratchDatabase doomed(*cluster, "kt_gone");
  Close();
  const auto& p = doomed.Params();
  ASSERT_FALSE(Open(p.host, p.port, p.user, p.password, p.dbname));
  doomed.Exec("INSERT INTO TM_USER (id) VALUES ('u'); INSERT INTO TT_SESSION (id, session_id, user_id, "
              "expiration_) VALUES ('1', 's', 'u', now() + interval '1 hour')");
  ASSERT_FALSE(FetchSession("s").err);

  doomed.Drop();

  auto contains = [](const KTError& err, const std::string& text) {
    return err && err.Error().find(text) != std::string::npos;
  };
  EXPECT_TRUE(contains(FetchSession("s").err, "Failed to fetch session information: sql:["));
  auto admin = FetchSessionForAdministrator("s");
  EXPECT_EQ(admin.err.Error(), "DB connection failed.");
  EXPECT_EQ(admin.value.ErrorField, "rs_error_db_faild");
  EXPECT_TRUE(contains(FetchConnectState("u").err, "Failed to fetch connection state: sql:["));
  EXPECT_TRUE(contains(FetchDBVersion().err, "failed to get DB version information: sql:["));
  EXPECT_TRUE(contains(FetchFullBrowserPath().err, "failed to get Kestrova basic URL: sql:["));
  EXPECT_TRUE(DeleteSession("1", false));
  EXPECT_TRUE(UpdateDeviceToken("a", "b"));
  EXPECT_TRUE(DeleteDeviceToken("a"));
  auto unread = FetchUnreadMessageCount("u");
  EXPECT_EQ(unread.value, -1);
  EXPECT_TRUE(contains(unread.err, "failed to get unread count: sql:["));
  EXPECT_TRUE(contains(FetchChatMembersToNotify("c", "", {}, false).err,
                       "failed to get the chat members to be notified: sql:["));
  EXPECT_TRUE(contains(FetchChatMembersToMultiPostNotify({"c"}, "").err,
                       "failed to get the chat members to be notified: sql:["));
  EXPECT_TRUE(contains(FetchChatManagerToNotify("c").err, "failed to get the chat administrator to be notified"));
  EXPECT_TRUE(contains(FetchSessionNotifyMember({"u"}).err, "userIDs:[[u]] error:["));
  EXPECT_TRUE(contains(FetchReactionUserSetting("c", "u").err,
                       "failed to get Reaction Notification Setting information"));
  EXPECT_TRUE(contains(FetchChatName("c").err, "failed to get ChatName: sql:["));
  EXPECT_EQ(CurrentPool()->OpenCount(), 0);
}

TEST_F(PoolTest, FailedWriteIsRolledBackAndReported) {
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("s1"), .deviceToken = Id("old")});
  AddSession({.userID = Id("u"), .sessionID = Id("s2"), .deviceToken = Id("old")});
  // A trigger refuses the second row's change after the first one was made.
  Exec("CREATE OR REPLACE FUNCTION kt_refuse() RETURNS trigger AS $$ BEGIN "
       "IF NEW.session_id = " + testutil::SqlQuote(Id("s2")) + " THEN RAISE EXCEPTION 'refused'; END IF; "
       "RETURN NEW; END $$ LANGUAGE plpgsql; "
       "CREATE TRIGGER kt_refuse BEFORE UPDATE ON TT_SESSION FOR EACH ROW EXECUTE FUNCTION kt_refuse()");
  auto err = UpdateDeviceToken(Id("old"), Id("new"));
  auto err2 = DeleteDeviceToken(Id("old"));
  Exec("DROP TRIGGER kt_refuse ON TT_SESSION");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("refused"), std::string::npos) << err.Error();
  EXPECT_TRUE(err2);
  EXPECT_EQ(QueryValue("SELECT count(*) FROM TT_SESSION WHERE device_token = " + testutil::SqlQuote(Id("old"))),
            "2");
}

}  // namespace
}  // namespace kestrova::db::test
