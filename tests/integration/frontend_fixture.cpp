/*
 * Inserts the users and login sessions that tests act as, and opens sockets authenticated with
 * them. The values chain together: the id from AddUser goes into AddSession, and the session id
 * that returns goes into ConnectAs. Rows are written straight to the test database, so no server
 * needs to be running until ConnectAs.
 */
#include "integration/frontend_fixture.hpp"

#include <fmt/format.h>

#include <atomic>

namespace kestrova::testutil {

namespace {
std::atomic<int> rowCounter{0};
}

std::string FrontendDb::AddUser(const std::string& connectState, const std::string& userState,
                                const std::string& level) {
  std::string id = UniqueName("u");
  db_.Exec(fmt::format("INSERT INTO TM_USER (id, user_state, connect_state, level_) VALUES ({}, {}, {}, {})",
                       SqlQuote(id), SqlQuote(userState),
                       connectState.empty() ? std::string("NULL") : SqlQuote(connectState), SqlQuote(level)));
  return id;
}

std::string FrontendDb::AddSession(const std::string& userID, const SessionRow& row) {
  // The counter (r1, r2 and so on) keeps row ids within one process apart even if the twelve kept
  // characters repeat.
  std::string rowID = fmt::format("r{}", ++rowCounter) + UniqueName("").substr(0, 12);
  std::string sessionID = UniqueName("sess");
  json::object data{{"name", "test"}, {"userAgent", row.userAgent}, {"sessionId", "1"}};
  db_.Exec(fmt::format(
      "INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data, device_token, push_notification) "
      "VALUES ({}, {}, {}, now() + interval '{} seconds', {}, {}, '1')",
      SqlQuote(rowID), SqlQuote(sessionID), SqlQuote(userID), row.expiresInSeconds,
      SqlQuote(support::Encode(data)), row.deviceToken.empty() ? std::string("NULL") : SqlQuote(row.deviceToken)));
  return sessionID;
}

std::unique_ptr<WsClient> ConnectAs(int port, const std::string& sessionID, const json::object& extra) {
  auto client = std::make_unique<WsClient>();
  EXPECT_TRUE(client->Connect(port)) << client->Error();
  json::object frame{{"action", "connect_s"}, {"session_id", sessionID}};
  // Entries of extra are set last, so they can replace action or session_id.
  for (const auto& kv : extra) frame[kv.key()] = kv.value();
  auto reply = client->Call(frame);
  EXPECT_TRUE(reply.has_value());
  // EXPECT_TRUE does not stop the function, so a missing reply must not be dereferenced.
  if (reply) {
    EXPECT_EQ((*reply)["result"], "ok") << support::Encode(*reply);
  }
  return client;
}

}  // namespace kestrova::testutil
