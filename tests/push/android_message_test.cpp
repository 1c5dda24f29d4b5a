// The Android message of a push: the data map every device gets, the
// notification block of Android 8 and later, the escaping of body
// arguments, and the FCM v1 "android" object they become.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "push/android_delivery.hpp"

namespace kestrova::push {
namespace {

// Baseline push that the tests below vary by chat type. The sender name holds quotes and the
// message holds both a backslash and quotes, so a value that was escaped, or wrongly left
// unescaped, differs visibly from its source. The contact and call fields stay unset and must
// appear later as empty strings.
SendParameterForPushNotification context(const std::string& chatType) {
  SendParameterForPushNotification p;
  p.ChatID = "chat-1";
  p.ChatType = chatType;
  p.NewNoticeType = "message";
  p.ChatName = "Design";
  p.SenderUserName = "Al \"the\" ice";
  p.Message = R"(C:\temp says "hi")";
  return p;
}

// The order matters because escaping a quote itself adds a backslash. For the input \" the
// backslash is doubled first, giving \\", and then the quote gets its own, giving \\\". Done the
// other way round, the backslash added for the quote would be doubled too, and the result would be
// four backslashes and a bare quote.
TEST(EscapeLocArgsForAndroidTest, BackslashesFirstThenQuotes) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"plain", "plain"},
                                         {R"(say "hi")", R"(say \"hi\")"},
                                         {R"(a\b)", R"(a\\b)"},
                                         {R"(\")", R"(\\\")"},
                                         {R"(\\)", R"(\\\\)"},
                                         {"日本語 \"x\"", "日本語 \\\"x\\\""}}) {
    EXPECT_EQ(EscapeLocArgsForAndroid({c.in}), std::vector<std::string>{c.out}) << c.in;
  }
  // An empty list stays an empty list, and in a longer one each argument keeps its place. The
  // empty string must survive as well: dropping it would shift the later arguments to other
  // placeholders of the localized text.
  EXPECT_EQ(EscapeLocArgsForAndroid({}), std::vector<std::string>{});
  EXPECT_EQ(EscapeLocArgsForAndroid({"\"", "b", ""}), (std::vector<std::string>{"\\\"", "b", ""}));
}

// One row of the table below. The expected value is filled by position, in the order title, title
// key, title arguments, body key, body arguments, channel and tag, so a change in the field order
// of AndroidNotification has to be followed in every row.
struct NotificationCase {
  // Also becomes the suffix of the generated test's name, so it has to be unique in the table and
  // hold only letters, digits or underscores.
  std::string name;
  std::string key;
  std::string chatType;
  std::vector<std::string> locArgs;
  AndroidNotification expected;
};

// googletest finds this overload through the argument's namespace and prints the case name on
// failure instead of the bytes of the struct.
void PrintTo(const NotificationCase& c, std::ostream* os) { *os << c.name; }

class AndroidNotificationTest : public ::testing::TestWithParam<NotificationCase> {};

TEST_P(AndroidNotificationTest, TitleAndArgumentsByKeyAndChatType) {
  const auto& c = GetParam();
  auto n = GetAndroidNotification(c.key, c.locArgs, context(c.chatType));
  // Both sides are compared as the text PlusV gives, so the check covers just the fields which
  // that text includes.
  EXPECT_EQ(support::PlusV(n), support::PlusV(c.expected));
}

// The sender and message of context() after escaping, as body arguments carry them. Titles and
// title arguments are expected unescaped, which is why the UserMessage and MultiPost rows spell
// the sender out again.
const std::string escapedSender = R"(Al \"the\" ice)";
const std::string escapedMessage = R"(C:\\temp says \"hi\")";

// For the group, user and self rows with a message text, the caller's argument "x" is dropped and
// the body is rebuilt from the parameters: sender and message for a group, the message alone for
// the other two. A multi-post does the same whatever the chat type. The remaining rows fall back
// to the fixed title and keep the caller's arguments, escaped. The tag is the chat id in each row.
INSTANTIATE_TEST_SUITE_P(
    Cases, AndroidNotificationTest,
    ::testing::Values(NotificationCase{"GroupMessage",
                                       "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE",
                                       "group",
                                       {"x"},
                                       {"Design",
                                        "",
                                        {},
                                        "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE",
                                        {escapedSender, escapedMessage},
                                        "notification_channel_id_message",
                                        "chat-1"}},
                      NotificationCase{"UserMessage",
                                       "PUSH_MSG_CONTACT_MENTION_MESSAGE_SEND_WITH_MESSAGE",
                                       "user",
                                       {"x"},
                                       {"Al \"the\" ice",
                                        "",
                                        {},
                                        "PUSH_MSG_CONTACT_MENTION_MESSAGE_SEND_WITH_MESSAGE",
                                        {escapedMessage},
                                        "notification_channel_id_message",
                                        "chat-1"}},
                      NotificationCase{"SelfMessage",
                                       "PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE",
                                       "self",
                                       {"x"},
                                       {"",
                                        "PUSH_MSG_TITLE_MYROOM_MESSAGE_SEND_WITH_MESSAGE",
                                        {},
                                        "PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE",
                                        {escapedMessage},
                                        "notification_channel_id_message",
                                        "chat-1"}},
                      NotificationCase{"MessageOfNoChatType",
                                       "PUSH_MSG_ROOM_FORWARD_MESSAGE_SEND_WITH_MESSAGE",
                                       "",
                                       {"a\"b"},
                                       {"Kestrova",
                                        "",
                                        {},
                                        "PUSH_MSG_ROOM_FORWARD_MESSAGE_SEND_WITH_MESSAGE",
                                        {"a\\\"b"},
                                        "notification_channel_id_other",
                                        "chat-1"}},
                      NotificationCase{"MultiPost",
                                       "PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE",
                                       "group",
                                       {"x"},
                                       {"",
                                        "PUSH_MSG_MESSAGE_MULTI_POST",
                                        {"Al \"the\" ice"},
                                        "PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE",
                                        {escapedMessage},
                                        "notification_channel_id_other",
                                        "chat-1"}},
                      NotificationCase{"Invite",
                                       "PUSH_MSG_ROOM_INVITE",
                                       "group",
                                       {"Design", "B\\ob"},
                                       {"Kestrova",
                                        "",
                                        {},
                                        "PUSH_MSG_ROOM_INVITE",
                                        {"Design", "B\\\\ob"},
                                        "notification_channel_id_request",
                                        "chat-1"}},
                      NotificationCase{"MessageWithoutText",
                                       "PUSH_MSG_ROOM_MESSAGE_SEND",
                                       "group",
                                       {"Design", "Al"},
                                       {"Kestrova",
                                        "",
                                        {},
                                        "PUSH_MSG_ROOM_MESSAGE_SEND",
                                        {"Design", "Al"},
                                        "notification_channel_id_message",
                                        "chat-1"}}),
    [](const auto& info) { return info.param.name; });

TEST(AndroidConfigTest, DataMapTimeToLiveAndCollapseKey) {
  auto params = context("group");
  auto [config, err] =
      GetAndroidConfig("PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE", {"Design", "say \"hi\""}, params);
  ASSERT_FALSE(err) << err.Error();
  // An ordinary push may wait one day, 24 * 3600 = 86400 seconds, for a device that is offline.
  EXPECT_EQ(config.TTL, std::chrono::seconds(86400));
  EXPECT_EQ(config.Priority, "high");
  EXPECT_EQ(config.CollapseKey, "chat-1");
  // GetAndroidConfig never fills the notification block here; a caller that wants one sets it
  // afterwards, as the next test does.
  EXPECT_FALSE(config.Notification);
  // The whole map is compared, so an additional key fails the test just as a missing one does.
  // Unset values are expected as empty strings, not left out.
  std::map<std::string, std::string> expected = {
      {"chat_id", "chat-1"},
      {"chat_type", "group"},
      {"new_notice", "message"},
      {"call_user_name", ""},
      {"call_user_photo", ""},
      {"contact_chat_id", ""},
      {"ChatName", "Design"},
      {"SenderUserName", "Al \"the\" ice"},
      {"Message", R"(C:\temp says "hi")"},
      // The arguments as they are, in plain JSON: only the notification block escapes.
      {"alert",
       R"({"loc-key":"PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE","loc-args":["Design","say \"hi\""]})"},
  };
  EXPECT_EQ(config.Data, expected);

  // ChatID is still "chat-1", so the call's collapse key shows that a call is grouped by the
  // contact's chat instead. Its time to live is zero because a call that arrives late is of no
  // use.
  params.ContactChatId = "contact-7";
  auto [call, callErr] = GetAndroidConfig("PUSH_MSG_system_request_call", {}, params);
  ASSERT_FALSE(callErr);
  EXPECT_EQ(call.TTL, std::chrono::seconds(0));
  EXPECT_EQ(call.CollapseKey, "contact-7");
  // Without arguments the list is still written, as []. The iOS alert differs here and leaves the
  // key out.
  EXPECT_EQ(call.Data.at("alert"), R"({"loc-key":"PUSH_MSG_system_request_call","loc-args":[]})");
}

TEST(AndroidConfigTest, FcmAndroidObject) {
  auto params = context("group");
  auto [config, err] = GetAndroidConfig("PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE", {"a"}, params);
  ASSERT_FALSE(err);
  config.Notification =
      GetAndroidNotification("PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE", {"a"}, params);
  auto json = AndroidConfigJSON(config);
  EXPECT_EQ(json.at("collapse_key"), "chat-1");
  EXPECT_EQ(json.at("priority"), "high");
  // FCM v1 takes a duration as a string of seconds ending in "s", not as a number.
  EXPECT_EQ(json.at("ttl"), "86400s");
  EXPECT_EQ(json.at("data").as_object().size(), 10u);
  const auto& n = json.at("notification").as_object();
  // Comparing the serialized text fixes the order of the fields and shows that the empty title key
  // and title arguments are left out. Body arguments are escaped twice, once by the notification
  // block and once by JSON: the single backslash of C:\temp becomes two in the argument and four
  // in this text.
  EXPECT_EQ(boost::json::serialize(n),
            R"({"title":"Design","body_loc_key":"PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE",)"
            R"("body_loc_args":["Al \\\"the\\\" ice","C:\\\\temp says \\\"hi\\\""],)"
            R"("channel_id":"notification_channel_id_message","tag":"chat-1"})");

  // Data only, and no collapse key when the push names no chat.
  AndroidConfig bare;
  bare.Priority = "high";
  auto dataOnly = AndroidConfigJSON(bare);
  EXPECT_FALSE(dataOnly.contains("notification"));
  EXPECT_FALSE(dataOnly.contains("collapse_key"));
  // A zero time to live must be written out, since FCM would otherwise apply its own default and
  // keep the message for weeks.
  EXPECT_EQ(dataOnly.at("ttl"), "0s");
}

}  // namespace
}  // namespace kestrova::push
