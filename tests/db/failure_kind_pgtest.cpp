// Which failures say that the database could not be reached (so that an
// accepted event waits for it) and which say that a statement failed (so
// that waiting would change nothing), against the real server: refused
// connections, a backend ended under a held connection, a server that
// accepts and never answers, a database gone while the pool is open; and
// statements the server refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/db_fixture.hpp"
#include "db/query_support.hpp"
#include "testutil/loopback.hpp"
#include "testutil/silent_listener.hpp"

namespace kestrova::db::test {
namespace {

using namespace std::chrono_literals;

const char* kindName(ErrorKind kind) {
  return kind == ErrorKind::Unavailable ? "Unavailable" : "Failure";
}

class FailureKindTest : public DbTest {
 protected:
  void TearDown() override {
    Close();
    if (Database()) OpenPool();
    DbTest::TearDown();
  }
};

struct StatementCase {
  const char* name;
  std::string sql;
};

TEST_F(FailureKindTest, StatementsTheServerRefusesAreFailures) {
  const std::vector<StatementCase> cases = {
      {"syntax", "SELEC 1"},
      {"unknown table", "SELECT * FROM kt_no_such_table"},
      {"bad cast", "SELECT 'x'::integer"},
      {"division by zero", "SELECT 1 / 0"},
      {"cancelled by its time limit", "SET statement_timeout = 1; SELECT pg_sleep(1)"},
  };
  for (const auto& c : cases) {
    auto [rows, err] = detail::query(c.sql);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(kindName(err.Kind()), std::string("Failure")) << c.name << ": " << err.Error();
    EXPECT_FALSE(IsUnreachable(err)) << c.name;
  }
  // The pool is fine afterwards.
  EXPECT_FALSE(detail::query("SELECT 1").err);
  // A session that does not exist is no outage either.
  auto missing = FetchSession(Id("nobody"));
  ASSERT_TRUE(missing.err);
  EXPECT_FALSE(IsUnreachable(missing.err)) << missing.err.Error();
}

TEST_F(FailureKindTest, ARefusedConnectionIsUnreachable) {
  const auto& p = Database()->Params();
  Pool pool(
      ConnectionString("127.0.0.1", testutil::ClosedLoopbackPort(), p.user, p.password, p.dbname),
      DefaultPoolLimits);
  auto err = pool.Ping();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsUnreachable(err)) << err.Error();
  EXPECT_EQ(pool.OpenCount(), 0);
}

TEST_F(FailureKindTest, ABackendEndedUnderAHeldConnectionIsUnreachable) {
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("s")});
  ConnectionScope oneConnection;
  auto [rows, err] = detail::query("SELECT pg_backend_pid()::text AS pid");
  ASSERT_FALSE(err) << err.Error();
  std::string pid = rows[0][0].c_str();
  // As a server that shuts down ends its backends; the signal takes effect
  // a moment later.
  Exec("SELECT pg_terminate_backend(" + pid + ")");
  auto until = std::chrono::steady_clock::now() + 30s;
  while (QueryValue("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) != "0") {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "backend " << pid << " still there";
    std::this_thread::sleep_for(10ms);
  }

  auto broken = FetchSession(Id("s"));
  ASSERT_TRUE(broken.err);
  EXPECT_TRUE(IsUnreachable(broken.err)) << broken.err.Error();
  // The broken connection is not used again: the next look-up opens another.
  auto again = FetchSession(Id("s"));
  EXPECT_FALSE(again.err) << again.err.Error();
}

TEST_F(FailureKindTest, AServerThatNeverAnswersTimesOutAsUnreachable) {
  testutil::SilentListener silent;
  const auto& p = Database()->Params();
  Pool pool(ConnectionString("127.0.0.1", silent.Port(), p.user, p.password, p.dbname),
            DefaultPoolLimits);
  auto start = std::chrono::steady_clock::now();
  auto err = pool.Ping();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsUnreachable(err)) << err.Error();
  // Bounded by the connect time-out rather than by TCP's own patience
  // (minutes); generous for a loaded machine.
  EXPECT_LT(took, ConnectTimeout + 20s);
  EXPECT_EQ(pool.OpenCount(), 0);
}

// Every query of the folder passes the kind on through its own message.
TEST_F(FailureKindTest, EveryQueryOfAnUnreachableDatabaseSaysSo) {
  auto cluster = testutil::TestPgFromEnv();
  testutil::ScratchDatabase doomed(*cluster, "kt_kind");
  Close();
  const auto& p = doomed.Params();
  ASSERT_FALSE(Open(p.host, p.port, p.user, p.password, p.dbname));
  doomed.Drop();

  struct QueryCase {
    const char* name;
    std::function<KTError()> run;
  };
  const std::vector<QueryCase> cases = {
      {"FetchSession", [] { return FetchSession("s").err; }},
      {"FetchSessionForAdministrator", [] { return FetchSessionForAdministrator("s").err; }},
      {"FetchConnectState", [] { return FetchConnectState("u").err; }},
      {"FetchDBVersion", [] { return FetchDBVersion().err; }},
      {"FetchFullBrowserPath", [] { return FetchFullBrowserPath().err; }},
      {"FetchUnreadMessageCount", [] { return FetchUnreadMessageCount("u").err; }},
      {"DeleteDeviceToken", [] { return DeleteDeviceToken("a"); }},
      {"FetchChatMembersToNotify", [] { return FetchChatMembersToNotify("c", "", {}, false).err; }},
      {"FetchChatMembersToMultiPostNotify",
       [] { return FetchChatMembersToMultiPostNotify({"c"}, "").err; }},
      {"FetchChatManagerToNotify", [] { return FetchChatManagerToNotify("c").err; }},
      {"FetchSessionNotifyMember", [] { return FetchSessionNotifyMember({"u"}).err; }},
      {"FetchReactionUserSetting", [] { return FetchReactionUserSetting("c", "u").err; }},
      {"FetchChatName", [] { return FetchChatName("c").err; }},
  };
  for (const auto& c : cases) {
    auto err = c.run();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(IsUnreachable(err)) << c.name << ": " << err.Error();
  }
  // Input refused before any query is no outage.
  EXPECT_FALSE(IsUnreachable(FetchSession("").err));
  EXPECT_FALSE(IsUnreachable(FetchChatName("").err));
}

}  // namespace
}  // namespace kestrova::db::test
