/*
 * Checks how a Store of users, sessions and sockets behaves when it is changed and read through
 * its views, and what presence, locking and the JSON dump make of the same records. The
 * RegistryTest fixture holds one WriteView for the whole test and seeds recording sockets through
 * it, keeping its own pointers so that a test can still ask a socket whether it was closed after
 * the registry has dropped it. The presence and lock tests build a Store of their own and decide
 * themselves when a view takes and frees its lock. The remaining tests work on bare records
 * without a store.
 */
#include "registry/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "testutil/recording_socket.hpp"
#include "testutil/registry_seed.hpp"

namespace kestrova::registry {
namespace {

using testutil::RecordingSocket;
using namespace std::chrono_literals;

// Takes its argument by value, so the caller's list keeps its order. It serves the checks where
// only the set of ids matters, not the order in which the registry lists them.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Declared before view_, so the store is destroyed after any view that still refers to it.
  Store store_;
  // Optional, because a view locks the store from construction to destruction: SetUp takes the
  // lock and TearDown frees it. A second view on store_ inside a test would have to wait for this
  // one.
  std::optional<WriteView> view_;
  // Keyed by socket id. Seeding an id again replaces the pointer, and closed() then speaks of the
  // newer socket.
  std::map<std::string, std::shared_ptr<RecordingSocket>> sockets_;

  // Registers a socket under a session of the user, creating both as needed.
  void addSocket(const std::string& user, const std::string& session, const std::string& socket,
                 const std::string& autoState = "online", const std::string& deviceType = "",
                 Time expire = std::chrono::system_clock::now() + 1h) {
    // The default expiry is worked out anew at each call, so a seeded session is valid for an hour
    // unless the test passes a time in the past.
    sockets_[socket] = testutil::SeedSocket(*view_, {.user = user,
                                                     .session = session,
                                                     .socket = socket,
                                                     .autoState = autoState,
                                                     .deviceType = deviceType,
                                                     .expire = expire});
  }

  // at() throws for an id that was never seeded, so a mistyped id fails the test instead of
  // passing as an open socket.
  bool closed(const std::string& socket) { return sockets_.at(socket)->IsClosed(); }
  // False both for an id the registry has never seen and for one that was set to null.
  bool registered(const std::string& socket) { return view_->GetSocket(socket) != nullptr; }
  bool hasUser(const std::string& user) { return view_->Find(user) != nullptr; }

  void SetUp() override { view_.emplace(store_); }
  void TearDown() override { view_.reset(); }
};

TEST_F(RegistryTest, FindOfUnknownUserIsNull) {
  EXPECT_EQ(view_->Find("nobody"), nullptr);
  EXPECT_EQ(view_->GetSocket("nothing"), nullptr);
}

TEST_F(RegistryTest, FindGivesTheRecordItselfToChangeInPlace) {
  addSocket("u1", "s1", "k1");
  view_->Find("u1")->SetConnectState("busy");
  // Looking through the const ReadView interface as well lets the pointer comparison below prove
  // that both lookups reach one stored record, not a copy.
  const ReadView& reader = *view_;
  EXPECT_EQ(reader.Find("u1")->ConnectState, "busy");
  EXPECT_EQ(reader.Find("u1"), view_->Find("u1"));
}

TEST_F(RegistryTest, ClosingOneOfTwoSocketsKeepsTheSessionClosingTheSecondRemovesTheUser) {
  addSocket("u1", "s1", "k1");
  addSocket("u1", "s1", "k2");

  // k2 still belongs to s1, so only k1 may go: it is closed and unregistered while the session and
  // the user stay.
  view_->Delete("u1", "s1", "k1");
  EXPECT_TRUE(closed("k1"));
  EXPECT_FALSE(registered("k1"));
  EXPECT_FALSE(closed("k2"));
  EXPECT_EQ(view_->GetSocketIDsBySessionID("u1", "s1"), std::vector<std::string>{"k2"});

  // Now the removal cascades: s1 has no socket left, u1 has no session left, and so the user
  // record goes too.
  view_->Delete("u1", "s1", "k2");
  EXPECT_TRUE(closed("k2"));
  EXPECT_FALSE(hasUser("u1"));
  EXPECT_EQ(view_->GetSocketCount(), 0u);
}

TEST_F(RegistryTest, LastSocketOfOneSessionLeavesTheUsersOtherSessions) {
  addSocket("u1", "s1", "k1");
  addSocket("u1", "s2", "k2");
  view_->Delete("u1", "s1", "k1");
  ASSERT_TRUE(hasUser("u1"));
  // Taken after the Delete and behind the ASSERT, since the reference is only good while the user
  // record exists.
  const auto& info = *view_->Find("u1");
  EXPECT_EQ(info.Sessions.count("s1"), 0u);
  EXPECT_EQ(info.Sessions.count("s2"), 1u);
  EXPECT_FALSE(closed("k2"));
}

TEST_F(RegistryTest, DeleteSessionClosesAllItsSockets) {
  addSocket("u1", "s1", "k1");
  addSocket("u1", "s1", "k2");
  addSocket("u1", "s2", "k3");
  // s2 keeps the user alive, so of three sockets exactly one, k3, remains registered and listed.
  view_->DeleteSession("u1", "s1");
  EXPECT_TRUE(closed("k1"));
  EXPECT_TRUE(closed("k2"));
  EXPECT_FALSE(closed("k3"));
  EXPECT_EQ(view_->GetSocketCount(), 1u);
  EXPECT_EQ(sorted(view_->GetSocketIDsByUserID("u1")), std::vector<std::string>{"k3"});
}

TEST_F(RegistryTest, UnknownSessionOfAUserWithOtherSessionsChangesNothing) {
  addSocket("u1", "s1", "k1");
  // The session is not found, and because u1 still has s1 the call must not fall through to
  // removing the user.
  view_->Delete("u1", "nope", "");
  EXPECT_TRUE(hasUser("u1"));
  EXPECT_FALSE(closed("k1"));
  EXPECT_TRUE(registered("k1"));
}

TEST_F(RegistryTest, UnknownSessionOfAUserWithoutSessionsRemovesTheUser) {
  // Built by hand because addSocket would also create a session, and this case needs a user who
  // has none.
  auto& info = view_->FindOrAdd("u1");
  info.UserID = "u1";
  info.SetConnectState("busy");
  // The counterpart of the case above: the session is just as unknown, but no session is left to
  // keep the user. The chosen state "busy" does not save the record.
  view_->Delete("u1", "nope", "");
  EXPECT_FALSE(hasUser("u1"));
}

TEST_F(RegistryTest, DeleteWithoutSessionRemovesTheUserAndAllSockets) {
  addSocket("u1", "s1", "k1");
  addSocket("u1", "s2", "k2");
  addSocket("u2", "s3", "k3");
  // An empty session id means the whole user. The sockets of both sessions are closed, while k3 of
  // u2 is the one that still counts.
  view_->Delete("u1", "", "");
  EXPECT_FALSE(hasUser("u1"));
  EXPECT_TRUE(closed("k1"));
  EXPECT_TRUE(closed("k2"));
  EXPECT_FALSE(closed("k3"));
  EXPECT_EQ(view_->GetSocketCount(), 1u);
}

TEST_F(RegistryTest, DeleteOfUnknownOrEmptyUserDoesNothing) {
  addSocket("u1", "s1", "k1");
  // Session s1 and socket k1 both exist, but they are reached through their user. With an empty or
  // wrong user id neither call may touch them.
  view_->Delete("", "s1", "k1");
  view_->Delete("u2", "s1", "k1");
  EXPECT_TRUE(hasUser("u1"));
  EXPECT_FALSE(closed("k1"));
}

TEST_F(RegistryTest, DeleteSocketsSkipsUnknownIdsAndEmptyEntries) {
  addSocket("u1", "s1", "k1");
  view_->SetSocket("nil", nullptr);
  // The list mixes an id never seen, one registered as null and k1 twice. The second k1 finds its
  // entry already gone, and neither that nor the null entry may be used as a socket. The count of
  // zero shows that the null entry is not left behind.
  view_->DeleteSockets({"unknown", "k1", "nil", "k1"});
  EXPECT_TRUE(closed("k1"));
  EXPECT_EQ(view_->GetSocketCount(), 0u);
}

TEST_F(RegistryTest, ExpiredSessionIsRemovedAndItsSocketsClosedValidOnesStay) {
  // One reading of the clock serves all three sessions, so their distances from each other are
  // exact.
  auto now = std::chrono::system_clock::now();
  addSocket("u1", "old", "k1", "online", "", now - 1s);
  addSocket("u1", "old2", "k2", "online", "", now - 1h);
  addSocket("u1", "new", "k3", "online", "", now + 1h);
  // Two sessions of one user expire in the same call, so the sweep has to carry on correctly after
  // removing the first.
  view_->DeleteExpiredSession("u1");
  EXPECT_TRUE(closed("k1"));
  EXPECT_TRUE(closed("k2"));
  EXPECT_FALSE(closed("k3"));
  const auto& info = *view_->Find("u1");
  EXPECT_EQ(info.Sessions.size(), 1u);
  EXPECT_EQ(info.Sessions.count("new"), 1u);
}

TEST_F(RegistryTest, UserWhoseOnlySessionExpiredIsRemoved) {
  addSocket("u1", "s1", "k1", "online", "", std::chrono::system_clock::now() - 1s);
  // Removing the last session by expiry takes the user along, just as closing the last socket
  // does.
  view_->DeleteExpiredSession("u1");
  EXPECT_FALSE(hasUser("u1"));
  EXPECT_TRUE(closed("k1"));
  view_->DeleteExpiredSession("u1");  // unknown now: nothing happens
}

TEST_F(RegistryTest, LookUpsOfUnknownUserOrSessionAreEmpty) {
  EXPECT_TRUE(view_->GetSocketIDsByUserID("nobody").empty());
  EXPECT_TRUE(view_->GetSocketIDsBySessionID("nobody", "s1").empty());
  addSocket("u1", "s1", "k1");
  EXPECT_TRUE(view_->GetSocketIDsBySessionID("u1", "s2").empty());
  auto unknown = view_->GetSocketsCategorizedByOS("nobody");
  EXPECT_TRUE(unknown.Other.empty() && unknown.IOS.empty() && unknown.Android.empty());
  // An unknown user has a definite presence, "offline", and not an empty text.
  EXPECT_EQ(view_->GetStateByUserID("nobody"), "offline");
}

TEST_F(RegistryTest, ForEachSocketWalksTheUsersSocketsButOne) {
  addSocket("u1", "s1", "k1");
  addSocket("u1", "s1", "k2");
  addSocket("u1", "s2", "k3");
  view_->SetSocket("k2", nullptr);  // listed, but no longer registered
  std::vector<std::pair<std::string, bool>> seen;
  // The second argument is an id to leave out, here k3. k2 is still visited with a null pointer,
  // so a callback must test the socket before using it.
  view_->ForEachSocket("u1", "k3", [&](const std::string& id, const SocketPtr& socket) {
    seen.emplace_back(id, socket != nullptr);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"k1", true}, {"k2", false}}));
  int calls = 0;
  // Returning false ends the walk. The first call gives 1 < 2 and goes on, the second gives 2 < 2
  // and stops, so k3 is never reached.
  view_->ForEachSocket("u1", "", [&](const std::string&, const SocketPtr&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  // The counter is carried over: a single call for the unknown user would raise it from 2 to 3.
  view_->ForEachSocket("nobody", "",
                       [&](const std::string&, const SocketPtr&) { return ++calls > 0; });
  EXPECT_EQ(calls, 2);
}

TEST_F(RegistryTest, SocketsCategorizedByExactDeviceType) {
  addSocket("u1", "web", "k1", "online", "");
  addSocket("u1", "web", "k2", "online", "");
  addSocket("u1", "phone", "k3", "online", "iOS");
  addSocket("u1", "lower", "k4", "online", "ios");
  addSocket("u1", "droid", "k5", "online", "Android");
  addSocket("u1", "droid2", "k6", "online", "android");
  // The device type is compared with its exact case, so "ios" and "android" land in Other together
  // with the empty type.
  auto byOS = view_->GetSocketsCategorizedByOS("u1");
  EXPECT_EQ(sorted(byOS.Other), (std::vector<std::string>{"k1", "k2", "k4", "k6"}));
  EXPECT_EQ(byOS.IOS, std::vector<std::string>{"k3"});
  EXPECT_EQ(byOS.Android, std::vector<std::string>{"k5"});
}

// A walk reads each session's own sockets, not the id map: every way a
// socket comes and goes must keep the two alike.
TEST_F(RegistryTest, TheWalkSeesWhatTheSocketMapHolds) {
  // Pairs each walked id with whether the walk handed out the very pointer that GetSocket returns.
  // A stale pointer kept in a session therefore shows up as false, just like a missing one.
  auto walked = [&] {
    std::vector<std::pair<std::string, bool>> seen;
    view_->ForEachSocket("u1", "", [&](const std::string& id, const SocketPtr& socket) {
      seen.emplace_back(id, socket != nullptr && socket == view_->GetSocket(id));
      return true;
    });
    return seen;
  };
  using Seen = std::vector<std::pair<std::string, bool>>;
  addSocket("u1", "s1", "k1");
  addSocket("u1", "s1", "k2");
  addSocket("u1", "s2", "k3");
  EXPECT_EQ(walked(), (Seen{{"k1", true}, {"k2", true}, {"k3", true}}));
  // DeleteSockets takes ids without a user or session. The id stays in the session's list, but the
  // session's pointer must go as well, hence false for k2.
  view_->DeleteSockets({"k2"});  // still listed
  EXPECT_EQ(walked(), (Seen{{"k1", true}, {"k2", false}, {"k3", true}}));
  // Registered again by id alone, as before authentication kept it beside.
  auto again = std::make_shared<RecordingSocket>("k2");
  // This is a different object under the old id, so true below requires the session to have picked
  // up the new pointer.
  view_->SetSocket("k2", again);
  EXPECT_EQ(walked(), (Seen{{"k1", true}, {"k2", true}, {"k3", true}}));
  view_->Delete("u1", "s1", "k1");
  EXPECT_EQ(walked(), (Seen{{"k2", true}, {"k3", true}}));
  // A listed id that was never registered sorts among the others.
  view_->Find("u1")->Sessions["s2"].AutoState["k0"] = "online";
  // The order runs session by session and by id within each: k2 from s1 first, then k0 and k3 from
  // s2. That is why k0 does not lead the list.
  EXPECT_EQ(walked(), (Seen{{"k2", true}, {"k0", false}, {"k3", true}}));
  // The session now lists k0, which has no socket at all. Deleting must pass over it and still
  // close k3.
  view_->DeleteSession("u1", "s2");
  EXPECT_TRUE(closed("k3"));
  EXPECT_EQ(walked(), (Seen{{"k2", true}}));
}

TEST(RegistryTypes, TextsAreReadOnceIntoTheirKinds) {
  // One Session is reused for all rounds, so each call has to overwrite the kind left by the one
  // before, for example from Android back to Other.
  Session s;
  // Only the first entry spells out std::pair; the braced ones after it take their type from it.
  for (auto [text, kind] : {std::pair{"iOS", DeviceKind::IOS},
                            {"Android", DeviceKind::Android},
                            {"ios", DeviceKind::Other},
                            {"", DeviceKind::Other}}) {
    s.SetDeviceType(text);
    EXPECT_EQ(s.DeviceType, text);
    EXPECT_EQ(s.Kind, kind) << text;
  }
  UserInformation u;
  u.UserID = "u1";
  // An empty text means nothing was chosen, while an unrecognised one such as "Offline" with a
  // capital becomes Other. The text itself is kept as given in either case.
  for (auto [text, chosen] : {std::pair{"", ChosenState::None},
                              {"away", ChosenState::Away},
                              {"offline", ChosenState::Offline},
                              {"busy", ChosenState::Busy},
                              {"Offline", ChosenState::Other}}) {
    u.SetConnectState(text);
    EXPECT_EQ(u.ConnectState, text);
    EXPECT_EQ(u.Chosen, chosen) << text;
    EXPECT_EQ(u.Offline(), chosen == ChosenState::Offline) << text;
  }
  u.UserID.clear();  // a record that holds only a call
  // Chosen is still Other from the last round, so only the missing UserID can make this true.
  EXPECT_TRUE(u.Offline());
}

TEST_F(RegistryTest, ForEachSocketByOSNamesEachSocketsKindAndWhetherItIsRegistered) {
  addSocket("u1", "web", "k1", "online", "");
  addSocket("u1", "phone", "k2", "online", "iOS");
  addSocket("u1", "droid", "k3", "online", "Android");
  addSocket("u1", "droid", "k4", "online", "Android");
  view_->SetSocket("k4", nullptr);  // listed, but no longer registered
  std::map<std::string, std::pair<DeviceKind, bool>> seen;
  // This callback returns nothing and no id can be left out, so unlike ForEachSocket the walk
  // covers all the user's sockets.
  view_->ForEachSocketByOS("u1",
                           [&](DeviceKind kind, const std::string& id, const SocketPtr& socket) {
                             seen[id] = {kind, socket != nullptr};
                           });
  // k4 still reports Android although its socket is gone, because the kind comes from the session
  // and not from the socket.
  std::map<std::string, std::pair<DeviceKind, bool>> want{{"k1", {DeviceKind::Other, true}},
                                                          {"k2", {DeviceKind::IOS, true}},
                                                          {"k3", {DeviceKind::Android, true}},
                                                          {"k4", {DeviceKind::Android, false}}};
  EXPECT_EQ(seen, want);
  int calls = 0;
  view_->ForEachSocketByOS("nobody",
                           [&](DeviceKind, const std::string&, const SocketPtr&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// --- presence ----------------------------------------------------------------

struct StateCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::string connectState;
  std::vector<std::string> autoStates;  // one socket each
  // False leaves UserID empty although the record exists under the key "u1".
  bool withUserID;
  std::string want;
};

class StateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateTest, Presence) {
  const auto& c = GetParam();
  Store store;
  WriteView view(store);
  auto& info = view.FindOrAdd("u1");
  if (c.withUserID) info.UserID = "u1";
  info.SetConnectState(c.connectState);
  int n = 0;
  for (const auto& st : c.autoStates) {
    // Spreads the sockets over two sessions: k0 and k2 go to s0, k1 to s1. In OneOfThreeOnline the
    // online one is thus alone in s1, and the search must look beyond the first session. No socket
    // is registered, so presence comes from these texts alone.
    info.Sessions["s" + std::to_string(n % 2)].AutoState["k" + std::to_string(n)] = st;
    ++n;
  }
  EXPECT_EQ(view.GetStateByUserID("u1"), c.want);
}

// A chosen state beats whatever the sockets say. Without one, a single socket that is exactly
// "online" makes the user online, and anything else gives "away", even no sockets at all. A record
// without UserID is offline even if "busy" was chosen.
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

// --- the lock ----------------------------------------------------------------

TEST(RegistryLock, ReadersShareWritersExclude) {
  Store store;
  // Held in an optional so that the lock can be released in the middle of the test.
  std::optional<ReadView> first(std::in_place, store);
  // A second reader gets in while the first holds the lock.
  std::thread([&] { ReadView second(store); }).join();

  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    WriteView view(store);
    writerIn = true;
  });
  // The writer cannot get in while we read; give it every chance first.
  for (int i = 0; i < 100 && !writerIn; ++i) std::this_thread::yield();
  // A working lock cannot fail here however the threads are scheduled, because the writer gets in
  // only after the reset below.
  EXPECT_FALSE(writerIn);
  // Must come before the join, or the writer would wait for the lock and the test for the writer.
  first.reset();
  writer.join();
  EXPECT_TRUE(writerIn);
}

TEST(RegistryLock, AViewReleasesTheLockWhenItGoes) {
  Store store;
  { WriteView view(store); }
  // If the first view had kept the lock, this join would hang instead of reporting a failure.
  std::thread([&] { WriteView again(store); }).join();
  ReadView after(store);
}

// --- the diagnostic dump ------------------------------------------------------

TEST(RegistryRecords, EncodeWithFieldNamesAsKeys) {
  UserInformation info;
  info.UserID = "u1";
  info.SetConnectState("busy");
  info.Sessions["s1"].AutoState["k1"] = "online";
  info.Sessions["s1"].Sockets["k1"] = std::make_shared<testutil::RecordingSocket>("k1");
  info.Sessions["s1"].Callable = true;
  info.Sessions["s1"].SetDeviceType("iOS");
  // A fixed instant, so that the expected text at the end can spell out the date.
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
  // The typed copies and the sockets a fan-out walks are no part of it.
  EXPECT_EQ(obj.size(), 4u);
  // The six are Expire, AutoState, Callable, ScreenShareable, DeviceType and DeviceToken. A field
  // newly added to the dump has to be counted here and added to the text below.
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(support::PlusV(info.Sessions["s1"]),
            "{Expire:1970-01-01 00:00:00 +0000 UTC AutoState:map[k1:online] Callable:true "
            "ScreenShareable:false "
            "DeviceType:iOS DeviceToken:}");
}

}  // namespace
}  // namespace kestrova::registry
