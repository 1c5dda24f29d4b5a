// The one process-wide PostgreSQL connection pool and the start-up retry
// schedule that opens it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <pqxx/pqxx>
#include <string>

#include "support/kt_error.hpp"

namespace kestrova::db {

struct PoolLimits {
  int MaxOpen = 25;
  int MaxIdle = 0;  // 0: a connection is closed as soon as it is returned
  std::chrono::seconds MaxLifetime{30};
};

// The limits the server runs with: at most 25 connections, none kept idle,
// none older than 30 seconds; so the database sees a bounded load and each
// query may open a fresh connection.
inline constexpr PoolLimits DefaultPoolLimits{25, 0, std::chrono::seconds(30)};

// Waits after the 1st to 15th failed connection attempt at start-up (five
// minutes in all); the last wait is taken before giving up too.
inline constexpr std::array<int, 15> OpenRetryIntervalsMs = {5000,  5000,  10000, 10000, 10000,
                                                             20000, 20000, 20000, 20000, 30000,
                                                             30000, 30000, 30000, 30000, 30000};

// How long a connection attempt may take. A stopped server refuses at
// once; a frozen one (or a network that drops packets) would otherwise hold
// the caller, and with it one of the pool's 25 slots, for as long as TCP
// keeps trying. libpq counts it in whole seconds, at least 2.
inline constexpr std::chrono::seconds ConnectTimeout{5};

// The mask that stands for the database password wherever one would show.
inline constexpr const char* PasswordMask = "********";

class Pool;

// Whether a driver failure means the database could not be reached (the
// connection was refused, timed out, broke, or the server is shutting down
// or starting up) rather than that a statement failed. conn, when given, is
// the connection the failure happened on: one that is no longer open broke
// whatever the exception says.
ErrorKind FailureKind(const std::exception& e, const pqxx::connection* conn = nullptr);

// The error of a driver failure, with its kind.
KTError DriverError(const std::exception& e, const pqxx::connection* conn = nullptr);

// Whether an error from this folder's operations says the database could
// not be reached, so that the same call may succeed later.
inline bool IsUnreachable(const KTError& err) {
  return err && err.Kind() == ErrorKind::Unavailable;
}

// A borrowed connection; goes back to the pool (or is closed) when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  pqxx::connection& Connection() { return *conn_; }
  // The connection failed underneath us: close it rather than reuse it.
  void MarkBroken() { broken_ = true; }

 private:
  friend class Pool;

  // Whether a driver failure means the database could not be reached (the
  // connection was refused, timed out, broke, or the server is shutting down
  // or starting up) rather than that a statement failed. conn, when given, is
  // the connection the failure happened on: one that is no longer open broke
  // whatever the exception says.
  ErrorKind FailureKind(const std::exception& e, const pqxx::connection* conn = nullptr);

  // The error of a driver failure, with its kind.
  KTError DriverError(const std::exception& e, const pqxx::connection* conn = nullptr);

  // Whether an error from this folder's operations says the database could
  // not be reached, so that the same call may succeed later.
  inline bool IsUnreachable(const KTError& err) {
    return err && err.Kind() == ErrorKind::Unavailable;
  }
  Lease(Pool* pool, std::unique_ptr<pqxx::connection> conn,
        std::chrono::steady_clock::time_point born)
      : pool_(pool), conn_(std::move(conn)), born_(born) {}
  void release();

  Pool* pool_ = nullptr;
  std::unique_ptr<pqxx::connection> conn_;
  std::chrono::steady_clock::time_point born_{};
  bool broken_ = false;
};

// Hands out at most MaxOpen connections at a time; a caller beyond that
// waits, first come first served, and a connection given back goes straight
// to the first waiter. Safe from any number of threads. The pool must
// outlive its leases.
class Pool {
 public:
  Pool(std::string connInfo, PoolLimits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection: the one this thread's ConnectionScope holds, an idle one,
  // one handed over by another caller or a fresh one; the error text is the
  // driver's.
  Result<Lease> Acquire();
  // Opens (or borrows) a connection and runs a trivial statement.
  KTError Ping();
  // Closes idle connections, fails the callers waiting now and refuses
  // further Acquire calls; leases out now are closed when they come back.
  void Close();

  const PoolLimits& Limits() const { return limits_; }
  // Connections currently open (lent out, held by a scope, being opened for
  // a waiter, or idle).
  int OpenCount();
  // Callers queued for a connection.
  int WaitingCount();
  int WaitingCountForTest() { return WaitingCount(); }
  // Whether the server answers, on a connection of its own outside the
  // pool's count, with every step bounded by timeout: connecting, and the
  // statement (which the server cancels by itself). For health checks,
  // which must never queue behind the pool's callers.
  KTError Probe(std::chrono::milliseconds timeout);

 private:
  friend class Lease;
  friend class ConnectionScope;
  Result<Lease> acquire();
  struct Idle {
    std::unique_ptr<pqxx::connection> conn;
    std::chrono::steady_clock::time_point born;
  };
  // A caller queued in Acquire; lives on that caller's stack. Whoever takes
  // it off waiters_ fills it and notifies its own condition variable while
  // still holding mutex_, so the waiter cannot return (and destroy it) before
  // the notification is done, and no other waiter is woken for nothing.
  struct Waiter {
    enum class Outcome { Waiting, Handed, MayOpen, Closed };
    std::condition_variable wake;
    Outcome outcome = Outcome::Waiting;
    // Handed: a connection straight from giveBack, still counted in open_.
    std::unique_ptr<pqxx::connection> conn;
    std::chrono::steady_clock::time_point born;
  };

  void giveBack(std::unique_ptr<pqxx::connection> conn, std::chrono::steady_clock::time_point born,
                bool broken);
  // Connects on a slot already counted in open_; a failure passes the slot on.
  Result<Lease> openCounted();
  // A slot whose connection is gone goes to the first waiter, who opens a
  // fresh connection on it; with nobody waiting it is freed. Needs mutex_.
  void releaseSlotLocked();
  // Can go on serving: neither check talks to the server.
  bool usable(const pqxx::connection& conn, std::chrono::steady_clock::time_point born) const;
  bool expired(std::chrono::steady_clock::time_point born) const;

  const std::string connInfo_;
  const PoolLimits limits_;
  std::mutex mutex_;  // guards open_, idle_, waiters_, closed_
  // Counts every connection that exists or is being opened for the pool,
  // whoever holds it; never above MaxOpen.
  int open_ = 0;
  // Only filled when nobody waits and MaxIdle > 0 (the server keeps none).
  // A connection handed to a waiter never passes through here: it goes from
  // one request to the next without ever being idle.
  std::deque<Idle> idle_;
  std::deque<Waiter*> waiters_;  // arrival order; only while open_ == MaxOpen
  bool closed_ = false;
};

// While one is open on a thread, that thread's queries share one connection
// of the pool: the first query borrows it, a query's lease keeps it here
// when it ends, and the next query takes it up again. A task doing many
// look-ups in a row then costs the database one backend instead of one per
// look-up. The connection still counts as lent out, never idle; it goes back
// to the pool when the outermost scope ends, and earlier, when a lease ends,
// if another caller waits for a connection or it broke or grew too old.
// Nested scopes share the outermost one's connection. Not to be moved
// between threads.
class ConnectionScope {
 public:
  // The process-wide pool, kept alive while the scope lasts; a scope opened
  // before the pool (or after Close) changes nothing.
  ConnectionScope();
  // A pool that outlives the scope.
  explicit ConnectionScope(Pool& pool);
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

 private:
  void enter(Pool* pool);

  std::shared_ptr<Pool> keepAlive_;
};

// The libpq key/value connection text. Values are quoted, so a password
// holding blanks or quotes stays one value and cannot add keys.
std::string ConnectionString(const std::string& host, int port, const std::string& user,
                             const std::string& password, const std::string& dbName);

// Opens the process-wide pool, retrying on the fixed schedule above. Does
// nothing when the pool is already open. Start-up ends the process on error.
KTError Open(const std::string& host, int port, const std::string& user,
             const std::string& password, const std::string& dbName);
// The same with other limits (the benchmark compares a pool that keeps
// idle connections).
KTError OpenWithLimits(const std::string& host, int port, const std::string& user,
                       const std::string& password, const std::string& dbName, PoolLimits limits);
void Close();

// The open pool, or null before Open.
std::shared_ptr<Pool> CurrentPool();

// Replaces the wait between start-up attempts (tests); null restores the
// real sleep.
using SleepFunc = std::function<void(std::chrono::milliseconds)>;
void SetSleepForTest(SleepFunc sleep);

}  // namespace kestrova::db
