#include "registry/registry.hpp"

#include "logging/logger.hpp"
#include "testutil/recording_socket.hpp"
#include "testutil/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestrova::registry {
namespace {

using testutil::RecordingSocket;
using namespace std::chrono_literals;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class RegistryTest : public ::testing::Test {
 protected:
  Store store_;
  std::map<std::string, std::shared_ptr<RecordingSocket>> sockets_;

  // Registers a socket under a session of the user, creating both as needed.
  void addSocket(const std::string& user, const std::string& session, const std::string& socket,
                 const std::string& autoState = "online", const std::string& deviceType = "",
                 Time expire = std::chrono::system_clock::now() + 1h) {
    auto [info, err] = store_.Get(user);
    info.UserID = user;
    auto& s = info.Sessions[session];
    s.Expire = expire;
    s.DeviceType = deviceType;
    s.AutoState[socket] = autoState;
    store_.Set(user, info);
    auto sock = std::make_shared<RecordingSocket>(socket);
    sockets_[socket] = sock;
    store_.SetSocket(socket, sock);
  }

  bool closed(const std::string& socket) { return sockets_.at(socket)->IsClosed(); }
  bool registered(const std::string& socket) { return store_.GetSocket(socket) != nullptr; }
  bool hasUser(const std::string& user) { return !store_.Get(user).err; }

  void SetUp() override { store_.Lock(true); }
  void TearDown() override { store_.Unlock(true); }
};

TEST_F(RegistryTest, GetOfUnknownUserIsAnEmptyRecordAndAnError) {
  auto [info, err] = store_.Get("nobody");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "user information for this ID[nobody] does not exist");
  EXPECT_TRUE(info.UserID.empty());
  EXPECT_TRUE(info.Sessions.empty());
}

TEST_F(RegistryTest, GetReturnsACopy) {
  addSocket("u1", "s1", "k1");
  auto [info, err] = store_.Get("u1");
  ASSERT_FALSE(err);
  info.ConnectState = "busy";
  info.Sessions.clear();
  auto again = store_.Get("u1").value;
  EXPECT_EQ(again.ConnectState, "");
  EXPECT_EQ(again.Sessions.size(), 1u);
}

TEST_F(RegistryTest, ClosingOneOfTwoSocketsKeepsTheSessionClosingTheSecondRemovesTheUser) {
  addSocket("u1", "s1", "k1");
  addSocket("u1", "s1", "k2");

  store_.Delete("u1", "s1", "k1");
  EXPECT_TRUE(closed("k1"));
  EXPECT_FALSE(registered("k1"));
  EXPECT_FALSE(closed("k2"));
  EXPECT_EQ(store_.GetSocketIDsBySessionID("u1", "s1").value, std::vector<std::string>{"k2"});

  store_.Delete("u1", "s1", "k2");
  EXPECT_TRUE(closed("k2"));
  EXPECT_FALSE(hasUser("u1"));
  EXPECT_EQ(store_.GetSocketCount(), 0u);
}

TEST_F(RegistryTest, LastSocketOfOneSessionLeavesTheUsersOtherSessions) {
  addSocket("u1", "s1", "k1");
  addSocket("u1", "s2", "k2");
  store_.Delete("u1", "s1", "k1");
  ASSERT_TRUE(hasUser("u1"));
  auto info = store_.Get("u1").value;
  EXPECT_EQ(info.Sessions.count("s1"), 0u);
  EXPECT_EQ(info.Sessions.count("s2"), 1u);
  EXPECT_FALSE(closed("k2"));
}

TEST_F(RegistryTest, DeleteSessionClosesAllItsSockets) {
  addSocket("u1", "s1", "k1");
  addSocket("u1", "s1", "k2");
  addSocket("u1", "s2", "k3");
  store_.DeleteSession("u1", "s1");
  EXPECT_TRUE(closed("k1"));
  EXPECT_TRUE(closed("k2"));
  EXPECT_FALSE(closed("k3"));
  EXPECT_EQ(store_.GetSocketCount(), 1u);
  EXPECT_EQ(sorted(store_.GetSocketIDsByUserID("u1").value), std::vector<std::string>{"k3"});
}

TEST_F(RegistryTest, UnknownSessionOfAUserWithOtherSessionsChangesNothing) {
  addSocket("u1", "s1", "k1");
  store_.Delete("u1", "nope", "");
  EXPECT_TRUE(hasUser("u1"));
  EXPECT_FALSE(closed("k1"));
  EXPECT_TRUE(registered("k1"));
}

TEST_F(RegistryTest, UnknownSessionOfAUserWithoutSessionsRemovesTheUser) {
  UserInformation info;
  info.UserID = "u1";
  info.ConnectState = "busy";
  store_.Set("u1", info);
  store_.Delete("u1", "nope", "");
  EXPECT_FALSE(hasUser("u1"));
}

TEST_F(RegistryTest, DeleteWithoutSessionRemovesTheUserAndAllSockets) {
  addSocket("u1", "s1", "k1");
  addSocket("u1", "s2", "k2");
  addSocket("u2", "s3", "k3");
  store_.Delete("u1", "", "");
  EXPECT_FALSE(hasUser("u1"));
  EXPECT_TRUE(closed("k1"));
  EXPECT_TRUE(closed("k2"));
  EXPECT_FALSE(closed("k3"));
  EXPECT_EQ(store_.GetSocketCount(), 1u);
}

TEST_F(RegistryTest, DeleteOfUnknownOrEmptyUserDoesNothing) {
  addSocket("u1", "s1", "k1");
  store_.Delete("", "s1", "k1");
  store_.Delete("u2", "s1", "k1");
  EXPECT_TRUE(hasUser("u1"));
  EXPECT_FALSE(closed("k1"));
}

TEST_F(RegistryTest, DeleteSocketsSkipsUnknownIdsAndEmptyEntries) {
  addSocket("u1", "s1", "k1");
  store_.SetSocket("nil", nullptr);
  store_.DeleteSockets({"unknown", "k1", "nil", "k1"});
  EXPECT_TRUE(closed("k1"));
  EXPECT_EQ(store_.GetSocketCount(), 0u);
}

TEST_F(RegistryTest, ExpiredSessionIsRemovedAndItsSocketsClosedValidOnesStay) {
  auto now = std::chrono::system_clock::now();
  addSocket("u1", "old", "k1", "online", "", now - 1s);
  addSocket("u1", "old2", "k2", "online", "", now - 1h);
  addSocket("u1", "new", "k3", "online", "", now + 1h);
  store_.DeleteExpiredSession("u1");
  EXPECT_TRUE(closed("k1"));
  EXPECT_TRUE(closed("k2"));
  EXPECT_FALSE(closed("k3"));
  auto info = store_.Get("u1").value;
  EXPECT_EQ(info.Sessions.size(), 1u);
  EXPECT_EQ(info.Sessions.count("new"), 1u);
}

TEST_F(RegistryTest, UserWhoseOnlySessionExpiredIsRemoved) {
  addSocket("u1", "s1", "k1", "online", "", std::chrono::system_clock::now() - 1s);
  store_.DeleteExpiredSession("u1");
  EXPECT_FALSE(hasUser("u1"));
  EXPECT_TRUE(closed("k1"));
  store_.DeleteExpiredSession("u1");  // unknown now: nothing happens
}

TEST_F(RegistryTest, SocketIDsOfUnknownUserOrSession) {
  auto byUser = store_.GetSocketIDsByUserID("nobody");
  ASSERT_TRUE(byUser.err);
  EXPECT_EQ(byUser.err.Error(),
            "unable to get socket ID due to failure to get user information\n"
            "user information for this ID[nobody] does not exist");
  EXPECT_TRUE(byUser.value.empty());

  auto bySession = store_.GetSocketIDsBySessionID("nobody", "s1");
  ASSERT_TRUE(bySession.err);
  EXPECT_EQ(bySession.err.Error(),
            "unable to get socket ID due to failure to get user information: userID:[nobody]\n"
            "user information for this ID[nobody] does not exist");

  addSocket("u1", "s1", "k1");
  auto noSession = store_.GetSocketIDsBySessionID("u1", "s2");
  ASSERT_TRUE(noSession.err);
  EXPECT_EQ(noSession.err.Error(),
            "unable to get socket ID due to failure to get user session information: userID:[u1] "
            "sessionID:[s2]");
}

TEST_F(RegistryTest, SocketsCategorizedByExactDeviceType) {
  addSocket("u1", "web", "k1", "online", "");
  addSocket("u1", "web", "k2", "online", "");
  addSocket("u1", "phone", "k3", "online", "iOS");
  addSocket("u1", "lower", "k4", "online", "ios");
  addSocket("u1", "droid", "k5", "online", "Android");
  addSocket("u1", "droid2", "k6", "online", "android");
  auto byOS = store_.GetSocketsCategorizedByOS("u1");
  ASSERT_FALSE(byOS.err);
  EXPECT_EQ(sorted(byOS.Other), (std::vector<std::string>{"k1", "k2", "k4", "k6"}));
  EXPECT_EQ(byOS.IOS, std::vector<std::string>{"k3"});
  EXPECT_EQ(byOS.Android, std::vector<std::string>{"k5"});

  auto unknown = store_.GetSocketsCategorizedByOS("nobody");
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(unknown.err.Error(),
            "unable to get socket ID due to failure to get user information\n"
            "user information for this ID[nobody] does not exist");
  EXPECT_TRUE(unknown.Other.empty() && unknown.IOS.empty() && unknown.Android.empty());
}

// --- presence ----------------------------------------------------------------

struct StateCase {
  std::string name;
  std::string connectState;
  std::vector<std::string> autoStates;  // one socket each
  bool withUserID;
  std::string want;
};

class StateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateTest, Presence) {
  const auto& c = GetParam();
  Store store;
  WriteLock lock(store);
  UserInformation info;
  if (c.withUserID) info.UserID = "u1";
  info.ConnectState = c.connectState;
  int n = 0;
  for (const auto& st : c.autoStates) {
    info.Sessions["s" + std::to_string(n % 2)].AutoState["k" + std::to_string(n)] = st;
    ++n;
  }
  store.Set("u1", info);
  auto [state, err] = store.GetStateByUserID("u1");
  EXPECT_FALSE(err);
  EXPECT_EQ(state, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, StateTest,
    ::testing::Values(
        StateCase{"ExplicitBusyWinsOverOnlineSocket", "busy", {"online"}, true, "busy"},
        StateCase{"ExplicitOfflineWins", "offline", {"online", "online"}, true, "offline"},
        StateCase{"ExplicitAway", "away", {"online"}, true, "away"},
        StateCase{"OneOfThreeOnline", "", {"away", "online", "idle"}, true, "online"},
        StateCase{"AllAway", "", {"away", "away", "away"}, true, "away"},
        StateCase{"OnlineIsExact", "", {"Online", "online "}, true, "away"},
        StateCase{"NoSockets", "", {}, true, "away"},
        StateCase{"RecordWithoutUserID", "busy", {"online"}, false, "offline"}),
    [](const auto& info) { return info.param.name; });

TEST(RegistryState, UnknownUserIsOfflineWithAnError) {
  Store store;
  ReadLock lock(store);
  auto [state, err] = store.GetStateByUserID("nobody");
  EXPECT_EQ(state, "offline");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "unable to get connection information due to failure to get user information\n"
            "user information for this ID[nobody] does not exist");
}

// --- the lock ----------------------------------------------------------------

TEST(RegistryLock, ReadersShareWritersExclude) {
  Store store;
  store.Lock(false);
  // A second reader gets in while the first holds the lock.
  std::thread reader([&] {
    store.Lock(false);
    store.Unlock(false);
  });
  reader.join();

  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    WriteLock lock(store);
    writerIn = true;
  });
  // The writer cannot get in while we read; give it every chance first.
  for (int i = 0; i < 100 && !writerIn; ++i) std::this_thread::yield();
  EXPECT_FALSE(writerIn);
  store.Unlock(false);
  writer.join();
  EXPECT_TRUE(writerIn);
}

TEST(RegistryLock, GuardReleasesEarlyOnce) {
  Store store;
  {
    WriteLock lock(store);
    lock.Release();
    // Released: another writer gets in at once.
    std::thread([&] { WriteLock again(store); }).join();
  }
  ReadLock after(store);
}

class AssertLockedTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  void SetUp() override {
    logging::Logger::Instance().ResetForTest();
    ASSERT_FALSE(logging::Logger::Instance().CreateLogger("debug", dir_.Path(), "debug.log", "1"));
  }
  void TearDown() override { logging::Logger::Instance().ResetForTest(); }
  std::string debugLog() {
    std::ifstream in(dir_.File("debug.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(AssertLockedTest, ChangeWithoutWriteLockIsReportedWithStack) {
  Store store;
  store.Set("u1", UserInformation{});  // no lock held
  auto log = debugLog();
  EXPECT_NE(log.find("AssertMutexLocked failed"), std::string::npos) << log;
  // The stack follows the text.
  EXPECT_GT(std::count(log.begin(), log.end(), '\n'), 1) << log;
  ReadLock lock(store);
  EXPECT_FALSE(store.Get("u1").err);  // the change was made anyway
}

TEST_F(AssertLockedTest, ChangeUnderReadLockIsReported) {
  Store store;
  store.Lock(false);
  store.DeleteSockets({});
  store.Unlock(false);
  EXPECT_NE(debugLog().find("AssertMutexLocked failed"), std::string::npos);
}

TEST_F(AssertLockedTest, NothingUnderTheWriteLockOrForLookUps) {
  Store store;
  {
    WriteLock lock(store);
    store.Set("u1", UserInformation{});
    store.Delete("u1", "", "");
  }
  store.Get("u1");  // look-ups are never checked
  EXPECT_EQ(debugLog().find("AssertMutexLocked failed"), std::string::npos);
}

TEST(RegistryAssert, WithoutDebugLogNothingIsWritten) {
  logging::Logger::Instance().ResetForTest();
  Store store;
  store.Set("u1", UserInformation{});  // must not crash or block
  ReadLock lock(store);
  EXPECT_FALSE(store.Get("u1").err);
}

// --- the diagnostic dump ------------------------------------------------------

TEST(RegistryRecords, EncodeWithFieldNamesAsKeys) {
  UserInformation info;
  info.UserID = "u1";
  info.ConnectState = "busy";
  info.Sessions["s1"].AutoState["k1"] = "online";
  info.Sessions["s1"].Callable = true;
  info.Sessions["s1"].DeviceType = "iOS";
  info.Sessions["s1"].Expire = std::chrono::system_clock::from_time_t(0);
  info.WebRTC.TargetUserID = "u2";
  auto obj = support::RecordToJson(info);
  EXPECT_EQ(obj.at("UserID"), "u1");
  EXPECT_EQ(obj.at("ConnectState"), "busy");
  const auto& s = obj.at("Sessions").as_object().at("s1").as_object();
  EXPECT_EQ(s.at("AutoState").as_object().at("k1"), "online");
  EXPECT_EQ(s.at("Callable"), true);
  EXPECT_EQ(s.at("DeviceType"), "iOS");
  EXPECT_TRUE(s.at("Expire").is_string());
  EXPECT_EQ(obj.at("WebRTC").as_object().at("TargetUserID"), "u2");
}

}  // namespace
}  // namespace kestrova::registry
