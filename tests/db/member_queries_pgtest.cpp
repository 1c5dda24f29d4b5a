/*
 * Runs the member, chat name and reaction setting queries against rows written to a real database
 * and compares what comes back with lists worked out by hand. The tests write chats, users,
 * sessions and memberships through the fixture's Add helpers, call a fetch, and look at the error
 * before they trust the rows. Names go in through Id() and are stripped of the test's prefix on
 * the way out, so expectations stay short. The notification fetches return a row per session, not
 * per user, which is why a user with two sessions stands twice in an expected list.
 */
#include "db/db_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrova::db::test {
namespace {

// Base of the suites below. It holds no state of its own: the helpers only translate between short
// names and the prefixed ids that are stored.
class MemberQueries : public DbTest {
 protected:
  // The part of our ids after the test's prefix.
  std::string strip(const std::string& id) const {
    // rfind with position 0 can match only at the start, so this is a starts-with test. The extra
    // 1 skips the underscore: with prefix "p", "p_all1" becomes "all1". An id without the prefix
    // comes back whole, so a row of foreign origin shows up in full in a failed comparison.
    return id.rfind(prefix_ + "_", 0) == 0 ? id.substr(prefix_.size() + 1) : id;
  }
  template <class Rows>
  std::vector<std::string> users(const Rows& rows) const {
    // Row order and repeated users are kept on purpose: comparing the result with a plain list
    // then checks the order of the rows and the number of sessions as well. Tests that don't
    // depend on order sort the list first.
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(strip(r.UserID));
    return out;
  }
  // Keeps the order given, so comparisons with it are sensitive to order.
  std::vector<std::string> ids(std::initializer_list<std::string> names) const {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(Id(n));
    return out;
  }
  // A reachable user with one live browser session.
  void liveUser(const std::string& name, int sessions = 1) {
    // Session ids are numbered from the user's name: liveUser("all2", 2) stores the sessions
    // all2_s0 and all2_s1. State and expiry are left to the fixture's defaults.
    AddUser(Id(name));
    for (int i = 0; i < sessions; ++i) {
      AddSession({.userID = Id(name), .sessionID = Id(name + "_s" + std::to_string(i))});
    }
  }
};

// --- one chat --------------------------------------------------------------------

struct ChatCase {
  // Becomes the last part of the test's name in gtest, so it must be unique and consist of
  // letters, digits or underscores.
  std::string name;
  std::vector<std::string> mentions;
  bool mentionToAll;
  std::string excluded;  // suffix; empty: nobody
  // A user is repeated once per live session, so all2 stands here twice.
  std::vector<std::string> want;  // suffixes, in row order
};

// One fixed set of members serves all the cases, which differ only in the arguments of the fetch.
// The members that must stay out each fail a single condition, so a dropped condition shows up as
// one extra name.
class ChatMembers : public MemberQueries, public ::testing::WithParamInterface<ChatCase> {
 protected:
  void SetUp() override {
    MemberQueries::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the inserts
    // below would run for a test that has been skipped.
    if (IsSkipped()) return;
    AddChat(Id("chat"));
    AddChat(Id("elsewhere"));
    // The notice value decides who is told, as the cases show: "o" gets every message, "m" only
    // those that mention the member, and "f" none, even when mentioned.
    auto member = [&](const std::string& name, const std::string& notice) {
      AddMember(Id("chat"), Id(name), notice);
    };
    liveUser("all1");
    member("all1", "o");
    // Two sessions, to show that the fetch yields a row for each.
    liveUser("all2", 2);
    member("all2", "o");
    liveUser("ment");
    member("ment", "m");
    liveUser("mute");
    member("mute", "f");
    liveUser("sender");
    member("sender", "o");
    // The last argument is the connect state. "a" still counts as reachable and is expected in the
    // rows, while "o" on the next user is not, although both have a live session.
    AddUser(Id("away"), "0", "a");
    AddSession({.userID = Id("away"), .sessionID = Id("away_s")});
    member("away", "o");
    AddUser(Id("offline"), "0", "o");
    AddSession({.userID = Id("offline"), .sessionID = Id("offline_s")});
    member("offline", "o");
    // Differs from the reachable members only in the user state, "9" instead of "0".
    AddUser(Id("inactive"), "9");
    AddSession({.userID = Id("inactive"), .sessionID = Id("inactive_s")});
    member("inactive", "o");
    AddUser(Id("expired"));
    // A negative lifetime makes the session expired from the moment it is stored.
    AddSession({.userID = Id("expired"), .sessionID = Id("expired_s"), .expiresInSeconds = -1});
    member("expired", "o");
    liveUser("left");
    // Has a live session and wants every message; only the "x" in the last argument, the
    // membership state, keeps this user out.
    AddMember(Id("chat"), Id("left"), "o", "", "x");
    liveUser("other");
    // Would be notified if the chat were not part of the filter.
    AddMember(Id("elsewhere"), Id("other"), "o");
  }
};

TEST_P(ChatMembers, Filters) {
  const auto& c = GetParam();
  std::vector<std::string> mentions;
  for (const auto& m : c.mentions) mentions.push_back(Id(m));
  // Nobody excluded has to go in as a plain empty string; Id("") would be a prefixed, non-empty
  // id.
  auto [rows, err] =
      FetchChatMembersToNotify(Id("chat"), c.excluded.empty() ? "" : Id(c.excluded), mentions, c.mentionToAll);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(users(rows), c.want);
}

// Worked through for the first case: ment is not mentioned, mute wants nothing, sender is
// excluded, and offline, inactive, expired and left each fail their own condition, so all1, all2
// twice and away remain, in order of user id. The third case lists ment twice among the mentions
// and still expects one row. The last one excludes ment while everybody is mentioned: the
// exclusion wins, and sender, no longer excluded, appears.
INSTANTIATE_TEST_SUITE_P(
    Db, ChatMembers,
    ::testing::Values(
        ChatCase{"EveryMessageOnly", {}, false, "sender", {"all1", "all2", "all2", "away"}},
        ChatCase{"MentionedMemberJoins", {"ment"}, false, "sender", {"all1", "all2", "all2", "away", "ment"}},
        ChatCase{"MutedNeverSenderNeverEvenMentioned",
                 {"mute", "sender", "ment", "ment"}, false, "sender", {"all1", "all2", "all2", "away", "ment"}},
        ChatCase{"MentionToAll", {}, true, "sender", {"all1", "all2", "all2", "away", "ment"}},
        ChatCase{"NobodyExcluded", {}, false, "", {"all1", "all2", "all2", "away", "sender"}},
        ChatCase{"MentionedSenderStaysOut", {"ment"}, true, "ment", {"all1", "all2", "all2", "away", "sender"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(MemberQueries, ChatMembersCarryTheirPushChoice) {
  AddChat(Id("chat"));
  // The three members are set up alike except for the push setting: "1", "0" and no setting at
  // all.
  for (auto name : {"yes", "no", "none"}) {
    AddUser(Id(name));
    AddSession({.userID = Id(name),
                .sessionID = Id(std::string(name) + "_s"),
                .sessData = SessData("KestrovaAOS (Linux; Android 10)", "77"),
                .deviceToken = Id(std::string(name) + "_tok"),
                .pushNotification = "1"});
    AddMember(Id("chat"), Id(name));
  }
  SetAllowPushMessage(Id("yes"), "1");
  SetAllowPushMessage(Id("no"), "0");
  auto [rows, err] = FetchChatMembersToNotify(Id("chat"), "", {}, false);
  ASSERT_FALSE(err) << err.Error();
  // The checks below pick rows by index, so the order is asserted first. "no" sorts before "none"
  // because it is the shorter of two names with the same beginning.
  ASSERT_EQ(users(rows), (std::vector<std::string>{"no", "none", "yes"}));
  EXPECT_EQ(rows[0].AllowPushMessage, "0");
  // A missing setting is told apart from "0" and does not cost the member its row. What it means
  // for a push is decided by the code that builds the targets.
  EXPECT_EQ(rows[1].AllowPushMessage, std::nullopt);
  EXPECT_EQ(rows[2].AllowPushMessage, "1");
  EXPECT_EQ(rows[2].DeviceToken, Id("yes_tok"));
  EXPECT_EQ(rows[2].PushNotification, "1");
  EXPECT_EQ(rows[2].SessionData.UserAgent, "KestrovaAOS (Linux; Android 10)");
  EXPECT_EQ(rows[2].SessionData.SessionId, "77");
}

// A quote in the chat id, or SQL text in the mention list, must reach the server as a value. Put
// into the statement as text, the quote in "it's" would end the literal early.
TEST_F(MemberQueries, ChatIDWithQuoteIsBoundNotSpliced) {
  AddChat(Id("it's"));
  liveUser("a");
  AddMember(Id("it's"), Id("a"));
  auto [rows, err] = FetchChatMembersToNotify(Id("it's"), "", {"x'); DROP TABLE TM_USER; --"}, false);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(users(rows), std::vector<std::string>{"a"});
  auto [name, nerr] = FetchChatName(Id("it's"));
  EXPECT_FALSE(nerr);
  // As text in the statement this condition would hold for every row. As a bound value it is just
  // the id of a chat that does not exist, so the result is empty and there is no error, even with
  // everybody mentioned.
  auto [none, e2] = FetchChatMembersToNotify(Id("it") + "' OR '1'='1", "", {}, true);
  EXPECT_FALSE(e2);
  EXPECT_TRUE(none.empty());
}

// Rows are decoded in order of user id, which the names a, b and c fix. Decoding stops at b_bad,
// so the caller gets an error together with a_good, and c_good is missing although its data is
// fine. A caller must therefore check the error even when rows are present.
TEST_F(MemberQueries, MalformedSessionDataStopsWithTheRowsSoFar) {
  AddChat(Id("chat"));
  liveUser("a_good");
  AddMember(Id("chat"), Id("a_good"));
  AddUser(Id("b_bad"));
  // Well-formed JSON, but an array where session data has to be an object.
  AddSession({.userID = Id("b_bad"), .sessionID = Id("b_s"), .sessData = "[1,2]"});
  AddMember(Id("chat"), Id("b_bad"));
  liveUser("c_good");
  AddMember(Id("chat"), Id("c_good"));
  auto [rows, err] = FetchChatMembersToNotify(Id("chat"), "", {}, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "session data is invalid: userID:[" + Id("b_bad") + "] sessionData:[[1,2]]");
  EXPECT_EQ(users(rows), std::vector<std::string>{"a_good"});
}

// These messages carry no SQL text, unlike those of failed queries. For the reaction setting one
// empty argument of the two is enough, so both are tried.
TEST_F(MemberQueries, EmptyArgumentsAreRefused) {
  EXPECT_EQ(FetchChatMembersToNotify("", "", {}, false).err.Error(), "chat id is not present");
  EXPECT_EQ(FetchChatMembersToMultiPostNotify({}, "").err.Error(), "chat ids is not present");
  EXPECT_EQ(FetchChatManagerToNotify("").err.Error(), "chat id is not present");
  EXPECT_EQ(FetchSessionNotifyMember({}).err.Error(), "user id is not present");
  EXPECT_EQ(FetchReactionUserSetting("", "u").err.Error(), "chat id or message user id is not present");
  EXPECT_EQ(FetchReactionUserSetting("c", "").err.Error(), "chat id or message user id is not present");
  EXPECT_EQ(FetchChatName("").err.Error(), "chat id is not present");
}

// --- multi-chat post ---------------------------------------------------------------

TEST_F(MemberQueries, MultiPostAssignsRoomsAndContactsPerSession) {
  // The second argument is the chat type, which decides the list a target lands in: "g" chats are
  // reported as rooms, "u" chats as contacts.
  AddChat(Id("g1"), "g");
  AddChat(Id("g2"), "g");
  AddChat(Id("u1"), "u");
  AddChat(Id("g3"), "g");  // not a target
  liveUser("everywhere", 2);
  SetAllowPushMessage(Id("everywhere"), "1");
  // Three of these four chats are targets and the user has two sessions. That makes six matches,
  // which must be folded into two rows, each with the complete lists.
  for (auto c : {"g1", "g2", "u1", "g3"}) AddMember(Id(c), Id("everywhere"));
  liveUser("mentions");
  // There is no mention list in a multi-chat post, so a member with notice "m" has no way in.
  AddMember(Id("g1"), Id("mentions"), "m");
  liveUser("sender");
  AddMember(Id("g1"), Id("sender"));
  AddUser(Id("offline"), "0", "o");
  AddSession({.userID = Id("offline"), .sessionID = Id("offline_s")});
  AddMember(Id("g2"), Id("offline"));
  liveUser("contact");
  AddMember(Id("u1"), Id("contact"));

  auto [rows, err] = FetchChatMembersToMultiPostNotify(ids({"g1", "g2", "u1"}), Id("sender"));
  ASSERT_FALSE(err) << err.Error();
  auto got = users(rows);
  // Only the order inside the assigned lists is checked in this test, not the order of the rows.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"contact", "everywhere", "everywhere"}));
  for (const auto& r : rows) {
    if (strip(r.UserID) == "everywhere") {
      EXPECT_EQ(r.AssignRoomIDs, ids({"g1", "g2"}));
      EXPECT_EQ(r.AssignContactIDs, ids({"u1"}));
      EXPECT_EQ(r.AllowPushMessage, "1");
      EXPECT_EQ(r.SessionData.Name, "Test");
    } else {
      EXPECT_TRUE(r.AssignRoomIDs.empty());
      EXPECT_EQ(r.AssignContactIDs, ids({"u1"}));
      EXPECT_EQ(r.AllowPushMessage, std::nullopt);
    }
  }
}

// One chat without a member to notify and one that does not exist: neither is an error, the result
// is just empty.
TEST_F(MemberQueries, MultiPostWithoutEveryMessageMembersIsEmpty) {
  AddChat(Id("g1"));
  liveUser("a");
  AddMember(Id("g1"), Id("a"), "m");
  auto [rows, err] = FetchChatMembersToMultiPostNotify(ids({"g1", "nochat"}), "");
  EXPECT_FALSE(err) << err.Error();
  EXPECT_TRUE(rows.empty());
}

// The user belongs to all three chats but is reported with g alone. Type "z" must not end up in
// the contact list by default, and the missing chat has no type at all.
TEST_F(MemberQueries, MultiPostSkipsUnknownChatTypes) {
  AddChat(Id("odd"), "z");
  AddChat(Id("g"), "g");
  liveUser("a");
  AddMember(Id("odd"), Id("a"));
  AddMember(Id("g"), Id("a"));
  AddMember(Id("missing"), Id("a"));  // membership of a chat without a TM_CHAT row
  auto [rows, err] = FetchChatMembersToMultiPostNotify(ids({"odd", "g", "missing"}), "");
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AssignRoomIDs, ids({"g"}));
  EXPECT_TRUE(rows[0].AssignContactIDs.empty());
}

// Broken session data is reported in the same words as by the single-chat fetch.
TEST_F(MemberQueries, MultiPostMalformedSessionData) {
  AddChat(Id("g"));
  AddUser(Id("a"));
  AddSession({.userID = Id("a"), .sessionID = Id("a_s"), .sessData = "nope"});
  AddMember(Id("g"), Id("a"));
  auto [rows, err] = FetchChatMembersToMultiPostNotify(ids({"g"}), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "session data is invalid: userID:[" + Id("a") + "] sessionData:[nope]");
}

// --- managers ---------------------------------------------------------------------

TEST_F(MemberQueries, ManagersWhoWantEveryMessage) {
  AddChat(Id("chat"));
  liveUser("boss", 2);
  // After the notice comes the manager mark "m". Both are needed: quietboss has the mark but
  // notice "m", member has notice "o" but no mark, and neither is expected.
  AddMember(Id("chat"), Id("boss"), "o", "m");
  liveUser("quietboss");
  AddMember(Id("chat"), Id("quietboss"), "m", "m");
  liveUser("formerboss");
  AddMember(Id("chat"), Id("formerboss"), "o", "m", "x");  // membership state is not looked at
  liveUser("member");
  AddMember(Id("chat"), Id("member"), "o", "");
  AddUser(Id("offboss"), "0", "o");
  AddSession({.userID = Id("offboss"), .sessionID = Id("offboss_s")});
  AddMember(Id("chat"), Id("offboss"), "o", "m");
  AddUser(Id("expboss"));
  AddSession({.userID = Id("expboss"), .sessionID = Id("expboss_s"), .expiresInSeconds = -10});
  AddMember(Id("chat"), Id("expboss"), "o", "m");

  auto [rows, err] = FetchChatManagerToNotify(Id("chat"));
  ASSERT_FALSE(err) << err.Error();
  auto got = users(rows);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"boss", "boss", "formerboss"}));
  for (const auto& r : rows) EXPECT_EQ(r.AllowPushMessage, std::nullopt);
}

// --- named users -------------------------------------------------------------------

TEST_F(MemberQueries, SessionsOfNamedUsersIncludeThoseWhoChoseOffline) {
  // Unlike the chat fetches, this one keeps users whose connect state is "o". User state and
  // expiry still count, so inactive and expired drop out; nobody has no user row, and unasked was
  // not named.
  liveUser("two", 2);
  AddUser(Id("offline"), "0", "o");
  // Stored without a token, which must come back as no value rather than as an empty string.
  AddSession({.userID = Id("offline"), .sessionID = Id("offline_s"), .deviceToken = std::nullopt});
  AddUser(Id("inactive"), "9");
  AddSession({.userID = Id("inactive"), .sessionID = Id("inactive_s")});
  AddUser(Id("expired"));
  AddSession({.userID = Id("expired"), .sessionID = Id("expired_s"), .expiresInSeconds = -1});
  liveUser("unasked");

  auto [rows, err] = FetchSessionNotifyMember(ids({"two", "offline", "inactive", "expired", "nobody"}));
  ASSERT_FALSE(err) << err.Error();
  auto got = users(rows);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"offline", "two", "two"}));
  for (const auto& r : rows) {
    if (strip(r.UserID) == "offline") {
      EXPECT_EQ(r.DeviceToken, std::nullopt);
    }
  }
}

// --- reaction settings -------------------------------------------------------------

class ReactionSettings : public MemberQueries {
 protected:
  void SetUp() override {
    MemberQueries::SetUp();
    if (IsSkipped()) return;
    // The installation's defaults are one row that belongs to no test, so older rows are cleared
    // first. The four different values let a test see which column a result was taken from.
    Exec("DELETE FROM TM_REACTION_NOTICE_SETTING");
    Exec("INSERT INTO TM_REACTION_NOTICE_SETTING (use_notification, show_icon, show_chat_name, show_user_name) "
         "VALUES (1, 2, 3, 4)");
    AddChat(Id("chat"));
  }
  void TearDown() override {
    // A skipped test has written nothing here and has no database to delete from.
    if (!IsSkipped()) Exec("DELETE FROM TM_REACTION_NOTICE_SETTING");
    MemberQueries::TearDown();
  }
};

// NULL in the member's row means not set and falls back to the default, while 0 is a choice of its
// own. So 0, NULL, 0, NULL over 1, 2, 3, 4 gives 0, 2, 0, 4. AllowUseNotification keeps the
// installation's 1 beside the member's 0.
TEST_F(ReactionSettings, MemberOverridesWhereSet) {
  liveUser("author");
  AddMember(Id("chat"), Id("author"));
  Exec("INSERT INTO TMPR_REACTION_NOTICE_SETTING (user_id, use_notification, show_icon, show_chat_name, "
       "show_user_name) VALUES (" + Lit(Id("author")) + ", 0, NULL, 0, NULL)");
  auto [s, err] = FetchReactionUserSetting(Id("chat"), Id("author"));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(s.UserID, Id("author"));
  EXPECT_EQ(s.AllowUseNotification, 1);
  EXPECT_EQ(s.UseNotification, 0);
  EXPECT_EQ(s.ShowIcon, 2);
  EXPECT_EQ(s.ShowChatName, 0);
  EXPECT_EQ(s.ShowUserName, 4);
}

// Having no row of one's own is normal: the user id is still filled in and the values are the
// installation's.
TEST_F(ReactionSettings, MemberWithoutOwnRowGetsDefaults) {
  liveUser("author");
  AddMember(Id("chat"), Id("author"));
  auto [s, err] = FetchReactionUserSetting(Id("chat"), Id("author"));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(s.UserID, Id("author"));
  EXPECT_EQ(s.UseNotification, 1);
  EXPECT_EQ(s.ShowIcon, 2);
}

// These authors get the defaults without an error, and the absent user id is what tells them from
// a reachable member. The row stored for left says 0, yet 1 is expected: an override does not
// apply once the member has left.
TEST_F(ReactionSettings, AuthorWhoLeftOrIsUnreachableHasNoUserID) {
  liveUser("left");
  AddMember(Id("chat"), Id("left"), "o", "", "x");
  Exec("INSERT INTO TMPR_REACTION_NOTICE_SETTING (user_id, use_notification) VALUES (" + Lit(Id("left")) + ", 0)");
  AddUser(Id("offline"), "0", "o");
  AddMember(Id("chat"), Id("offline"));
  for (auto who : {"left", "offline", "stranger"}) {
    auto [s, err] = FetchReactionUserSetting(Id("chat"), Id(who));
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(s.UserID, std::nullopt) << who;
    EXPECT_EQ(s.AllowUseNotification, 1);
    EXPECT_EQ(s.UseNotification, 1) << who;
    EXPECT_EQ(s.ShowUserName, 4);
  }
}

TEST_F(ReactionSettings, NoInstallationDefaultsIsAnError) {
  Exec("DELETE FROM TM_REACTION_NOTICE_SETTING");
  liveUser("author");
  AddMember(Id("chat"), Id("author"));
  auto [s, err] = FetchReactionUserSetting(Id("chat"), Id("author"));
  ASSERT_TRUE(err);
  // Only the beginning is compared, since the statement and its error follow.
  EXPECT_EQ(err.Error().rfind("failed to get Reaction Notification Setting information: sql:[", 0), 0u);
}

// --- chat name ---------------------------------------------------------------------

TEST_F(MemberQueries, ChatName) {
  // The quotation marks in the name must come back exactly as stored.
  AddChat(Id("chat"), "g", "0", "Room \"A\"");
  auto [name, err] = FetchChatName(Id("chat"));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(name, "Room \"A\"");
  auto [none, nerr] = FetchChatName(Id("nochat"));
  // Here a missing chat is an error, whereas the member fetches answer it with an empty list.
  EXPECT_EQ(nerr.Error(),
            "failed to get ChatName: sql:[SELECT name_ FROM TM_CHAT WHERE id = $1] error:[sql: no rows in result set]");
}

}  // namespace
}  // namespace kestrova::db::test
