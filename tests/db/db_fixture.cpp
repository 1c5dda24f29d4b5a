/*
 * Gives the database tests of one process a shared scratch database and connection pool, and
 * helpers that insert rows. SetUp creates the database on first use, opens the pool if none is
 * open, and derives the prefix that keeps a test's ids apart. The helpers build SQL text, passing
 * text values through Lit, and run it with Exec. Rows stay in place when a test ends; only the
 * registry store is reset between tests.
 */
#include "db/db_fixture.hpp"

#include <fmt/format.h>

#include <atomic>
#include <unistd.h>

namespace kestrova::db::test {

namespace {
// Returns a reference so that Database can fill the pointer and the environment below can empty
// it.
std::unique_ptr<testutil::ScratchDatabase>& scratch() {
  static std::unique_ptr<testutil::ScratchDatabase> db;
  return db;
}

// Drops the scratch database before static destruction: by then OpenSSL,
// which libpq needs to connect, has already been torn down.
class DropScratchAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { scratch().reset(); }
};
// gtest takes ownership of the environment, so nothing here deletes it. Initialising this variable
// registers it before main runs.
[[maybe_unused]] const auto* dropScratchAtEnd =
    ::testing::AddGlobalTestEnvironment(new DropScratchAtEnd);
}  // namespace

std::string Lit(const std::optional<std::string>& v) { return v ? testutil::SqlQuote(*v) : "NULL"; }

// Returns null when the environment names no test server; nothing is stored then, so the next call
// asks again.
testutil::ScratchDatabase* DbTest::Database() {
  auto& db = scratch();
  if (!db) {
    auto cluster = testutil::TestPgFromEnv();
    if (!cluster) return nullptr;
    db = std::make_unique<testutil::ScratchDatabase>(*cluster, "kt_db");
  }
  return db.get();
}

// Database() must not be null here, which SetUp checks first. A pool that is already open is kept,
// whichever database it points to, so a test that opened another one has to close it before
// calling this.
void DbTest::OpenPool() {
  const auto& p = Database()->Params();
  if (!CurrentPool()) {
    auto err = Open(p.host, p.port, p.user, p.password, p.dbname);
    ASSERT_FALSE(err) << err.Error();
  }
}

void DbTest::SetUp() {
  KT_REQUIRE_TEST_PG();
  ASSERT_NE(Database(), nullptr);
  OpenPool();
  prefix_ = testutil::UniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Test names may be long; ids must fit the schema's columns.
  if (prefix_.size() > 40) prefix_ = prefix_.substr(prefix_.size() - 40);
  registry::Store::Instance().ResetForTest();
}

void DbTest::TearDown() { registry::Store::Instance().ResetForTest(); }

void DbTest::AddUser(const std::string& id, const std::string& userState,
                     const std::optional<std::string>& connectState, const std::string& level) const {
  Exec(fmt::format("INSERT INTO TM_USER (id, user_state, connect_state, level_) VALUES ({}, {}, {}, {})",
                   Lit(id), Lit(userState), Lit(connectState), Lit(level)));
}

// Doubled braces are literal ones for fmt. Both arguments go in unescaped, so they must not
// contain quotes or backslashes if the result is to be valid JSON.
std::string DbTest::SessData(const std::string& userAgent, const std::string& sessionId) {
  return fmt::format(R"({{"name":"Test","userAgent":"{}","sessionId":"{}"}})", userAgent, sessionId);
}

std::string DbTest::AddSession(const SessionRow& row) const {
  static std::atomic<unsigned long long> counter{0};
  // The process id leaves room for a million rows per process: process 1234 starts at 1234000001,
  // before the conversion to base 36. The counter is static, so it runs on across tests.
  std::string rowID = row.rowID ? *row.rowID
                                : DecimalToBase36(std::to_string(static_cast<unsigned long long>(::getpid()) *
                                                                     1000000ULL +
                                                                 ++counter))
                                      .value;
  std::string data = row.sessData ? *row.sessData : SessData("Mozilla/5.0 (X11; Linux x86_64)");
  // The expiry is reckoned from the server's clock, and a negative number of seconds puts it in
  // the past.
  Exec(fmt::format(
      "INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data, device_token, "
      "push_notification) VALUES ({}, {}, {}, now() + make_interval(secs => {}), {}, {}, {})",
      Lit(rowID), Lit(row.sessionID), Lit(row.userID), row.expiresInSeconds, Lit(data),
      Lit(row.deviceToken), Lit(row.pushNotification)));
  return rowID;
}

void DbTest::AddChat(const std::string& id, const std::string& type, const std::string& state,
                     const std::string& name) const {
  Exec(fmt::format("INSERT INTO TM_CHAT (id, chat_type, chat_state, name_) VALUES ({}, {}, {}, {})", Lit(id),
                   Lit(type), Lit(state), Lit(name)));
}

void DbTest::AddMember(const std::string& chatID, const std::string& userID, const std::string& notice,
                       const std::string& permission, const std::string& state) const {
  // The chat's id goes into the id column and the user's into sid_assign. State is the last
  // parameter but the third value, so keep the two orders apart when adding a column.
  Exec(fmt::format(
      "INSERT INTO TM_CHAT_MEMBER (id, sid_assign, state_, notice_by_real, permission_) VALUES ({}, {}, {}, {}, {})",
      Lit(chatID), Lit(userID), Lit(state), Lit(notice), Lit(permission)));
}

// An absent value still inserts a row, holding NULL, which differs from a user with no settings
// row at all.
void DbTest::SetAllowPushMessage(const std::string& userID, const std::optional<std::string>& allow) const {
  Exec(fmt::format("INSERT INTO TMPR_CHAT_SETTING (user_id, allow_push_message) VALUES ({}, {})", Lit(userID),
                   Lit(allow)));
}

}  // namespace kestrova::db::test
