/*
 * Checks how database rows, one per login session, become lists of whom to notify: user ids for
 * socket notices, and push tokens sorted by platform and Android version. Further tests cover the
 * per-user entries for multi-chat posts, the split of a message's recipients into mentioned,
 * commented and other members, and the getters that join two buckets into one. The rows are built
 * in memory by small helpers, so nothing here needs a database, and the tests share no changing
 * state.
 */
#include "fanout/notification_targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrova::fanout {
namespace {

using db::NotifyMember;
using db::NullString;

const char* iosAgent = "KestrovaiOS/6.8.1 (iPhone; iOS 17.1)";
const char* browserAgent = "Mozilla/5.0 (X11; Linux x86_64)";

// The version is inserted as given: "Android 7.1.2" yields "KestrovaAOS/6.8.1 (Linux; Android
// 7.1.2; Pixel)".
std::string android(const std::string& version) {
  return "KestrovaAOS/6.8.1 (Linux; " + version + "; Pixel)";
}

// The defaults describe a session with push switched on, so a test names just what it varies. A
// null token or push setting is passed as std::nullopt.
NotifyMember member(const std::string& user, const std::string& userAgent, NullString token,
                    NullString push = std::string("1"), const std::string& sessionID10 = "") {
  NotifyMember m;
  m.UserID = user;
  m.SessionData.UserAgent = userAgent;
  m.SessionData.SessionId = sessionID10;
  m.DeviceToken = std::move(token);
  m.PushNotification = std::move(push);
  return m;
}

// Used where the order of user ids is not part of the contract, unlike that of device tokens.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// --- which bucket one session's device lands in ----------------------------------

struct DeviceCase {
  std::string name;
  std::string userAgent;
  NullString token;
  NullString push;
  std::string want;  // "ios", "over8", "below7" or "none"
};

class DeviceClassification : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceClassification, Bucket) {
  const auto& c = GetParam();
  auto t = ConvertToNotificationTargets({member("u1", c.userAgent, c.token, c.push)});
  // Holds for every case of the table, also those with push off or without a token: the socket
  // notice doesn't depend on the device.
  EXPECT_EQ(t.UserID, std::vector<std::string>{"u1"});  // socket notice regardless of push
  std::string got = !t.IOS.empty()         ? "ios"
                    : !t.AOSOver8.empty()  ? "over8"
                    : !t.AOSBelow7.empty() ? "below7"
                                           : "none";
  EXPECT_EQ(got, c.want);
  // The chain above stops at the first filled list, so this check is what catches a device that
  // landed in two.
  EXPECT_LE(t.IOS.size() + t.AOSOver8.size() + t.AOSBelow7.size(), 1u);
}

// The version decides between the Android lists: 8 and up go to over8, 7 and down to below7, and
// an unreadable version counts as over8. A version is the number after "Android" and at least one
// blank, and at most two digits are read, so "Android 123" is taken as 12 and lands in over8. In
// "Android x Android 6" the first word has no number, so the second one counts and gives below7.
INSTANTIATE_TEST_SUITE_P(
    Fanout, DeviceClassification,
    ::testing::Values(
        DeviceCase{"IOSApp", iosAgent, "tok", "1", "ios"},
        DeviceCase{"Android10", android("Android 10"), "tok", "1", "over8"},
        DeviceCase{"Android80", android("Android 8.0"), "tok", "1", "over8"},
        DeviceCase{"Android712", android("Android 7.1.2"), "tok", "1", "below7"},
        DeviceCase{"Android4", android("Android  4.4"), "tok", "1", "below7"},
        DeviceCase{"AndroidNoVersion", "KestrovaAOS/6.8.1 (Linux; Pixel)", "tok", "1", "over8"},
        DeviceCase{"AndroidWordWithoutNumber", "KestrovaAOS Android x", "tok", "1", "over8"},
        DeviceCase{"AndroidThreeDigitsReadsTwo", "KestrovaAOS Android 123", "tok", "1", "over8"},
        DeviceCase{"TheFirstAndroidWithANumberCounts", "KestrovaAOS Android x Android 6", "tok",
                   "1", "below7"},
        DeviceCase{"AndroidGluedToItsNumberIsNoVersion", "KestrovaAOS Android6", "tok", "1",
                   "over8"},
        DeviceCase{"ManyBlanksBeforeTheVersion",
                   "KestrovaAOS Android" + std::string(100000, ' ') + "5", "tok", "1", "below7"},
        DeviceCase{"BothTokensIOSWins", "KestrovaAOS KestrovaiOS Android 5", "tok", "1", "ios"},
        DeviceCase{"Browser", browserAgent, "tok", "1", "none"},
        DeviceCase{"EmptyUserAgent", "", "tok", "1", "none"},
        DeviceCase{"PushOff", iosAgent, "tok", "0", "none"},
        DeviceCase{"PushNull", iosAgent, "tok", std::nullopt, "none"},
        DeviceCase{"PushTrueTextIsNotOne", iosAgent, "tok", "true", "none"},
        DeviceCase{"NullToken", iosAgent, std::nullopt, "1", "none"},
        DeviceCase{"EmptyToken", android("Android 10"), "", "1", "none"},
        DeviceCase{"LowerCaseAppTokenIsNotOurs", "kestrovaios", "tok", "1", "none"}),
    [](const auto& info) { return info.param.name; });

TEST(ConvertToNotificationTargets, OneUserThreeDevices) {
  auto t = ConvertToNotificationTargets({
      member("u1", iosAgent, "apns"),
      member("u1", android("Android 7.0"), "fcm7"),
      member("u1", browserAgent, std::nullopt, "0"),
  });
  // Three rows of one user collapse into one id, while each app row still adds its own token. The
  // browser row adds none.
  EXPECT_EQ(t.UserID, std::vector<std::string>{"u1"});
  ASSERT_EQ(t.IOS.size(), 1u);
  EXPECT_EQ(t.IOS[0].UserID, "u1");
  EXPECT_EQ(t.AOSBelow7, std::vector<std::string>{"fcm7"});
  EXPECT_TRUE(t.AOSOver8.empty());
}

TEST(ConvertToNotificationTargets, IOSTokenPieces) {
  // An iOS token field is split at commas: the first piece is the device token, the second the
  // VoIP token. "only" leaves the VoIP token empty, and the "z" of "x,y,z" is dropped.
  auto t = ConvertToNotificationTargets(
      {member("a", iosAgent, "apns,voip", "1", "1297"), member("b", iosAgent, "only"),
       member("c", iosAgent, "x,y,z")},
      ConvertToNotificationTargetsArgOptions{.WithSessID = true, .NoPushNotificationUsers = {}});
  ASSERT_EQ(t.IOS.size(), 3u);
  EXPECT_EQ(t.IOS[0].DeviceToken, "apns");
  EXPECT_EQ(t.IOS[0].DeviceTokenVoip, "voip");
  EXPECT_EQ(t.IOS[0].SessionID10, "1297");
  EXPECT_EQ(t.IOS[1].DeviceToken, "only");
  EXPECT_EQ(t.IOS[1].DeviceTokenVoip, "");
  EXPECT_EQ(t.IOS[2].DeviceToken, "x");
  EXPECT_EQ(t.IOS[2].DeviceTokenVoip, "y");
}

TEST(ConvertToNotificationTargets, SessionIDOnlyWhenAskedAndAndroidTokensWhole) {
  auto t = ConvertToNotificationTargets(
      {member("a", iosAgent, "apns", "1", "1297"), member("b", android("Android 12"), "f,c,m")});
  ASSERT_EQ(t.IOS.size(), 1u);
  // The row does carry "1297"; without WithSessID it is left out of the target.
  EXPECT_EQ(t.IOS[0].SessionID10, "");
  // Commas have no meaning in an Android token, so it must pass through unsplit.
  EXPECT_EQ(t.AOSOver8, std::vector<std::string>{"f,c,m"});
}

TEST(ConvertToNotificationTargets, NoPushUsersStillGetSocketNotices) {
  ConvertToNotificationTargetsArgOptions options;
  // Suppresses push for all devices of the user, here an iPhone and an Android phone, but leaves
  // the id in the socket list.
  options.NoPushNotificationUsers = {"quiet"};
  auto t =
      ConvertToNotificationTargets({member("quiet", iosAgent, "q1"), member("loud", iosAgent, "l1"),
                                    member("quiet", android("Android 9"), "q2")},
                                   options);
  EXPECT_EQ(sorted(t.UserID), (std::vector<std::string>{"loud", "quiet"}));
  ASSERT_EQ(t.IOS.size(), 1u);
  EXPECT_EQ(t.IOS[0].UserID, "loud");
  EXPECT_TRUE(t.AOSOver8.empty());
}

TEST(ConvertToNotificationTargets, RowOrderOfDevicesIsKept) {
  auto t = ConvertToNotificationTargets(
      {member("b", iosAgent, "1"), member("a", iosAgent, "2"), member("b", iosAgent, "3")});
  ASSERT_EQ(t.IOS.size(), 3u);
  // Tokens follow the rows even when users alternate (b, a, b); grouping them by user would give
  // 1, 3, 2.
  EXPECT_EQ(t.IOS[0].DeviceToken, "1");
  EXPECT_EQ(t.IOS[1].DeviceToken, "2");
  EXPECT_EQ(t.IOS[2].DeviceToken, "3");
  EXPECT_EQ(sorted(t.UserID), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ConvertToNotificationTargets({}).UserID.empty());
}

// --- multi-chat posts ---------------------------------------------------------------

db::NotifyMemberMultiPost multiMember(const std::string& user, const std::string& userAgent,
                                      NullString token, std::vector<std::string> rooms) {
  db::NotifyMemberMultiPost m;
  m.UserID = user;
  m.SessionData.UserAgent = userAgent;
  m.DeviceToken = std::move(token);
  m.PushNotification = "1";
  m.AssignRoomIDs = std::move(rooms);
  m.AllowPushMessage = "1";
  return m;
}

TEST(ConvertToNotificationTargetsForMultiPost, OneEntryPerUserFirstRowsChatsKept) {
  auto entries = ConvertToNotificationTargetsForMultiPost({
      multiMember("a", iosAgent, "apns,voip", {"g1", "g2"}),
      multiMember("b", browserAgent, std::nullopt, {"g1"}),
      multiMember("a", android("Android 6"), "fcm6", {"other"}),
      multiMember("a", android("Android 11"), "fcm11", {}),
  });
  ASSERT_EQ(entries.size(), 2u);
  // The order of the entries is not promised, so both are looked up by user id.
  const auto& a = entries[0].UserID == std::vector<std::string>{"a"} ? entries[0] : entries[1];
  const auto& b = entries[0].UserID == std::vector<std::string>{"a"} ? entries[1] : entries[0];
  EXPECT_EQ(a.UserID, std::vector<std::string>{"a"});
  // The chats come from the user's first row; "other" and the empty list of the later rows are
  // ignored.
  EXPECT_EQ(a.AssignRoomIDs, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(a.AllowPushMessage, "1");
  ASSERT_EQ(a.IOS.size(), 1u);
  EXPECT_EQ(a.IOS[0].DeviceTokenVoip, "voip");
  EXPECT_EQ(a.IOS[0].SessionID10, "");
  // Tokens, unlike chats, are gathered from all rows of the user, so the Android devices of the
  // third and fourth row are both here.
  EXPECT_EQ(a.AOSBelow7, std::vector<std::string>{"fcm6"});
  EXPECT_EQ(a.AOSOver8, std::vector<std::string>{"fcm11"});
  EXPECT_EQ(b.UserID, std::vector<std::string>{"b"});
  EXPECT_TRUE(b.IOS.empty() && b.AOSOver8.empty() && b.AOSBelow7.empty());
}

// --- splitting a message's recipients -------------------------------------------------

std::vector<NotifyMember> rows(std::initializer_list<std::string> users) {
  std::vector<NotifyMember> out;
  for (const auto& u : users) out.push_back(member(u, browserAgent, std::nullopt));
  return out;
}

// Keeps order and repeats, which lets the checks see a user's second session.
std::vector<std::string> ids(const std::vector<NotifyMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.UserID);
  return out;
}

struct SplitCase {
  std::string name;
  // Overrides both the mentions and the comment target.
  bool mentionToAll;
  std::vector<std::string> mentions;
  std::string comment;
  // Every input row must turn up in one of the three lists, in its original order.
  std::vector<std::string> wantMention, wantComment, wantOthers;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, Buckets) {
  const auto& c = GetParam();
  // "b" has two rows, so each case also shows that all sessions of a user go to the same list.
  auto members = rows({"a", "b", "c", "b", "d"});
  auto s = detail::splitNotifyMember(members, c.mentionToAll, c.mentions, c.comment);
  EXPECT_EQ(ids(s.Mention), c.wantMention);
  EXPECT_EQ(ids(s.Comment), c.wantComment);
  EXPECT_EQ(ids(s.Others), c.wantOthers);
}

// CommentTarget traced: "a" is mentioned, both rows of "b" go to the comment list, "c" and "d" are
// left as others. If "b" is mentioned as well, the mention wins and the comment list stays empty.
// Ids that match no row change nothing.
INSTANTIATE_TEST_SUITE_P(
    Fanout, Split,
    ::testing::Values(
        SplitCase{"NoMentions", false, {}, "", {}, {}, {"a", "b", "c", "b", "d"}},
        SplitCase{"MentionKeepsRowOrder", false, {"d", "b"}, "", {"b", "b", "d"}, {}, {"a", "c"}},
        SplitCase{"DuplicateMentions", false, {"c", "c", "c"}, "", {"c"}, {}, {"a", "b", "b", "d"}},
        SplitCase{"UnknownMention", false, {"zz"}, "", {}, {}, {"a", "b", "c", "b", "d"}},
        SplitCase{"CommentTarget", false, {"a"}, "b", {"a"}, {"b", "b"}, {"c", "d"}},
        SplitCase{"MentionedCommentTargetIsMentioned",
                  false,
                  {"b"},
                  "b",
                  {"b", "b"},
                  {},
                  {"a", "c", "d"}},
        SplitCase{
            "MentionToAllTakesEverybody", true, {"a"}, "b", {"a", "b", "c", "b", "d"}, {}, {}},
        SplitCase{"CommentTargetNotAMember", false, {}, "zz", {}, {}, {"a", "b", "c", "b", "d"}}),
    [](const auto& info) { return info.param.name; });

TEST(SplitIntoMentionAndOthers, Basic) {
  // Naming "b" twice must not yield its row twice.
  auto [mentioned, others] = detail::splitIntoMentionAndOthers(rows({"a", "b"}), {"b", "b"});
  EXPECT_EQ(ids(mentioned), std::vector<std::string>{"b"});
  EXPECT_EQ(ids(others), std::vector<std::string>{"a"});
}

// --- the getters ---------------------------------------------------------------------

TEST(ChatMemberTarget, GettersPutPushMessageBucketFirst) {
  ChatMemberTarget t;
  t.PushMessageMentionTargets.UserID = {"A"};
  t.PushMessageMentionTargets.IOS = {IOSNotifyTarget{"A", "ta", "", ""}};
  t.PushMessageMentionTargets.AOSOver8 = {"a8"};
  t.NoPushMessageMentionTargets.UserID = {"B"};
  t.NoPushMessageMentionTargets.IOS = {IOSNotifyTarget{"B", "tb", "", ""}};
  t.NoPushMessageMentionTargets.AOSOver8 = {"b8"};
  t.NoPushMessageMentionTargets.AOSBelow7 = {"b7"};
  t.PushMessageCommentTargets.UserID = {"C"};
  t.NoPushMessageOtherTargets.UserID = {"D"};

  // A printed snapshot of the whole object. The getters join two buckets, and the last check
  // proves that they do so in a copy instead of appending to the stored first bucket.
  auto before = support::PlusV(t);
  auto m = t.GetMentionTargets();
  EXPECT_EQ(m.UserID, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(m.IOS.size(), 2u);
  EXPECT_EQ(m.IOS[0].DeviceToken, "ta");
  EXPECT_EQ(m.IOS[1].DeviceToken, "tb");
  EXPECT_EQ(m.AOSOver8, (std::vector<std::string>{"a8", "b8"}));
  EXPECT_EQ(m.AOSBelow7, std::vector<std::string>{"b7"});
  // Only one of the two comment buckets is filled; the result is just that one, with nothing added
  // for the empty one.
  EXPECT_EQ(t.GetCommentTargets().UserID, std::vector<std::string>{"C"});
  EXPECT_EQ(t.GetOtherTargets().UserID, std::vector<std::string>{"D"});
  EXPECT_EQ(support::PlusV(t), before);
}

}  // namespace
}  // namespace kestrova::fanout
