// The one process-wide PostgreSQL connection pool and the start-up retry
// schedule that opens it.
#pragma once

#include "support/kt_error.hpp"

#include <pqxx/pqxx>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kestrova::db {

struct PoolLimits {
  int MaxOpen = 25;
  int MaxIdle = 0;  // 0: a connection is closed as soon as it is returned
  std::chrono::seconds MaxLifetime{30};
};

// The limits the server runs with: at most 25 connections, none kept idle,
// none older than 30 seconds; so the database sees a bounded load and each
// query may open a fresh connection.
inline constexpr PoolLimits kPoolLimits{25, 0, std::chrono::seconds(30)};

// Waits after the 1st to 15th failed connection attempt at start-up (five
// minutes in all); the last wait is taken before giving up too.
inline constexpr std::array<int, 15> kOpenRetryIntervalsMs = {
    5000, 5000, 10000, 10000, 10000, 20000, 20000, 20000, 20000, 30000, 30000, 30000, 30000, 30000, 30000};

// The mask that stands for the database password wherever one would show.
inline constexpr const char* kPasswordMask = "********";

class Pool;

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
  Lease(Pool* pool, std::unique_ptr<pqxx::connection> conn, std::chrono::steady_clock::time_point born)
      : pool_(pool), conn_(std::move(conn)), born_(born) {}
  void release();

  Pool* pool_ = nullptr;
  std::unique_ptr<pqxx::connection> conn_;
  std::chrono::steady_clock::time_point born_{};
  bool broken_ = false;
};

// Hands out at most MaxOpen connections at a time; a caller beyond that
// waits for one to come back. Safe from any number of threads. The pool
// must outlive its leases.
class Pool {
 public:
  Pool(std::string connInfo, PoolLimits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, fresh or idle; the error text is the driver's.
  Result<Lease> Acquire();
  // Opens (or borrows) a connection and runs a trivial statement.
  KTError Ping();
  // Closes idle connections and refuses further Acquire calls; leases out
  // now are closed when they come back.
  void Close();

  const PoolLimits& Limits() const { return limits_; }
  // Connections currently open (lent out or idle).
  int OpenCount();

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<pqxx::connection> conn;
    std::chrono::steady_clock::time_point born;
  };
  void giveBack(std::unique_ptr<pqxx::connection> conn, std::chrono::steady_clock::time_point born,
                bool broken);
  bool expired(std::chrono::steady_clock::time_point born) const;

  const std::string connInfo_;
  const PoolLimits limits_;
  std::mutex mutex_;  // guards open_, idle_, closed_
  std::condition_variable returned_;
  int open_ = 0;
  std::deque<Idle> idle_;
  bool closed_ = false;
};

// The libpq key/value connection text. Values are quoted, so a password
// holding blanks or quotes stays one value and cannot add keys.
std::string ConnectionString(const std::string& host, int port, const std::string& user,
                             const std::string& password, const std::string& dbName);

// Opens the process-wide pool, retrying on the fixed schedule above. Does
// nothing when the pool is already open. Start-up ends the process on error.
KTError Open(const std::string& host, int port, const std::string& user, const std::string& password,
             const std::string& dbName);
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
