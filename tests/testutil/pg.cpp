/*
 * Gives a test process its own PostgreSQL database. The cluster's parameters, parsed from the
 * environment, feed ScratchDatabase, which clones a template under a unique name and later drops
 * the clone through a separate admin connection. Statements in between share one lazily opened
 * connection, used under a mutex.
 */
#include "testutil/pg.hpp"

#include "db/pool.hpp"

#include <pqxx/pqxx>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace kestrova::testutil {

std::string PgParams::ConnString() const {
  return db::ConnectionString(host, port, user, password, dbname);
}

std::optional<PgParams> TestPgFromEnv() {
  const char* env = std::getenv("KESTROVA_TEST_PG");
  if (!env || !*env) return std::nullopt;
  PgParams p;
  std::istringstream in(env);
  std::string item;
  while (in >> item) {
    auto eq = item.find('=');
    // Words without an equals sign are skipped. The split is at the first one, so "password=a=b"
    // yields the value "a=b".
    if (eq == std::string::npos) continue;
    auto key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "host") p.host = value;
    else if (key == "port") p.port = std::atoi(value.c_str());
    else if (key == "dbname") p.dbname = value;
    else if (key == "user") p.user = value;
    else if (key == "password") p.password = value;
  }
  return p;
}

std::string SqlQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string UniqueName(const std::string& prefix) {
  // The pid separates processes and the counter separates calls: the first call with "kt" in
  // process 4711 gives "kt_4711_1".
  static std::atomic<int> counter{0};
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

ScratchDatabase::ScratchDatabase(const PgParams& cluster, const std::string& namePrefix)
    : cluster_(cluster), params_(cluster) {
  params_.dbname = UniqueName(namePrefix);
  pqxx::connection admin(cluster_.ConnString());
  // CREATE DATABASE cannot run inside a transaction block, hence nontransaction.
  pqxx::nontransaction tx(admin);
  tx.exec("CREATE DATABASE " + tx.quote_name(params_.dbname) + " TEMPLATE " +
          tx.quote_name(cluster_.dbname + "_template"));
}

ScratchDatabase::~ScratchDatabase() {
  try {
    Drop();
  } catch (const std::exception&) {
    // The cluster may be gone already; it is thrown away as a whole.
  }
}

pqxx::connection& ScratchDatabase::conn() const {
  // The caller must already hold mutex_; locking it here again would deadlock.
  if (!conn_ || !conn_->is_open()) conn_ = std::make_unique<pqxx::connection>(params_.ConnString());
  return *conn_;
}

void ScratchDatabase::Drop() {
  if (dropped_) return;
  dropped_ = true;
  {
    std::lock_guard lock(mutex_);
    conn_.reset();
  }
  // A session cannot drop the database it is connected to, so this one connects to the cluster's
  // own.
  pqxx::connection admin(cluster_.ConnString());
  pqxx::nontransaction tx(admin);
  tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(params_.dbname) + " WITH (FORCE)");
}

void ScratchDatabase::Exec(const std::string& sql) const {
  std::lock_guard lock(mutex_);
  pqxx::work tx(conn());
  tx.exec(sql);
  tx.commit();
}

std::optional<std::string> ScratchDatabase::QueryValue(const std::string& sql) const {
  std::lock_guard lock(mutex_);
  pqxx::nontransaction tx(conn());
  auto r = tx.exec(sql);
  if (r.empty() || r[0][0].is_null()) return std::nullopt;
  return r[0][0].c_str();
}

}  // namespace kestrova::testutil
