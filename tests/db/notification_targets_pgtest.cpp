// Notification targets computed from real session rows.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/db_fixture.hpp"
#include "fanout/notification_targets.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "support/text.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::db::test {
namespace {

using fanout::NotifyTargets;

// Stores sessions and memberships, then checks how the fanout code sorts them into target lists.
// Unlike a row list, the UserID list of a target record names a user once, however many sessions
// were found.
class TargetsFromRows : public DbTest {
 protected:
  std::vector<std::string> users(const NotifyTargets& t) const {
    std::vector<std::string> out;
    // Cuts the prefix without testing for it, so it is meant for ids made by Id() only; substr
    // throws on an id shorter than the prefix. The sort below makes comparisons independent of the
    // order of the targets.
    for (const auto& u : t.UserID) out.push_back(u.substr(prefix_.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
  }
  // A member of the chat with one pushable session of the given user agent.
  void appMember(const std::string& name, const std::string& userAgent,
                 const std::optional<std::string>& allowPush, const std::string& notice = "o") {
    AddUser(Id(name));
    AddSession({.userID = Id(name),
                .sessionID = Id(name + "_s"),
                .sessData = SessData(userAgent),
                .deviceToken = Id(name + "_tok"),
                .pushNotification = "1"});
    AddMember(Id("chat"), Id(name), notice);
    // Without a value no setting is stored, which the targets treat differently from "0".
    if (allowPush) SetAllowPushMessage(Id(name), *allowPush);
  }
};

// Two choices are made per member. Mentioned users go to the mention lists, the comment's
// addressee to the comment lists, the rest to the others. Within each, "1" or no setting at all
// allows the message text in the push, while "0" and the odd value "t" do not. So comm_none lands
// with the push texts and other_odd without.
TEST_F(TargetsFromRows, ChatMembersSplitByMentionCommentAndPushText) {
  AddChat(Id("chat"));
  appMember("ment_yes", "KestrovaiOS/6.8", "1", "m");
  appMember("ment_no", "KestrovaAOS (Linux; Android 7.1.2)", "0");
  appMember("comm_none", "KestrovaAOS (Linux; Android 10)", std::nullopt);
  appMember("other_yes", "KestrovaiOS/6.8", "1");
  appMember("other_odd", "KestrovaiOS/6.8", "t");
  appMember("sender", "KestrovaiOS/6.8", "1");

  auto [t, err] = fanout::FetchChatMemberTargets(
      Id("chat"), Id("sender"), {Id("ment_yes"), Id("ment_no")}, false, Id("comm_none"), true, {});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(users(t.PushMessageMentionTargets), std::vector<std::string>{"ment_yes"});
  EXPECT_EQ(users(t.NoPushMessageMentionTargets), std::vector<std::string>{"ment_no"});
  EXPECT_EQ(users(t.PushMessageCommentTargets), std::vector<std::string>{"comm_none"});
  EXPECT_TRUE(t.NoPushMessageCommentTargets.UserID.empty());
  EXPECT_EQ(users(t.PushMessageOtherTargets), std::vector<std::string>{"other_yes"});
  EXPECT_EQ(users(t.NoPushMessageOtherTargets), std::vector<std::string>{"other_odd"});
  EXPECT_EQ(users(t.AllTargets), (std::vector<std::string>{"comm_none", "ment_no", "ment_yes",
                                                           "other_odd", "other_yes"}));
  // The Android version in the user agent picks the token list: 7.1.2 goes below, 10 goes to the
  // list for 8 and later.
  EXPECT_EQ(t.NoPushMessageMentionTargets.AOSBelow7, std::vector<std::string>{Id("ment_no_tok")});
  EXPECT_EQ(t.PushMessageCommentTargets.AOSOver8, std::vector<std::string>{Id("comm_none_tok")});
  // ment_yes, other_yes and other_odd; the sender has an iOS session too but is excluded.
  EXPECT_EQ(t.AllTargets.IOS.size(), 3u);
}

// With the flag before the last argument false, even a member whose setting is "1" is listed
// without message text. The last argument names users who get no push: b stays in UserID but has
// no IOS entry.
TEST_F(TargetsFromRows, WithoutMessageTextEverybodyIsNoPushMessage) {
  AddChat(Id("chat"));
  appMember("a", "KestrovaiOS/6.8", "1");
  appMember("b", "KestrovaiOS/6.8", std::nullopt);
  auto [t, err] = fanout::FetchChatMemberTargets(Id("chat"), "", {}, false, "", false, {Id("b")});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(t.PushMessageOtherTargets.UserID.empty());
  EXPECT_EQ(users(t.NoPushMessageOtherTargets), (std::vector<std::string>{"a", "b"}));
  // b gets no push but its socket notice.
  ASSERT_EQ(t.NoPushMessageOtherTargets.IOS.size(), 1u);
  EXPECT_EQ(t.NoPushMessageOtherTargets.IOS[0].UserID, Id("a"));
}

// b is also the comment's addressee. The mention comes first, and b must not be listed a second
// time under comments.
TEST_F(TargetsFromRows, MentionToAllPutsEverybodyInMentionBuckets) {
  AddChat(Id("chat"));
  appMember("a", "KestrovaiOS/6.8", "1", "m");
  appMember("b", "KestrovaiOS/6.8", "0");
  auto [t, err] = fanout::FetchChatMemberTargets(Id("chat"), "", {}, true, Id("b"), true, {});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(users(t.GetMentionTargets()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(t.GetCommentTargets().UserID.empty());
  EXPECT_TRUE(t.GetOtherTargets().UserID.empty());
}

// The targets are built in one walk of the rows, or step by step (split,
// then each list converted) when debug lines are written: both must give
// the same record, lists and order included.
TEST_F(TargetsFromRows, OneWalkAndStepByStepAgree) {
  AddChat(Id("chat"));
  // This user gets three sessions, on iOS, on Android and in a browser, so the order within and
  // between the token lists matters to the comparison below.
  appMember("ios", "KestrovaiOS/6.8", "1");
  AddSession({.userID = Id("ios"),
              .sessionID = Id("ios_s2"),
              .sessData = SessData("KestrovaAOS (Linux; Android 7.0)"),
              .deviceToken = Id("ios_tok2"),
              .pushNotification = "1"});
  AddSession({.userID = Id("ios"), .sessionID = Id("ios_web")});
  appMember("ment", "KestrovaAOS (Linux; Android 12)", "0", "m");
  appMember("comm", "KestrovaiOS/6.8", std::nullopt);
  appMember("quiet", "KestrovaiOS/6.8", "1");
  appMember("plain", "Mozilla/5.0", "1", "f");
  appMember("sender", "KestrovaiOS/6.8", "1");

  struct Case {
    bool mentionToAll;
    std::string comment;
    bool withMessage;
  };
  // The cases include overlaps: a comment addressee while everybody is mentioned, and one who is
  // mentioned by name as well.
  for (const Case& c : {Case{false, "comm", true}, Case{false, "", true}, Case{true, "comm", true},
                        Case{false, "ment", false}, Case{false, "comm", false}}) {
    auto fetch = [&] {
      return fanout::FetchChatMemberTargets(Id("chat"), Id("sender"), {Id("ment"), Id("nobody")},
                                            c.mentionToAll, c.comment.empty() ? "" : Id(c.comment),
                                            c.withMessage, {Id("quiet")});
    };
    // Runs before debug logging is set up, and so takes the single walk.
    auto [walked, werr] = fetch();
    ASSERT_FALSE(werr) << werr.Error();

    testutil::TempDir dir;
    logging::Logger::Instance().ResetForTest();
    ::testing::internal::CaptureStdout();
    auto lerr = logging::SetUpUnder(dir.Path() + "/", {{"debug", "debug.log"}}, true);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(lerr) << lerr.Error();
    // Makes sure the second fetch really goes step by step; otherwise the same path would be
    // compared with itself.
    ASSERT_TRUE(logging::DebugEnabled());
    auto [stepped, serr] = fetch();
    // Puts logging back before the next case, whose first fetch needs debug off, and before the
    // directory with the log file goes away at the end of this round.
    logging::Logger::Instance().ResetForTest();
    ASSERT_FALSE(serr) << serr.Error();

    // Comparing the printed form covers all the lists and their order in one go.
    EXPECT_EQ(support::PlusV(walked), support::PlusV(stepped))
        << "mentionToAll " << c.mentionToAll << " comment " << c.comment << " withMessage "
        << c.withMessage;
    // Two empty records would agree as well, so the comparison alone is not enough.
    EXPECT_FALSE(walked.AllTargets.UserID.empty());
  }
}

// A chat without members is a normal, empty result. An empty chat id is an error, with the fetch's
// own message on a second line below the caller's.
TEST_F(TargetsFromRows, EmptyChatAndFailures) {
  AddChat(Id("chat"));
  auto [empty, err] = fanout::FetchChatMemberTargets(Id("chat"), "", {}, false, "", true, {});
  EXPECT_FALSE(err);
  EXPECT_TRUE(empty.AllTargets.UserID.empty());

  auto [none, ferr] = fanout::FetchChatMemberTargets("", "", {}, false, "", true, {});
  ASSERT_TRUE(ferr);
  EXPECT_EQ(ferr.Error(), "failed to fetch chat members: chatID:[]\nchat id is not present");
}

// The stored token "apns,voip" is split at the comma and its second part becomes DeviceTokenVoip.
// The browser session adds no IOS entry, and the unknown user is passed over silently.
TEST_F(TargetsFromRows, NamedUsersWithSessionIDs) {
  AddUser(Id("a"));
  AddSession({.userID = Id("a"),
              .sessionID = Id("a_s"),
              .sessData = SessData("KestrovaiOS/6.8", "1297"),
              .deviceToken = "apns,voip",
              .pushNotification = "1"});
  AddSession({.userID = Id("a"), .sessionID = Id("a_web")});
  auto [t, err] = fanout::FetchNotifyTargets({Id("a"), Id("nobody")}, true, {});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(users(t), std::vector<std::string>{"a"});
  ASSERT_EQ(t.IOS.size(), 1u);
  EXPECT_EQ(t.IOS[0].SessionID10, "1297");
  EXPECT_EQ(t.IOS[0].DeviceTokenVoip, "voip");

  auto [e, eerr] = fanout::FetchNotifyTargets({}, false, {});
  // The outer brackets belong to the message, the inner ones are the empty list.
  EXPECT_EQ(eerr.Error(),
            "failed to fetch session information: userIDs:[[]]\nuser id is not present");
}

TEST_F(TargetsFromRows, ChatManagers) {
  AddChat(Id("chat"));
  AddUser(Id("boss"));
  AddSession({.userID = Id("boss"), .sessionID = Id("boss_s")});
  AddMember(Id("chat"), Id("boss"), "o", "m");
  auto [t, err] = fanout::FetchChatManagerFromChat(Id("chat"));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(users(t), std::vector<std::string>{"boss"});

  // For managers an empty result is an error, unlike for chat members. The only manager of this
  // chat has an expired session, so the query succeeds with no rows and the message names no SQL.
  AddChat(Id("idle"));
  AddUser(Id("gone"));
  AddSession({.userID = Id("gone"), .sessionID = Id("gone_s"), .expiresInSeconds = -1});
  AddMember(Id("idle"), Id("gone"), "o", "m");
  auto [n, nerr] = fanout::FetchChatManagerFromChat(Id("idle"));
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr.Error(),
            "fetched no chat managers for notify targets: chatID:[" + Id("idle") + "]");
  EXPECT_TRUE(n.UserID.empty());

  auto [f, ferr] = fanout::FetchChatManagerFromChat("");
  EXPECT_EQ(ferr.Error(), "failed to fetch chat administrator: chatID:[]\nchat id is not present");
}

}  // namespace
}  // namespace kestrova::db::test
