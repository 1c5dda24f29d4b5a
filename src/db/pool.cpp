#include "db/pool.hpp"

#include <thread>

#include "logging/log.hpp"
#include "metrics/registry.hpp"

namespace kestrova::db {

namespace {

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// libpq quoting: single quotes around the value, backslash before ' and \.
std::string quoteConnValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// SQLSTATE classes of a lost server: 08 connection exception, 57P
// operator intervention (admin or crash shutdown, cannot connect now).
// 57014, a cancelled statement, is a statement's own failure.
bool unreachableState(const std::string& state) {
  return state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0;
}

struct Global {
  std::mutex mutex;  // guards pool and sleep; held through Open's retries
  std::shared_ptr<Pool> pool;
  SleepFunc sleep;
};

Global& global() {
  static Global g;
  return g;
}

}  // namespace

ErrorKind FailureKind(const std::exception& e, const pqxx::connection* conn) {
  if (dynamic_cast<const pqxx::broken_connection*>(&e)) return ErrorKind::Unavailable;
  if (dynamic_cast<const pqxx::in_doubt_error*>(&e)) return ErrorKind::Unavailable;
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e);
      sql && unreachableState(sql->sqlstate())) {
    return ErrorKind::Unavailable;
  }
  if (conn && !conn->is_open()) return ErrorKind::Unavailable;
  return ErrorKind::Failure;
}

KTError DriverError(const std::exception& e, const pqxx::connection* conn) {
  return KTError::New(trimRight(e.what())).WithKind(FailureKind(e, conn));
}

// ---------------------------------------------------------------------------
// Lease

Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_),
      conn_(std::move(other.conn_)),
      born_(other.born_),
      broken_(other.broken_) {
  other.pool_ = nullptr;
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    born_ = other.born_;
    broken_ = other.broken_;
    other.pool_ = nullptr;
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_), born_, broken_);
  pool_ = nullptr;
  conn_.reset();
}

// ---------------------------------------------------------------------------
// Pool

namespace {

KTError closedError() { return KTError::New("sql: database is closed"); }

// How long callers wait for a connection, opening a fresh one included
// (with no idle connections kept, that is most of the wait).
metrics::Histogram& acquireWait = metrics::Registry::Default().AddHistogram(
    "kestrova_db_pool_wait_seconds",
    "Time to get a database connection from the pool, opening one included.",
    metrics::LatencyBuckets());

// The connection this thread's outermost ConnectionScope holds between
// leases. Only its own thread touches it, so it needs no lock; the
// connection in it stays counted in its pool's open_.
struct ThreadScope {
  int depth = 0;
  Pool* pool = nullptr;  // null when no scope is open or it binds no pool
  std::unique_ptr<pqxx::connection> conn;
  std::chrono::steady_clock::time_point born{};
};

ThreadScope& threadScope() {
  thread_local ThreadScope scope;
  return scope;
}

}  // namespace

// A connect_timeout the caller gave comes later and wins.
Pool::Pool(std::string connInfo, PoolLimits limits)
    : connInfo_(fmt::format("connect_timeout={} {}", ConnectTimeout.count(), connInfo)),
      limits_(limits) {}

Pool::~Pool() { Close(); }

bool Pool::expired(std::chrono::steady_clock::time_point born) const {
  return limits_.MaxLifetime.count() > 0 &&
         std::chrono::steady_clock::now() - born >= limits_.MaxLifetime;
}

bool Pool::usable(const pqxx::connection& conn, std::chrono::steady_clock::time_point born) const {
  return !expired(born) && conn.is_open();
}

void Pool::releaseSlotLocked() {
  if (waiters_.empty()) {
    --open_;
    return;
  }
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->outcome = Waiter::Outcome::MayOpen;
  w->wake.notify_one();
}

Result<Lease> Pool::Acquire() {
  auto start = std::chrono::steady_clock::now();
  auto lease = acquire();
  acquireWait.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return lease;
}

Result<Lease> Pool::acquire() {
  auto& scope = threadScope();
  if (scope.pool == this && scope.conn) {
    // Taken up even when others wait: this lease hands it on when it ends.
    if (usable(*scope.conn, scope.born)) {
      std::lock_guard lock(mutex_);
      // Left in the scope: it is closed when the scope ends.
      if (closed_) return {Lease{}, closedError()};
      return {Lease(this, std::move(scope.conn), scope.born), {}};
    }
    giveBack(std::move(scope.conn), scope.born, true);
  }

  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return {Lease{}, closedError()};
    if (idle_.empty()) break;
    Idle idle = std::move(idle_.front());
    idle_.pop_front();
    if (usable(*idle.conn, idle.born)) return {Lease(this, std::move(idle.conn), idle.born), {}};
    releaseSlotLocked();
    lock.unlock();
    idle.conn.reset();  // closing talks to the server: not under the lock
    lock.lock();
  }
  // Someone queued already: take a turn behind them even when a slot is free.
  if (waiters_.empty() && open_ < limits_.MaxOpen) {
    ++open_;
    lock.unlock();
    return openCounted();
  }

  Waiter self;
  waiters_.push_back(&self);
  self.wake.wait(lock, [&] { return self.outcome != Waiter::Outcome::Waiting; });
  if (self.outcome == Waiter::Outcome::Handed)
    return {Lease(this, std::move(self.conn), self.born), {}};
  if (self.outcome == Waiter::Outcome::MayOpen) {
    if (!closed_) {
      lock.unlock();
      return openCounted();
    }
    releaseSlotLocked();
  }
  return {Lease{}, closedError()};
}

Result<Lease> Pool::openCounted() {
  try {
    auto conn = std::make_unique<pqxx::connection>(connInfo_);
    return {Lease(this, std::move(conn), std::chrono::steady_clock::now()), {}};
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mutex_);
      releaseSlotLocked();
    }
    // Any failure to connect is one of reaching the server (refused, timed
    // out, shutting down, too many clients), whatever the driver throws.
    return {Lease{}, DriverError(e).WithKind(ErrorKind::Unavailable)};
  }
}

void Pool::giveBack(std::unique_ptr<pqxx::connection> conn,
                    std::chrono::steady_clock::time_point born, bool broken) {
  bool fit = !broken && usable(*conn, born);
  auto& scope = threadScope();
  {
    std::lock_guard lock(mutex_);
    if (fit && !closed_ && waiters_.empty() && scope.pool == this && !scope.conn) {
      scope.conn = std::move(conn);
      scope.born = born;
    } else if (!waiters_.empty()) {
      if (fit) {
        // Straight to the next request: never idle, still counted open.
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->conn = std::move(conn);
        w->born = born;
        w->outcome = Waiter::Outcome::Handed;
        w->wake.notify_one();
      } else {
        releaseSlotLocked();
      }
    } else if (fit && !closed_ && static_cast<int>(idle_.size()) < limits_.MaxIdle) {
      idle_.push_back(Idle{std::move(conn), born});
    } else {
      --open_;
    }
  }
  conn.reset();  // closing talks to the server: not under the lock
}

KTError Pool::Ping() {
  auto [lease, err] = Acquire();
  if (err) return err;
  try {
    pqxx::nontransaction tx(lease.Connection());
    tx.exec("SELECT 1");
    return {};
  } catch (const std::exception& e) {
    lease.MarkBroken();
    return DriverError(e, &lease.Connection());
  }
}

void Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    for (Waiter* w : waiters_) {
      w->outcome = Waiter::Outcome::Closed;
      w->wake.notify_one();
    }
    waiters_.clear();
  }
  idle.clear();
}

int Pool::OpenCount() {
  std::lock_guard lock(mutex_);
  return open_;
}

int Pool::WaitingCount() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(waiters_.size());
}

KTError Pool::Probe(std::chrono::milliseconds timeout) {
  // libpq counts connect_timeout in whole seconds, at least 2.
  auto connectSeconds = std::max<long long>(2, (timeout.count() + 999) / 1000);
  std::string info = fmt::format("{} connect_timeout={} options='-c statement_timeout={}'",
                                 connInfo_, connectSeconds, timeout.count());
  try {
    pqxx::connection conn(info);
    pqxx::nontransaction tx(conn);
    tx.exec("SELECT 1");
    return {};
  } catch (const std::exception& e) {
    return DriverError(e);
  }
}

// ---------------------------------------------------------------------------
// ConnectionScope

ConnectionScope::ConnectionScope() {
  // An inner scope binds nothing: skip the global lock.
  if (threadScope().depth == 0) keepAlive_ = CurrentPool();
  enter(keepAlive_.get());
}

ConnectionScope::ConnectionScope(Pool& pool) { enter(&pool); }

void ConnectionScope::enter(Pool* pool) {
  auto& scope = threadScope();
  if (scope.depth++ == 0) scope.pool = pool;
}

ConnectionScope::~ConnectionScope() {
  auto& scope = threadScope();
  if (--scope.depth > 0) return;
  Pool* pool = scope.pool;
  scope.pool = nullptr;  // so that giveBack does not keep it here again
  if (scope.conn) pool->giveBack(std::move(scope.conn), scope.born, false);
}

// ---------------------------------------------------------------------------
// The process-wide pool

std::string ConnectionString(const std::string& host, int port, const std::string& user,
                             const std::string& password, const std::string& dbName) {
  return fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable",
                     quoteConnValue(host), port, quoteConnValue(user), quoteConnValue(password),
                     quoteConnValue(dbName));
}

KTError Open(const std::string& host, int port, const std::string& user,
             const std::string& password, const std::string& dbName) {
  return OpenWithLimits(host, port, user, password, dbName, DefaultPoolLimits);
}

KTError OpenWithLimits(const std::string& host, int port, const std::string& user,
                       const std::string& password, const std::string& dbName, PoolLimits limits) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (g.pool) return {};

  auto pool = std::make_shared<Pool>(ConnectionString(host, port, user, password, dbName), limits);
  KTError lastErr;
  for (std::size_t attempt = 0; attempt < OpenRetryIntervalsMs.size(); ++attempt) {
    lastErr = pool->Ping();
    if (!lastErr) {
      g.pool = std::move(pool);
      return {};
    }
    int wait = OpenRetryIntervalsMs[attempt];
    logging::Errorf("Open", lastErr,
                    "DB connection failed. Will reconnect after a certain time: retryCount:[{}] "
                    "retryInterval:[{}(ms)]",
                    attempt + 1, wait);
    if (g.sleep) {
      g.sleep(std::chrono::milliseconds(wait));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
  }
  return KTError::Newf(
      "failed to prepare access to PostgreSQL database: host:[{}] port:[{}] user:[{}] "
      "password:[{}] "
      "DBName:[{}] error:[{}]",
      host, port, user, PasswordMask, dbName, lastErr ? lastErr.Error() : std::string());
}

void Close() {
  std::shared_ptr<Pool> pool;
  {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    pool.swap(g.pool);
  }
  if (pool) pool->Close();
}

std::shared_ptr<Pool> CurrentPool() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  return g.pool;
}

void SetSleepForTest(SleepFunc sleep) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.sleep = std::move(sleep);
}

}  // namespace kestrova::db
