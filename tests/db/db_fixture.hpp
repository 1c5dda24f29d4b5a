// Tests against the throwaway PostgreSQL: one scratch database per test
// process with the process-wide pool opened on it. Each test makes up its
// own ids (prefixed with a unique name), so tests never see each other's rows.
#pragma once

#include "db/db.hpp"
#include "registry/registry.hpp"
#include "testutil/pg.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace kestrova::db::test {

class DbTest : public ::testing::Test {
 protected:
  static testutil::ScratchDatabase* Database();
  // Opens the process-wide pool on the scratch database (again, after a
  // test closed it or pointed it elsewhere).
  static void OpenPool();

  void SetUp() override;
  void TearDown() override;

  // "<unique prefix>_name": ids of this test only.
  std::string Id(const std::string& name) const { return prefix_ + "_" + name; }
  void Exec(const std::string& sql) const { Database()->Exec(sql); }
  std::optional<std::string> QueryValue(const std::string& sql) const {
    return Database()->QueryValue(sql);
  }

  void AddUser(const std::string& id, const std::string& userState = "0",
               const std::optional<std::string>& connectState = std::nullopt,
               const std::string& level = "0") const;
  struct SessionRow {
    std::string userID{};
    std::string sessionID{};
    long long expiresInSeconds = 3600;  // negative: already expired
    std::optional<std::string> sessData = std::nullopt;  // default: valid JSON naming a browser
    std::optional<std::string> deviceToken = std::nullopt;
    std::optional<std::string> pushNotification = std::string("0");
    std::optional<std::string> rowID = std::nullopt;  // default: a fresh base-36 id
  };
  // Returns the row id.
  std::string AddSession(const SessionRow& row) const;
  void AddChat(const std::string& id, const std::string& type = "g", const std::string& state = "0",
               const std::string& name = "") const;
  void AddMember(const std::string& chatID, const std::string& userID, const std::string& notice = "o",
                 const std::string& permission = "", const std::string& state = "a") const;
  void SetAllowPushMessage(const std::string& userID, const std::optional<std::string>& allow) const;

  // sess_data of an app or a browser with the given user agent.
  static std::string SessData(const std::string& userAgent, const std::string& sessionId = "1");

  std::string prefix_;
};

// Optional text as an SQL literal (NULL when absent).
std::string Lit(const std::optional<std::string>& v);

}  // namespace kestrova::db::test
