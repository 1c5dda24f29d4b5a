#include "db/pool.hpp"

#include "logging/log.hpp"

#include <thread>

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

// ---------------------------------------------------------------------------
// Lease

Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), born_(other.born_), broken_(other.broken_) {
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

Pool::Pool(std::string connInfo, PoolLimits limits) : connInfo_(std::move(connInfo)), limits_(limits) {}

Pool::~Pool() { Close(); }

bool Pool::expired(std::chrono::steady_clock::time_point born) const {
  return limits_.MaxLifetime.count() > 0 &&
         std::chrono::steady_clock::now() - born >= limits_.MaxLifetime;
}

Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return {Lease{}, KTError::New("sql: database is closed")};
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.front());
      idle_.pop_front();
      if (!expired(idle.born) && idle.conn->is_open()) {
        return {Lease(this, std::move(idle.conn), idle.born), {}};
      }
      --open_;
      lock.unlock();
      idle.conn.reset();  // closing talks to the server: not under the lock
      lock.lock();
    }
    if (open_ < limits_.MaxOpen) break;
    returned_.wait(lock);
  }
  ++open_;
  lock.unlock();
  try {
    auto conn = std::make_unique<pqxx::connection>(connInfo_);
    return {Lease(this, std::move(conn), std::chrono::steady_clock::now()), {}};
  } catch (const std::exception& e) {
    lock.lock();
    --open_;
    returned_.notify_one();
    return {Lease{}, KTError::New(trimRight(e.what()))};
  }
}

void Pool::giveBack(std::unique_ptr<pqxx::connection> conn, std::chrono::steady_clock::time_point born,
                    bool broken) {
  std::unique_lock lock(mutex_);
  bool keep = !closed_ && !broken && static_cast<int>(idle_.size()) < limits_.MaxIdle &&
              !expired(born) && conn->is_open();
  if (keep) {
    idle_.push_back(Idle{std::move(conn), born});
  } else {
    --open_;
  }
  returned_.notify_one();
  lock.unlock();
  conn.reset();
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
    return KTError::New(trimRight(e.what()));
  }
}

void Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    returned_.notify_all();
  }
  idle.clear();
}

int Pool::OpenCount() {
  std::lock_guard lock(mutex_);
  return open_;
}

// ---------------------------------------------------------------------------
// The process-wide pool

std::string ConnectionString(const std::string& host, int port, const std::string& user,
                             const std::string& password, const std::string& dbName) {
  return fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable",
                     quoteConnValue(host), port, quoteConnValue(user), quoteConnValue(password),
                     quoteConnValue(dbName));
}

KTError Open(const std::string& host, int port, const std::string& user, const std::string& password,
             const std::string& dbName) {
  return OpenWithLimits(host, port, user, password, dbName, kPoolLimits);
}

KTError OpenWithLimits(const std::string& host, int port, const std::string& user,
                       const std::string& password, const std::string& dbName, PoolLimits limits) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (g.pool) return {};

  auto pool = std::make_shared<Pool>(ConnectionString(host, port, user, password, dbName), limits);
  KTError lastErr;
  for (std::size_t attempt = 0; attempt < kOpenRetryIntervalsMs.size(); ++attempt) {
    lastErr = pool->Ping();
    if (!lastErr) {
      g.pool = std::move(pool);
      return {};
    }
    int wait = kOpenRetryIntervalsMs[attempt];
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
      "failed to prepare access to PostgreSQL database: host:[{}] port:[{}] user:[{}] password:[{}] "
      "DBName:[{}] error:[{}]",
      host, port, user, kPasswordMask, dbName, lastErr ? lastErr.Error() : std::string());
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
