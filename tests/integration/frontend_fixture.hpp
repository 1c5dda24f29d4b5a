// A test database with users and login sessions, and the real server
// started against it, shared by the front-end integration tests.
#pragma once

#include "support/json.hpp"
#include "testutil/pg.hpp"
#include "testutil/server.hpp"
#include "testutil/ws_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kestrova::testutil {

namespace json = support::json;

struct SessionRow {
  std::string userAgent = "Mozilla/5.0";
  int expiresInSeconds = 3600;  // negative: already expired
  std::string deviceToken;
};

class FrontendDb {
 public:
  explicit FrontendDb(const PgParams& cluster) : db_(cluster, "ktfront") {}
  const PgParams& Params() const { return db_.Params(); }
  ScratchDatabase& Db() { return db_; }

  // A user: state "0" is active; connectState NULL when empty; level "1"
  // is an administrator.
  std::string AddUser(const std::string& connectState = "", const std::string& userState = "0",
                      const std::string& level = "0");
  // A login session of the user; returns its session id.
  std::string AddSession(const std::string& userID, const SessionRow& row = {});

 private:
  ScratchDatabase db_;
};

// A value as text for comparisons: the text itself, else its JSON.
inline std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : support::Encode(v);
}

// Polls every 20 ms until done holds; false once the deadline has passed.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A socket that authenticated with the session; fails the test otherwise.
std::unique_ptr<WsClient> ConnectAs(int port, const std::string& sessionID,
                                    const json::object& extra = {});

}  // namespace kestrova::testutil
