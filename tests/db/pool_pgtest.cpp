/*
 * Tests the connection pool, its limits and its waiting callers, and how queries behave when
 * connections fail, all against a live PostgreSQL server. Some tests build a small Pool of their
 * own; others close and reopen the process-wide one, which TearDown puts back. A connection is
 * recognised by the process id of its backend, so an equal pid means it was reused and a different
 * one that it was replaced. Callers that have to wait run on threads of their own, and a test
 * gives a connection back only after the pool has counted them as waiting. Retry delays go through
 * a hook and take no real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <pqxx/pqxx>
#include <thread>

#include "db/db_fixture.hpp"
#include "db/query_support.hpp"
#include "testutil/loopback.hpp"

namespace kestrova::db::test {
namespace {

using namespace std::chrono_literals;

// Polls until the condition holds; false after ten seconds.
bool eventually(const std::function<bool()>& condition) {
  // The condition is tested before the clock, so one that already holds returns at once. It may be
  // called thousands of times and should have no side effects.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits until a connection born before now is past the lifetime.
void outlive(std::chrono::seconds lifetime) {
  // The clock starts here, after the connection in question was opened, so on return its age is at
  // least the lifetime. The lifetime has to stay below the ten seconds eventually allows.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - start >= lifetime; }));
}

// The backend serving a lease, or "" when the query fails.
std::string backendPid(Lease& lease) {
  // An exception becomes an empty string, so callers must check for it before they compare pids.
  // The returned string is built before the temporary query result goes away, so the character
  // pointer is still valid when it is copied.
  try {
    pqxx::nontransaction tx(lease.Connection());
    return tx.exec("SELECT pg_backend_pid()")[0][0].c_str();
  } catch (const std::exception&) {
    return "";
  }
}

// Borrows from the pool (queueing when it is full), runs whileHeld and
// tells which backend served.
Result<std::string> borrowPid(Pool& pool, const std::function<void()>& whileHeld = {}) {
  // The lease lives until the function returns, so both whileHeld and the pid query run while the
  // connection is taken. Leaving the function gives it back.
  auto [lease, err] = pool.Acquire();
  if (err) return {"", err};
  if (whileHeld) whileHeld();
  return {backendPid(lease), {}};
}

// The backend serving this thread's next query through the process-wide pool.
Result<std::string> queryPid() {
  // Goes through detail::query like the real fetches do, so it follows the same rules on scopes
  // and on giving connections back.
  auto [rows, err] = detail::query("SELECT pg_backend_pid()::text AS pid");
  if (err) return {"", err};
  return {rows[0][0].c_str(), {}};
}

// Another request, on a thread of its own. Should it still be waiting when
// the test gives up on it, closing the pool fails it so that it can be
// joined.
class Borrower {
 public:
  // The thread writes the result first and then sets the flag. Because the flag is atomic, whoever
  // sees it set also sees the complete result, with no further lock.
  Borrower(Pool& pool, std::function<Result<std::string>()> work)
      : pool_(pool), thread_([this, work = std::move(work)] {
          result_ = work();
          done_ = true;
        }) {}
  ~Borrower() {
    // Joining a thread that still waits for a connection would hang the test run. Closing the pool
    // makes its Acquire fail. The pool must therefore outlive the Borrower, so tests declare it
    // first.
    if (!done_) pool_.Close();
    thread_.join();
  }
  Borrower(const Borrower&) = delete;
  Borrower& operator=(const Borrower&) = delete;

  // Blocks for up to ten seconds. On false the result may still be written to and must not be
  // read.
  bool Finished() const {
    return eventually([&] { return done_.load(); });
  }
  // Once Finished.
  const Result<std::string>& Outcome() const { return result_; }

 private:
  Pool& pool_;
  Result<std::string> result_;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: starts once the rest exists
};

class PoolTest : public DbTest {
 protected:
  void TearDown() override {
    // First of all, because the hook may hold references to local variables of a test that has
    // ended, and opening the pool below could call it.
    SetSleepForTest(nullptr);
    // Leave the process-wide pool as the other tests expect it.
    Close();
    // Skipped tests (no cluster) have no database to go back to.
    if (Database()) OpenPool();
    DbTest::TearDown();
  }
};

// The port is closed and the credentials are made up, so success without a single wait shows that
// no connection was tried. The pool in use stays the same object.
TEST_F(PoolTest, OpenWhenOpenDoesNotConnectAgain) {
  bool slept = false;
  SetSleepForTest([&](std::chrono::milliseconds) { slept = true; });
  auto before = CurrentPool();
  EXPECT_FALSE(Open("127.0.0.1", testutil::ClosedLoopbackPort(), "nobody", "x", "nodb"));
  EXPECT_FALSE(slept);
  EXPECT_EQ(CurrentPool(), before);
}

// The waits are 2 of 5, 3 of 10, 4 of 20 and 6 of 30 seconds: 15 waits or 300 seconds in all,
// which the hook records instead of sleeping. After the last one the error is returned and no pool
// is left behind.
TEST_F(PoolTest, RetryScheduleThenMaskedError) {
  Close();
  std::vector<long long> waits;
  SetSleepForTest([&](std::chrono::milliseconds ms) { waits.push_back(ms.count()); });
  int port = testutil::ClosedLoopbackPort();

  ::testing::internal::CaptureStdout();
  // The blank and the quote have to survive the making of the connection string. The password must
  // show up neither in the error nor in the log output.
  auto err = Open("127.0.0.1", port, "kt user", "s3cret pass'word", "kt_db");
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(waits, (std::vector<long long>{5000, 5000, 10000, 10000, 10000, 20000, 20000, 20000,
                                           20000, 30000, 30000, 30000, 30000, 30000, 30000}));
  ASSERT_TRUE(err);
  std::string prefix = "failed to prepare access to PostgreSQL database: host:[127.0.0.1] port:[" +
                       std::to_string(port) +
                       "] user:[kt user] password:[********] DBName:[kt_db] error:[";
  EXPECT_EQ(err.Error().rfind(prefix, 0), 0u) << err.Error();
  EXPECT_EQ(err.Error().find("s3cret"), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(CurrentPool(), nullptr);

  // Retry counts start at 1 and the list at 0, so retry 3 is logged with waits[2], 10000 ms.
  for (int i = 1; i <= 15; ++i) {
    std::string line = "DB connection failed. Will reconnect after a certain time: retryCount:[" +
                       std::to_string(i) + "] retryInterval:[" + std::to_string(waits[i - 1]) +
                       "(ms)]";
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
    // The probe database is dropped at the end of this block, which leaves the name free for the
    // attempts that have to fail.
    name = probe.Params().dbname;
  }
  SetSleepForTest([&](std::chrono::milliseconds) {
    // The first attempt and the one after the first wait find no database. It is made during the
    // second wait, so the third attempt succeeds. A scratch database chooses its own name, hence
    // the renaming to the one Open is already trying.
    if (++waits == 2) {
      late = std::make_unique<testutil::ScratchDatabase>(cluster, "kt_late");
      pqxx::connection admin(cluster.ConnString());
      pqxx::nontransaction tx(admin);
      tx.exec("ALTER DATABASE " + tx.quote_name(late->Params().dbname) + " RENAME TO " +
              tx.quote_name(name));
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
  // DROP DATABASE cannot run inside a transaction block, so a nontransaction is used. The database
  // no longer has the name it was created under, so it is dropped by its new name here, after
  // Close has let go of it.
  pqxx::nontransaction tx(admin);
  tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name) + " WITH (FORCE)");
}

// A rejected password goes through the same retries as an unreachable server, and the empty hook
// makes them instant. The server's own words reach the error, the password does not; as the one
// tried is the real one plus "x", the last check covers both.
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

// The default pool closes a connection as soon as it is given back with nobody waiting, so the
// count is zero right after a fetch.
TEST_F(PoolTest, ServerPoolKeepsNoIdleConnections) {
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("s")});
  ASSERT_FALSE(FetchSession(Id("s")).err);
  EXPECT_EQ(CurrentPool()->OpenCount(), 0);
}

TEST_F(PoolTest, IdleKeepingPoolReusesConnections) {
  Close();
  const auto& p = Database()->Params();
  // The limits are the connections open at once, the idle ones kept, and the lifetime. With two
  // idle ones allowed, a connection given back stays open and the next query gets the same
  // backend.
  ASSERT_FALSE(OpenWithLimits(p.host, p.port, p.user, p.password, p.dbname, PoolLimits{5, 2, 30s}));
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("s")});
  auto first = queryPid().value;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(CurrentPool()->OpenCount(), 1);
  EXPECT_EQ(queryPid().value, first);
  ASSERT_FALSE(FetchSession(Id("s")).err);
  EXPECT_EQ(CurrentPool()->OpenCount(), 1);
}

// Runs 200 fetches on 40 threads. Each thread asks for its own session and checks the user, so
// results mixed up between connections count as failures just like errors do.
TEST_F(PoolTest, ManyThreadsShareTheCap) {
  const int threadCount = 40;
  for (int i = 0; i < threadCount; ++i) {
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
      // A failed exchange loads the current maximum into seen, and the loop ends once that is no
      // smaller than n. The watcher only samples, so the maximum is the highest count it happened
      // to see.
      while (n > seen && !maxOpen.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < threadCount; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto [s, err] = FetchSession(Id("s" + std::to_string(i)));
        if (err || s.UserID != Id("u" + std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set after the workers are joined, so the watcher looks on for as long as they run.
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(maxOpen, DefaultPoolLimits.MaxOpen);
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
  // Holds whether or not the third thread has already asked: a waiting caller is not an open
  // connection.
  EXPECT_EQ(pool.OpenCount(), 2);
  // Assigning an empty lease gives up the one held, which frees a place for the third caller.
  a.value = Lease{};  // give one back
  third.join();
  EXPECT_TRUE(got);
  // The third lease ended with its thread, so b's connection is the only one that may still be
  // open.
  EXPECT_LE(pool.OpenCount(), 1);
}

// Even a pool that keeps no idle connections hands a returned one straight to a waiter, as the
// equal pid shows.
TEST_F(PoolTest, AConnectionGivenBackGoesToTheWaitingCaller) {
  Pool pool(Database()->Params().ConnString(), PoolLimits{1, 0, 30s});
  auto first = pool.Acquire();
  ASSERT_FALSE(first.err) << first.err.Error();
  std::string pid = backendPid(first.value);
  ASSERT_FALSE(pid.empty());

  Borrower waiter(pool, [&] { return borrowPid(pool); });
  // The waiter has to be in the queue before the lease is given back. Otherwise the connection
  // would be closed first and the waiter would get a new one with another pid.
  ASSERT_TRUE(eventually([&] { return pool.WaitingCountForTest() == 1; }));
  first.value = Lease{};
  ASSERT_TRUE(waiter.Finished());
  EXPECT_FALSE(waiter.Outcome().err);
  EXPECT_EQ(waiter.Outcome().value, pid);

  // Nobody waits any more: the connection is closed, not kept.
  EXPECT_EQ(pool.OpenCount(), 0);
  // The server takes a moment to end a backend after the client has gone, so this polls instead of
  // looking once.
  EXPECT_TRUE(eventually([&] {
    return QueryValue("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0";
  }));
}

TEST_F(PoolTest, WaitersAreServedInTheOrderTheyCame) {
  Pool pool(Database()->Params().ConnString(), PoolLimits{1, 0, 30s});
  auto first = pool.Acquire();
  ASSERT_FALSE(first.err) << first.err.Error();
  std::string pid = backendPid(first.value);

  // Declared before the waiters so that they are destroyed after them: the threads use both until
  // they are joined.
  std::mutex mutex;
  std::vector<int> served;
  std::vector<std::unique_ptr<Borrower>> waiters;
  for (int i = 0; i < 3; ++i) {
    // Waiters are started one by one, each only when the one before has been counted, which fixes
    // the queue as 0, 1, 2. The number is noted while the single connection is held, so the list
    // shows the order of service.
    waiters.push_back(std::make_unique<Borrower>(pool, [&, i] {
      return borrowPid(pool, [&] {
        std::lock_guard lock(mutex);
        served.push_back(i);
      });
    }));
    ASSERT_TRUE(eventually([&] { return pool.WaitingCountForTest() == i + 1; }));
  }
  first.value = Lease{};
  for (auto& w : waiters) {
    ASSERT_TRUE(w->Finished());
    EXPECT_FALSE(w->Outcome().err);
    EXPECT_EQ(w->Outcome().value, pid);  // one backend served them all
  }
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pool.OpenCount(), 0);
}

// Close reaches the callers in the queue but not the lease already out: that connection stays open
// and counted until its holder gives it back. Later calls of Acquire fail with the same message as
// the waiters did.
TEST_F(PoolTest, CloseFailsTheWaitingCallers) {
  Pool pool(Database()->Params().ConnString(), PoolLimits{1, 0, 30s});
  auto first = pool.Acquire();
  ASSERT_FALSE(first.err) << first.err.Error();
  std::vector<std::unique_ptr<Borrower>> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(std::make_unique<Borrower>(pool, [&] { return borrowPid(pool); }));
    ASSERT_TRUE(eventually([&] { return pool.WaitingCountForTest() == i + 1; }));
  }
  pool.Close();
  for (auto& w : waiters) {
    ASSERT_TRUE(w->Finished());
    EXPECT_EQ(w->Outcome().err.Error(), "sql: database is closed");
  }
  EXPECT_EQ(pool.WaitingCountForTest(), 0);
  EXPECT_EQ(pool.OpenCount(), 1);
  first.value = Lease{};
  EXPECT_EQ(pool.OpenCount(), 0);
  EXPECT_EQ(pool.Acquire().err.Error(), "sql: database is closed");
}

// A connection that cannot serve again is closed, not handed over; the
// waiter opens a fresh one on its place.
TEST_F(PoolTest, AnUnfitConnectionIsReplacedForTheWaiter) {
  struct Case {
    const char* name;
    std::chrono::seconds lifetime;
    std::function<void(Lease&)> spoil;
  };
  // The first two have a lifetime of 30 seconds, so only the deliberate damage can make them
  // unfit. The third is untouched and just gets too old.
  const Case cases[] = {
      {"marked broken", 30s, [](Lease& l) { l.MarkBroken(); }},
      {"closed by its user", 30s, [](Lease& l) { l.Connection().disconnect(); }},
      {"past its lifetime", 1s, [](Lease&) { outlive(1s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(Database()->Params().ConnString(), PoolLimits{1, 0, c.lifetime});
    auto first = pool.Acquire();
    ASSERT_FALSE(first.err) << first.err.Error();
    std::string pid = backendPid(first.value);
    Borrower waiter(pool, [&] { return borrowPid(pool); });
    ASSERT_TRUE(eventually([&] { return pool.WaitingCountForTest() == 1; }));
    // Done after the waiter has queued up, so the decision to close or hand over is taken while
    // somebody is waiting.
    c.spoil(first.value);
    first.value = Lease{};
    ASSERT_TRUE(waiter.Finished());
    EXPECT_FALSE(waiter.Outcome().err);
    EXPECT_FALSE(waiter.Outcome().value.empty());
    // A different backend shows the replacement. It fits under the cap of one only because the old
    // connection's place was freed.
    EXPECT_NE(waiter.Outcome().value, pid);
    EXPECT_EQ(pool.OpenCount(), 0);
  }
}

TEST_F(PoolTest, AFailedConnectPassesTheTurnOn) {
  auto cluster = *testutil::TestPgFromEnv();
  testutil::ScratchDatabase refusing(cluster, "kt_refuse");
  auto allowConnections = [&](bool allow) {
    pqxx::connection admin(cluster.ConnString());
    pqxx::nontransaction tx(admin);
    // This setting refuses new connections but leaves the existing one alone, so the first lease
    // survives until the test marks it broken.
    tx.exec("ALTER DATABASE " + tx.quote_name(refusing.Params().dbname) + " ALLOW_CONNECTIONS " +
            (allow ? "true" : "false"));
  };
  Pool pool(refusing.Params().ConnString(), PoolLimits{1, 0, 30s});
  auto first = pool.Acquire();
  ASSERT_FALSE(first.err) << first.err.Error();
  allowConnections(false);
  std::vector<std::unique_ptr<Borrower>> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(std::make_unique<Borrower>(pool, [&] { return borrowPid(pool); }));
    ASSERT_TRUE(eventually([&] { return pool.WaitingCountForTest() == i + 1; }));
  }
  // Marked broken, the connection cannot be handed over, so the first waiter has to connect anew
  // and is refused.
  first.value.MarkBroken();
  first.value = Lease{};
  // The first waiter's connect fails; the second gets its turn and fails
  // too, instead of waiting for ever.
  for (auto& w : waiters) {
    ASSERT_TRUE(w->Finished());
    EXPECT_NE(w->Outcome().err.Error().find("not currently accepting connections"),
              std::string::npos)
        << w->Outcome().err.Error();
  }
  EXPECT_EQ(pool.OpenCount(), 0);
  // Once connections are allowed again a borrow works. With a cap of one this shows that the
  // failed attempts gave their place back.
  allowConnections(true);
  EXPECT_FALSE(borrowPid(pool).err);
  EXPECT_EQ(pool.OpenCount(), 0);
}

TEST_F(PoolTest, ConnectionScopeKeepsOneBackendForTheThreadsQueries) {
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("s")});
  auto pool = CurrentPool();
  // Without a scope every query has a backend of its own.
  EXPECT_NE(queryPid().value, queryPid().value);
  {
    ConnectionScope scope;
    auto first = queryPid();
    ASSERT_FALSE(first.err) << first.err.Error();
    EXPECT_EQ(pool->OpenCount(), 1);
    {
      // A nested scope joins the outer one. Its end must not release the connection, which the
      // queries after this block check.
      ConnectionScope inner;
      EXPECT_EQ(queryPid().value, first.value);
    }
    ASSERT_FALSE(FetchSession(Id("s")).err);
    EXPECT_EQ(queryPid().value, first.value);
    EXPECT_EQ(pool->OpenCount(), 1);

    // Another thread's queries do not share it.
    Borrower other(*pool, [] { return queryPid(); });
    ASSERT_TRUE(other.Finished());
    EXPECT_FALSE(other.Outcome().err);
    // The scope belongs to the thread that opened it; another thread borrows for itself, and its
    // connection is gone again by the time it has finished.
    EXPECT_NE(other.Outcome().value, first.value);
    EXPECT_EQ(pool->OpenCount(), 1);
  }
  EXPECT_EQ(pool->OpenCount(), 0);
}

// With a cap of one, a scope that held on to its connection would block everybody else until its
// end. So it gives the connection up after a query if somebody is waiting, and borrows again for
// its next one. Code inside a scope can therefore not count on one backend throughout.
TEST_F(PoolTest, ConnectionScopeYieldsToAWaitingCaller) {
  Close();
  const auto& p = Database()->Params();
  ASSERT_FALSE(OpenWithLimits(p.host, p.port, p.user, p.password, p.dbname, PoolLimits{1, 0, 30s}));
  auto pool = CurrentPool();
  {
    ConnectionScope scope;
    auto first = queryPid();
    ASSERT_FALSE(first.err) << first.err.Error();
    Borrower waiter(*pool, [] { return queryPid(); });
    ASSERT_TRUE(eventually([&] { return pool->WaitingCountForTest() == 1; }));
    // The scope's next query still runs on its connection; when it ends, the
    // connection goes to the caller waiting.
    EXPECT_EQ(queryPid().value, first.value);
    ASSERT_TRUE(waiter.Finished());
    EXPECT_FALSE(waiter.Outcome().err);
    EXPECT_EQ(waiter.Outcome().value, first.value);
    // And the scope borrows again.
    auto again = queryPid();
    EXPECT_FALSE(again.err);
    // With nobody waiting any more, the newly borrowed connection is kept between queries again.
    EXPECT_EQ(queryPid().value, again.value);
    EXPECT_EQ(pool->OpenCount(), 1);
  }
  EXPECT_EQ(pool->OpenCount(), 0);
}

// The two cases differ in who notices. A backend killed by the server is discovered only by the
// query that fails on it, so one error reaches the caller before a fresh connection is used. An
// expired one is replaced between queries and no query fails.
TEST_F(PoolTest, ConnectionScopeReplacesAnUnfitConnection) {
  struct Case {
    const char* name;
    std::chrono::seconds lifetime;
    bool nextQueryFails;
    std::function<void(const std::string& pid)> spoil;
  };
  const Case cases[] = {
      {"killed by the server", 30s, true,
       [&](const std::string& pid) {
         EXPECT_EQ(QueryValue("SELECT pg_terminate_backend(" + pid + ")"), "t");
         // pg_terminate_backend only sends a signal, so the test waits until the backend has left
         // the server's list.
         EXPECT_TRUE(eventually([&] {
           return QueryValue("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0";
         }));
       }},
      {"past its lifetime", 1s, false, [](const std::string&) { outlive(1s); }},
  };
  const auto& p = Database()->Params();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    // The cap is far above what the test uses, so the change of connection cannot come from a
    // waiting caller.
    ASSERT_FALSE(OpenWithLimits(p.host, p.port, p.user, p.password, p.dbname,
                                PoolLimits{25, 0, c.lifetime}));
    auto pool = CurrentPool();
    {
      ConnectionScope scope;
      auto first = queryPid();
      ASSERT_FALSE(first.err) << first.err.Error();
      c.spoil(first.value);
      if (c.nextQueryFails) {
        EXPECT_TRUE(queryPid().err);
      }
      auto fresh = queryPid();
      ASSERT_FALSE(fresh.err) << fresh.err.Error();
      EXPECT_NE(fresh.value, first.value);
      EXPECT_EQ(queryPid().value, fresh.value);
      EXPECT_EQ(pool->OpenCount(), 1);
    }
    EXPECT_EQ(pool->OpenCount(), 0);
  }
}

// After Close a query fails with its usual message, the pool's refusal standing in the error part.
// The administrator's fetch reports through ErrorField, and the write returns an error too.
TEST_F(PoolTest, ClosedPoolRefuses) {
  Close();
  EXPECT_EQ(FetchSession("x").err.Error(),
            "Failed to fetch session information: sql:[SELECT TT_SESSION.expiration_, "
            "TM_USER.user_state, "
            "TT_SESSION.user_id, TM_USER.connect_state, TT_SESSION.sess_data, "
            "TT_SESSION.device_token FROM "
            "TT_SESSION INNER JOIN TM_USER ON TT_SESSION.user_id = TM_USER.id WHERE "
            "TT_SESSION.session_id = $1] "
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
  // Written through the scratch database itself. The fetch below shows that the pool works on it,
  // so the failures after the drop are due to the drop.
  doomed.Exec(
      "INSERT INTO TM_USER (id) VALUES ('u'); INSERT INTO TT_SESSION (id, session_id, user_id, "
      "expiration_) VALUES ('1', 's', 'u', now() + interval '1 hour')");
  ASSERT_FALSE(FetchSession("s").err);

  doomed.Drop();

  // Requires an error to be present as well as the text, so a query that succeeds by mistake fails
  // the check.
  auto contains = [](const KTError& err, const std::string& text) {
    return err && err.Error().find(text) != std::string::npos;
  };
  EXPECT_TRUE(contains(FetchSession("s").err, "Failed to fetch session information: sql:["));
  auto admin = FetchSessionForAdministrator("s");
  // The administrator's fetch gives a short fixed message without the SQL, next to the error
  // field.
  EXPECT_EQ(admin.err.Error(), "DB connection failed.");
  EXPECT_EQ(admin.value.ErrorField, "rs_error_db_faild");
  EXPECT_TRUE(contains(FetchConnectState("u").err, "Failed to fetch connection state: sql:["));
  EXPECT_TRUE(contains(FetchDBVersion().err, "failed to get DB version information: sql:["));
  EXPECT_TRUE(contains(FetchFullBrowserPath().err, "failed to get Kestrova basic URL: sql:["));
  EXPECT_TRUE(DeleteSession("1", false));
  EXPECT_TRUE(UpdateDeviceToken("a", "b"));
  EXPECT_TRUE(DeleteDeviceToken("a"));
  auto unread = FetchUnreadMessageCount("u");
  // -1 tells a failed count from a user with no unread messages.
  EXPECT_EQ(unread.value, -1);
  EXPECT_TRUE(contains(unread.err, "failed to get unread count: sql:["));
  EXPECT_TRUE(contains(FetchChatMembersToNotify("c", "", {}, false).err,
                       "failed to get the chat members to be notified: sql:["));
  EXPECT_TRUE(contains(FetchChatMembersToMultiPostNotify({"c"}, "").err,
                       "failed to get the chat members to be notified: sql:["));
  EXPECT_TRUE(contains(FetchChatManagerToNotify("c").err,
                       "failed to get the chat administrator to be notified"));
  EXPECT_TRUE(contains(FetchSessionNotifyMember({"u"}).err, "userIDs:[[u]] error:["));
  EXPECT_TRUE(contains(FetchReactionUserSetting("c", "u").err,
                       "failed to get Reaction Notification Setting information"));
  EXPECT_TRUE(contains(FetchChatName("c").err, "failed to get ChatName: sql:["));
  // Failed connects must not keep their places, or the pool would fill up while the database is
  // away.
  EXPECT_EQ(CurrentPool()->OpenCount(), 0);
}

// Both sessions share one token, so each write touches two rows and the trigger refuses the one of
// s2. The change to s1 must be undone with it.
TEST_F(PoolTest, FailedWriteIsRolledBackAndReported) {
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("s1"), .deviceToken = Id("old")});
  AddSession({.userID = Id("u"), .sessionID = Id("s2"), .deviceToken = Id("old")});
  // A trigger refuses the second row's change after the first one was made.
  Exec(
      "CREATE OR REPLACE FUNCTION kt_refuse() RETURNS trigger AS $$ BEGIN "
      "IF NEW.session_id = " +
      testutil::SqlQuote(Id("s2")) +
      " THEN RAISE EXCEPTION 'refused'; END IF; "
      "RETURN NEW; END $$ LANGUAGE plpgsql; "
      "CREATE TRIGGER kt_refuse BEFORE UPDATE ON TT_SESSION FOR EACH ROW EXECUTE FUNCTION "
      "kt_refuse()");
  auto err = UpdateDeviceToken(Id("old"), Id("new"));
  auto err2 = DeleteDeviceToken(Id("old"));
  // Dropped before the first assertion, because a failed ASSERT leaves the test at once and the
  // trigger would go on refusing updates. The function stays behind, which CREATE OR REPLACE copes
  // with on the next run.
  Exec("DROP TRIGGER kt_refuse ON TT_SESSION");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("refused"), std::string::npos) << err.Error();
  EXPECT_TRUE(err2);
  // Both rows still carry the old token, so neither the update nor the delete left half of its
  // work behind.
  EXPECT_EQ(QueryValue("SELECT count(*) FROM TT_SESSION WHERE device_token = " +
                       testutil::SqlQuote(Id("old"))),
            "2");
}

}  // namespace
}  // namespace kestrova::db::test
