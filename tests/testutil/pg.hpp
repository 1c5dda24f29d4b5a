// The throwaway PostgreSQL for tests. scripts/test.sh starts a cluster with
// scripts/pg.sh and puts its connection into KESTROVA_TEST_PG; a test process
// clones the bare schema (kestrova_template) into a database of its own, so
// that test executables running side by side never see each other's rows.
#pragma once

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include <mutex>

#include <memory>
#include <optional>
#include <string>

namespace kestrova::testutil {

struct PgParams {
  std::string host;
  int port = 0;
  std::string dbname;
  std::string user;
  std::string password;

  std::string ConnString() const;
};

// The cluster named by KESTROVA_TEST_PG, or nothing when it is unset.
std::optional<PgParams> TestPgFromEnv();

// A database holding the bare schema, dropped (connections and all) when
// destroyed.
class ScratchDatabase {
 public:
  // Throws std::runtime_error when the cluster refuses.
  explicit ScratchDatabase(const PgParams& cluster, const std::string& namePrefix = "kt");
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const PgParams& Params() const { return params_; }
  // Runs SQL (one or more statements) in one transaction; throws on failure.
  void Exec(const std::string& sql) const;
  // Runs one statement and returns the first column of the first row, or
  // nothing for no row or NULL.
  std::optional<std::string> QueryValue(const std::string& sql) const;
  // Drops the database now, ending every connection to it.
  void Drop();

 private:
  pqxx::connection& conn() const;

  PgParams cluster_;
  PgParams params_;
  bool dropped_ = false;
  mutable std::mutex mutex_;  // guards conn_
  // Kept open between statements: a new connection per fixture row costs
  // more than the statement.
  mutable std::unique_ptr<pqxx::connection> conn_;
};

// A literal for SQL text in test fixtures: 'it''s'.
std::string SqlQuote(const std::string& text);

// A name unique within this process run, for ids that tests make up.
std::string UniqueName(const std::string& prefix);

}  // namespace kestrova::testutil

// Skips the current test when no test cluster is configured (scripts/test.sh
// always configures one).
#define KT_REQUIRE_TEST_PG()                                                  \
  do {                                                                        \
    if (!::kestrova::testutil::TestPgFromEnv()) {                             \
      GTEST_SKIP() << "KESTROVA_TEST_PG is not set; run through scripts/test.sh"; \
    }                                                                         \
  } while (0)
