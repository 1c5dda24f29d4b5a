// What the delivery tests share: log files they can read, the
// configuration of a standalone server with APNs and FCM settings, fake
// APNs and Google servers, and (for *_pgtest) the throwaway database with
// the sessions whose tokens the services reject.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "fanout/notification_targets.hpp"
#include "push/platform_push_sender.hpp"
#include "push/push_fakes.hpp"
#include "tasks/task_pool.hpp"
#include "testutil/pg.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::push::test {

inline constexpr const char* KeyID = "KEYID12345";
inline constexpr const char* TeamID = "TEAMID1234";
inline constexpr const char* Topic = "com.example.kestrova";
inline constexpr const char* ProjectID = "kestrova-test";
inline constexpr const char* ClientEmail = "push@kestrova-test.iam.gserviceaccount.com";

// APNs as Apple runs it, as far as a provider can tell: token-based
// authentication checked against the key's public half, the device in the
// path, error answers as JSON {"reason": ...}. Answers for single device
// tokens can be scripted.
class FakeAPNs {
 public:
  explicit FakeAPNs(std::string verifyKey = Pki().apnsKey);
  FakeH2Server& Server() { return server_; }
  std::string URL() const { return server_.URL(); }
  // The answer for one device token (the last path segment).
  void Answer(const std::string& deviceToken, int status, const std::string& reason,
              bool hang = false);
  std::vector<H2Request> Requests() const { return server_.Requests(); }

 private:
  H2Response handle(const H2Request& r);

  const std::string verifyKey_;
  mutable std::mutex mutex_;  // guards scripted_
  std::map<std::string, H2Response> scripted_;
  FakeH2Server server_;
};

// Google's token endpoint and FCM v1 on one fake each. The token endpoint
// checks the RS256 assertion and hands out "access-1", "access-2", ...;
// FCM checks the bearer token and answers per device token: a token that
// begins with "gone" is UNREGISTERED, "bad" INVALID_ARGUMENT, anything
// else is accepted. Either handler may be replaced.
class FakeGoogle {
 public:
  FakeGoogle();
  FakeH2Server& TokenServer() { return token_; }
  FakeH2Server& FCMServer() { return fcm_; }
  std::string TokenURI() const { return token_.URL() + "/token"; }
  std::string FCMURL() const { return fcm_.URL(); }
  // Writes a service-account credential file for this fake into dir.
  std::string WriteCredential(const testutil::TempDir& dir,
                              const std::string& name = "service-account.json") const;
  std::size_t TokensIssued() const;
  // Access tokens FCM accepts; the newest only after a refusal test drops it.
  void RefuseAccessToken(const std::string& token);

 private:
  H2Response issue(const H2Request& r);
  H2Response send(const H2Request& r);

  mutable std::mutex mutex_;  // guards issued_ and refused_
  std::vector<std::string> issued_;
  std::vector<std::string> refused_;
  FakeH2Server token_;
  FakeH2Server fcm_;
};

// A standalone server's configuration with the given push settings.
struct PushConfig {
  std::string authKey = Pki().apnsKey;
  std::string keyID = KeyID;
  std::string teamID = TeamID;
  std::string topic = Topic;
  std::optional<std::string> credentials;  // node.android.credentials
  std::optional<config::ConfigProxy> proxy;
};
void InstallConfig(const PushConfig& c);

// Options that point the sender at the fakes, trusting the test CA, with
// short time limits.
PlatformPushOptions FakeOptions(const std::string& apnsURL, const std::string& fcmURL);

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Errors() const { return dir_.Read("log/error.log"); }
  std::string Debugs() const { return dir_.Read("log/debug.log"); }
  std::string AllLogs() const;
  bool WaitForLog(const std::string& file, const std::string& text) const;
  // How often text occurs in a log file.
  std::size_t CountInLog(const std::string& file, const std::string& text) const;

  testutil::TempDir dir_;
  // The pools the pushes run on: they outlive the senders and the fakes of
  // the test, and their end waits for the answers still being handled.
  tasks::Pools pools_;
};

// With the throwaway database: one scratch database per process, the pool
// open on it, ids unique to the test.
class PushDbTest : public PushTest {
 protected:
  void SetUp() override;

  std::string Id(const std::string& name) const { return prefix_ + "_" + name; }
  void Exec(const std::string& sql) const;
  void AddUser(const std::string& id) const;
  // A live session; deviceToken NULL when absent.
  void AddSession(const std::string& userID, const std::string& sessionID,
                  const std::optional<std::string>& deviceToken) const;
  // unread, system and contact counts of a membership in a normal chat.
  void AddUnread(const std::string& userID, const std::string& chatID, int unread, int system = 0,
                 int contact = 0) const;
  std::optional<std::string> DeviceTokenOf(const std::string& sessionID) const;

  std::string prefix_;
};

}  // namespace kestrova::push::test
