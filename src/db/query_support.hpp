// Internal to the db folder: running one statement on a pooled connection
// and reading columns the way the queries need.
#pragma once

#include <pqxx/pqxx>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "db/records.hpp"
#include "support/kt_error.hpp"

namespace kestrova::db::detail {

// The driver's message without its trailing line end.
std::string driverMessage(const std::exception& e);

inline KTError notOpen() { return KTError::New("sql: database is closed"); }

// Runs one statement outside an explicit transaction (as autocommit) and
// returns its rows, all read already. The error text is the driver's.
template <class... Args>
Result<pqxx::result> query(const std::string& sql, Args&&... args) {
  auto pool = CurrentPool();
  if (!pool) return {{}, notOpen()};
  auto [lease, err] = pool->Acquire();
  if (err) return {{}, err};
  try {
    pqxx::nontransaction tx(lease.Connection());
    return {tx.exec_params(sql, std::forward<Args>(args)...), {}};
  } catch (const std::exception& e) {
    auto failure = DriverError(e, &lease.Connection());
    if (IsUnreachable(failure)) lease.MarkBroken();
    return {{}, failure};
  }
}

// As Query, for a statement that runs on every event: prepared under name
// once per connection (when the connection first runs it), so that the
// database parses it once rather than on each call. Each name stands for one
// text only.
template <class... Args>
Result<pqxx::result> QueryPrepared(const std::string& name, const std::string& sql,
                                   Args&&... args) {
  auto pool = CurrentPool();
  if (!pool) return {{}, notOpen()};
  auto [lease, err] = pool->Acquire();
  if (err) return {{}, err};
  try {
    lease.Connection().prepare(name, sql);
    pqxx::nontransaction tx(lease.Connection());
    return {tx.exec_prepared(name, std::forward<Args>(args)...), {}};
  } catch (const std::exception& e) {
    auto failure = DriverError(e, &lease.Connection());
    if (IsUnreachable(failure)) lease.MarkBroken();
    return {{}, failure};
  }
}

// Runs one statement in a transaction: committed when it succeeds, rolled
// back (by leaving the transaction's scope) when anything fails. Never
// throws; the error text is the driver's.
template <class... Args>
KTError execInTransaction(const std::string& sql, Args&&... args) {
  auto pool = CurrentPool();
  if (!pool) return notOpen();
  auto [lease, err] = pool->Acquire();
  if (err) return err;
  try {
    pqxx::work tx(lease.Connection());
    tx.exec_params(sql, std::forward<Args>(args)...);
    tx.commit();
    return {};
  } catch (const std::exception& e) {
    auto failure = DriverError(e, &lease.Connection());
    if (IsUnreachable(failure)) lease.MarkBroken();
    return failure;
  }
}

// A column that cannot be read into its field (NULL where text is required,
// a number that does not fit).
struct ScanError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The driver's wording for a query that found no row.
inline constexpr const char* noRows = "sql: no rows in result set";

// What failed in a single-row statement: the text for the caller's own
// message, and whether the database could not be reached, which the
// caller's error must carry on (KTError::WithKind).
struct Why {
  std::string text;
  ErrorKind kind = ErrorKind::Failure;

  bool empty() const { return text.empty(); }
  bool operator==(std::string_view other) const { return text == other; }
};

// A statement that must find a row: its first row read by read(row), or
// what failed instead (the driver's text, noRows, or the column that
// could not be read).
template <class Read>
auto readFirstRow(const Result<pqxx::result>& rows, Read&& read)
    -> std::pair<decltype(read(std::declval<const pqxx::row&>())), Why> {
  using T = decltype(read(std::declval<const pqxx::row&>()));
  if (rows.err) return {T{}, Why{rows.err.Error(), rows.err.Kind()}};
  if (rows.value.empty()) return {T{}, Why{noRows}};
  try {
    return {read(rows.value[0]), {}};
  } catch (const std::exception& e) {
    return {T{}, Why{e.what()}};
  }
}

std::string text(const pqxx::row& row, const char* column);
NullString nullableText(const pqxx::row& row, const char* column);
long long integer(const pqxx::row& row, const char* column);
Time timestamp(const pqxx::row& row, const char* column);

// A PostgreSQL text-array literal ({"a","b"}) of the values, to be bound as
// one parameter and cast with ::text[].
std::string textArray(const std::vector<std::string>& values);

// A timestamp as PostgreSQL writes it in the ISO style
// ("2024-05-01 09:30:00.123456+09", offset optional, UTC when absent).
Result<Time> parseTimestamp(std::string_view text);
// "2006-01-02 15:04:05" in local time.
std::string formatExpiry(Time t);

}  // namespace kestrova::db::detail
