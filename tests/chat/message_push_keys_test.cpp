// The localisation keys and arguments of a new message's pushes, and the
// Android channels the keys reach.
#include "chat/message_push_keys.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "push/notification_channels.hpp"

namespace kestrova::chat {

// GoogleTest finds this overload by argument-dependent lookup, which searches the type's own
// namespace and does not follow into the unnamed one below, so it has to stand out here. The three
// slots print in declaration order, and an empty slot shows as nothing between the commas, so a
// failed comparison tells which of the three keys differs.
void PrintTo(const AddMessagePushKeys& k, std::ostream* os) {
  *os << "{" << k.Key << ", " << k.MentionKey << ", " << k.CommentKey << "}";
}

namespace {

using push::GetNotificationChannelIdFromLockKey;

// Sets the five fields that the key cases vary and leaves the rest of the record at its defaults.
// All parameters are strings, so swapped arguments still compile; the order is action, data type,
// chat type, text, notice. Text comes before notice, so a case with a notice but no text has to
// pass an empty string in between, as message("other", "system", "group", "", "n") does.
AddMessageReceiveParameter message(std::string cgiAction, std::string dataType,
                                   std::string chatType, std::string text = {},
                                   std::string newNotice = {}) {
  AddMessageReceiveParameter r;
  r.CGIAction = std::move(cgiAction);
  r.DataType = std::move(dataType);
  r.ChatType = std::move(chatType);
  r.Message = std::move(text);
  r.NewNoticeType = std::move(newNotice);
  return r;
}

// One request with its two flags, and the results expected from both key functions for that same
// input. Rows are aggregate-initialised by position, so a new member placed in the middle would
// shift the values of every row below.
struct KeyCase {
  std::string name;
  // Holds the text as well as the types, because whether the text is empty decides between the
  // long and the short key names for an ordinary message.
  AddMessageReceiveParameter request;
  // Handed to both functions as the first argument, with isComment as the second. Both are bool,
  // so exchanging them compiles, and rows with equal flags would not notice;
  // ContactTextWithMention and GroupLocationAnswerWithText set just one flag and would.
  bool isMention;
  bool isComment;
  AddMessagePushKeys keys;       // GetPushNotificationKeyForAddMessage
  AddMessagePushKeys plainKeys;  // GetNoMessagePushNotificationKeyForAddMessage
};
// Without this overload GoogleTest would fall back to dumping the bytes of the struct as the
// parameter's value. It can sit in the unnamed namespace because KeyCase is declared there too.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Adds no state of its own; it ties the parameter type to the suite name, which TEST_P and
// INSTANTIATE_TEST_SUITE_P must both repeat exactly for the rows to run.
class AddMessageKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(AddMessageKeyTest, ChoosesTheKeys) {
  const auto& tc = GetParam();
  // EXPECT lets the second comparison run even when this one fails. That matters here because the
  // two results are related: a changed rule usually shows in both, and one run then reports the
  // two differences together.
  EXPECT_EQ(GetPushNotificationKeyForAddMessage(tc.isMention, tc.isComment, tc.request), tc.keys);
  EXPECT_EQ(GetNoMessagePushNotificationKeyForAddMessage(tc.isMention, tc.isComment, tc.request),
            tc.plainKeys);
}

// All three slots empty, the expected result when no rule yields a key. Many rows use it for
// plainKeys alone, which says that the request has a main key but no separate variant without the
// message text.
const AddMessagePushKeys none{};
// Expected value for rules that fill the main slot and leave the mention and comment slots empty.
// For example key("PUSH_MSG_CONTACT_APPD") stands for that key followed by two empty strings, so
// the Accept row also checks that its two true flags add nothing.
AddMessagePushKeys key(std::string k) { return {std::move(k), {}, {}}; }

// The inputs show which rule wins. MemberBeforeAnyAction has action entry, both flags, text and a
// notice, yet expects one key, so its data type is decided first. Text in an entry message selects
// the _WITH_MESSAGE names and puts the same names without that suffix in plainKeys; without text,
// keys holds the short names and plainKeys is none. In a chat of type self a comment repeats the
// main key and a mention adds none. With an action such as contact, notice and data type are
// joined: contact and request give PUSH_MSG_contact_request.
INSTANTIATE_TEST_SUITE_P(
    Rules, AddMessageKeyTest,
    ::testing::Values(
        // Data types that decide whatever the operation is.
        KeyCase{"MemberBeforeAnyAction", message("entry", "member", "group", "x", "n"), true, true,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_MEMBER_ADD"), none},
        KeyCase{"InformationBeforePaste", message("paste", "information", "group"), false, false,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_INFO_ADD"), none},
        KeyCase{"SystemWithoutAction", message("", "system", "group", "x", "n"), false, false,
                key("PUSH_MSG_SYSTEM_ERROR"), none},
        KeyCase{"SystemWithActionFallsToNoticeKey", message("other", "system", "group", "", "n"),
                false, false, key("PUSH_MSG_n_system"), none},
        KeyCase{"SystemWithEntryHasNone", message("entry", "system", "group", "", "n"), false,
                false, none, none},
        KeyCase{"FailedReservation", message("entry", "failed_send_reservation", "user"), false,
                false, key("PUSH_MSG_FAILED_SEND_RESERVATION"), none},
        // paste
        KeyCase{"PasteFile", message("paste", "file", "group"), false, false,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_FILE_SHARE"), none},
        KeyCase{"PasteTask", message("paste", "task", "group"), false, false,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_TASK_SHARE"), none},
        KeyCase{"PasteTopic", message("paste", "topic", "group"), false, false,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_TOPIC_SHARE"), none},
        KeyCase{"PasteQuestion", message("paste", "question", "group"), false, false,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_ENQUETE_SHARE"), none},
        KeyCase{"PasteSchedule", message("paste", "schedule", "group"), false, false,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_SCHEDULE_SHARE"), none},
        KeyCase{"PasteOtherHasNoneEvenWithNotice", message("paste", "message", "group", "x", "n"),
                true, true, none, none},
        // entry_notice
        KeyCase{"EntryNoticeTask", message("entry_notice", "task", "group"), false, false,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_TASK_ADD"), none},
        KeyCase{"EntryNoticeTopic", message("entry_notice", "topic", "group"), false, false,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_TOPIC_ADD"), none},
        KeyCase{"EntryNoticeQuestion", message("entry_notice", "question", "group"), false, false,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_ENQUETE_ADD"), none},
        KeyCase{"EntryNoticeSchedule", message("entry_notice", "schedule", "group"), false, false,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_SCHEDULE_ADD"), none},
        KeyCase{"EntryNoticeFileHasNone", message("entry_notice", "file", "group", "", "n"), false,
                false, none, none},
        // entry: files and stamps
        KeyCase{"EntryFile", message("entry", "file", "group", "x"), true, true,
                key("PUSH_MSG_SYSTEM_NOTIFICATION_FILE_ADD"), none},
        KeyCase{"StampInGroup", message("entry", "stamp", "group"), true, true,
                key("PUSH_MSG_ROOM_STAMP_SEND"), none},
        KeyCase{"StampInContactChat", message("entry", "stamp", "user"), true, true,
                key("PUSH_MSG_CONTACT_STAMP_SEND"), none},
        KeyCase{"StampInOwnChat", message("entry", "stamp", "self"), false, false,
                key("PUSH_MSG_CONTACT_STAMP_SEND"), none},
        KeyCase{"StampWithoutChatType", message("entry", "stamp", ""), false, false,
                key("PUSH_MSG_CONTACT_STAMP_SEND"), none},
        // entry: text messages in a group
        KeyCase{"GroupTextWithBothFlags",
                message("entry", "message", "group", "hi"),
                true,
                true,
                {"PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE",
                 "PUSH_MSG_ROOM_MENTION_MESSAGE_SEND_WITH_MESSAGE",
                 "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND_WITH_MESSAGE"},
                {"PUSH_MSG_ROOM_MESSAGE_SEND", "PUSH_MSG_ROOM_MENTION_MESSAGE_SEND",
                 "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND"}},
        KeyCase{"GroupWithoutTextWithBothFlags",
                message("entry", "message", "group"),
                true,
                true,
                {"PUSH_MSG_ROOM_MESSAGE_SEND", "PUSH_MSG_ROOM_MENTION_MESSAGE_SEND",
                 "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND"},
                none},
        KeyCase{"GroupTextWithoutFlags", message("entry", "message", "group", "hi"), false, false,
                key("PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE"), key("PUSH_MSG_ROOM_MESSAGE_SEND")},
        KeyCase{"GroupLocationAnswerWithText",
                message("entry", "answer_location", "group", "loc"),
                false,
                true,
                {"PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE", "",
                 "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND_WITH_MESSAGE"},
                {"PUSH_MSG_ROOM_MESSAGE_SEND", "", "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND"}},
        // entry: text messages in a one-to-one chat
        KeyCase{"ContactTextWithMention",
                message("entry", "message", "user", "hi"),
                true,
                false,
                {"PUSH_MSG_CONTACT_MESSAGE_SEND_WITH_MESSAGE",
                 "PUSH_MSG_CONTACT_MENTION_MESSAGE_SEND_WITH_MESSAGE", ""},
                {"PUSH_MSG_CONTACT_MESSAGE_SEND", "PUSH_MSG_CONTACT_MENTION_MESSAGE_SEND", ""}},
        KeyCase{"ContactLocationRequestWithoutText",
                message("entry", "request_location", "user"),
                true,
                true,
                {"PUSH_MSG_CONTACT_MESSAGE_SEND", "PUSH_MSG_CONTACT_MENTION_MESSAGE_SEND",
                 "PUSH_MSG_CONTACT_COMMENT_MESSAGE_SEND"},
                none},
        // entry: text messages in the user's own chat
        KeyCase{"OwnChatTextWithBothFlags",
                message("entry", "message", "self", "hi"),
                true,
                true,
                {"PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE", "",
                 "PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE"},
                {"PUSH_MSG_MYROOM_MESSAGE_SEND", "", "PUSH_MSG_MYROOM_MESSAGE_SEND"}},
        KeyCase{"OwnChatCommentWithoutMention",
                message("entry", "message", "self", "hi"),
                false,
                true,
                {"PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE", "",
                 "PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE"},
                {"PUSH_MSG_MYROOM_MESSAGE_SEND", "", "PUSH_MSG_MYROOM_MESSAGE_SEND"}},
        KeyCase{"OwnChatMentionWithoutComment", message("entry", "request_location", "self"), true,
                false, key("PUSH_MSG_MYROOM_MESSAGE_SEND"), none},
        KeyCase{"OwnChatWithoutTextOrFlags", message("entry", "message", "self"), false, false,
                key("PUSH_MSG_MYROOM_MESSAGE_SEND"), none},
        KeyCase{"TextInUnknownChatType", message("entry", "message", "channel", "hi"), true, true,
                none, none},
        KeyCase{"TextWithoutChatType", message("entry", "message", "", "hi", "n"), true, true, none,
                none},
        KeyCase{"EntryOtherDataTypeHasNoneEvenWithNotice",
                message("entry", "reaction", "group", "x", "n"), true, true, none, none},
        // forwarded messages: no mention or comment keys, the plain key even without text
        KeyCase{"ForwardToContactWithText",
                message("entry_forward_message", "message", "user", "hi"), true, true,
                key("PUSH_MSG_CONTACT_FORWARD_MESSAGE_SEND_WITH_MESSAGE"),
                key("PUSH_MSG_CONTACT_FORWARD_MESSAGE_SEND")},
        KeyCase{"ForwardToGroupWithoutText", message("entry_forward_message", "file", "group"),
                false, false, key("PUSH_MSG_ROOM_FORWARD_MESSAGE_SEND"),
                key("PUSH_MSG_ROOM_FORWARD_MESSAGE_SEND")},
        KeyCase{"ForwardToOwnChat", message("entry_forward_message", "message", "self", "hi", "n"),
                false, false, none, none},
        // the rest
        KeyCase{"Accept", message("accept", "message", "user", "hi"), true, true,
                key("PUSH_MSG_CONTACT_APPD"), none},
        KeyCase{"NoticeAndDataType", message("contact", "request", "user", "", "contact"), false,
                false, key("PUSH_MSG_contact_request"), none},
        KeyCase{"NoticeAndDataTypeWithoutAction", message("", "message", "group", "hi", "n"), true,
                true, key("PUSH_MSG_n_message"), none},
        KeyCase{"NoticeWithoutDataType", message("other", "", "group", "hi", "n"), false, false,
                none, none},
        KeyCase{"DataTypeWithoutNotice", message("other", "message", "group", "hi"), false, false,
                none, none},
        KeyCase{"Nothing", message("", "", ""), true, true, none, none},
        KeyCase{"ActionsMatchCaseSensitively", message("Entry", "message", "group", "hi"), false,
                false, none, none}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------

struct ArgCase {
  // Becomes the last part of the generated test name through the lambda at the end of the list, so
  // it has to be unique in the list and made of letters, digits or underscores.
  std::string name;
  AddMessageReceiveParameter request;
  // Expected arguments in order, since vectors compare element by element. The position is part of
  // the result: an argument that is dropped moves the later ones forward, while one kept as an
  // empty string holds its place.
  std::vector<std::string> withMessage;
  // Expected when the text is left out on request. It equals withMessage for rows whose data type
  // ignores the text and for rows whose text is empty.
  std::vector<std::string> withoutMessage;
};
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

// Separate from the key fixture because a suite has a single parameter type, and these rows carry
// argument lists in place of flags and keys.
class MessageArgTest : public ::testing::TestWithParam<ArgCase> {};

TEST_P(MessageArgTest, BuildsTheArguments) {
  const auto& tc = GetParam();
  // The first argument asks for the message text to be included. Asking is not enough:
  // GroupWithoutText passes true with an empty text and still expects just the two names, so no
  // empty third argument appears.
  EXPECT_EQ(GetPushNotificationMessageArg(true, tc.request), tc.withMessage);
  EXPECT_EQ(GetPushNotificationMessageArg(false, tc.request), tc.withoutMessage);
}

// Fills the fields the argument cases depend on and leaves the action and the notice at their
// defaults, so the expected lists hold without either. Eight strings in a row are easy to
// misplace: the chat name, the sender and the contact follow each other in that order, and the
// rows use R, S and C for them so that a mix-up shows in the result.
AddMessageReceiveParameter argRequest(std::string dataType, std::string chatType,
                                      std::string chatName, std::string sender, std::string contact,
                                      std::string text, std::string title,
                                      std::string application) {
  AddMessageReceiveParameter r;
  r.DataType = std::move(dataType);
  r.ChatType = std::move(chatType);
  r.ChatName = std::move(chatName);
  r.SenderUserName = std::move(sender);
  r.ContactUserName = std::move(contact);
  r.Message = std::move(text);
  r.Title = std::move(title);
  r.Application = std::move(application);
  return r;
}

// The first three rows have a data type that decides before the chat type: the application comes
// first if it is not empty, then the title, which stays even when empty, so
// AlarmReminderWithoutTitle expects one empty string. Group rows give chat name, sender and text,
// and keep empty names so that the text remains third. A user chat gives sender and text. A self
// chat gives the chat name, or the contact name if that is empty, then text and title, each
// dropped when empty: no names, no title and the text "text" leave one argument, or none without
// the message.
INSTANTIATE_TEST_SUITE_P(
    Rules, MessageArgTest,
    ::testing::Values(
        ArgCase{"ExternalNotice",
                argRequest("external_notice", "group", "R", "S", "C", "text", "T", "App"),
                {"App", "T"},
                {"App", "T"}},
        ArgCase{"ExternalNoticePlainWithoutApplication",
                argRequest("external_notice_plain", "user", "R", "S", "C", "text", "T", ""),
                {"T"},
                {"T"}},
        ArgCase{"AlarmReminderWithoutTitle",
                argRequest("alarm_reminder", "self", "R", "S", "C", "text", "", ""),
                {""},
                {""}},
        ArgCase{"Group",
                argRequest("message", "group", "R", "S", "C", "text", "T", "App"),
                {"R", "S", "text"},
                {"R", "S"}},
        ArgCase{"GroupWithoutText",
                argRequest("message", "group", "R", "S", "C", "", "T", ""),
                {"R", "S"},
                {"R", "S"}},
        ArgCase{"GroupKeepsEmptyNames",
                argRequest("file", "group", "", "", "", "text", "", ""),
                {"", "", "text"},
                {"", ""}},
        ArgCase{"Contact",
                argRequest("message", "user", "R", "S", "C", "text", "T", ""),
                {"S", "text"},
                {"S"}},
        ArgCase{"OwnChatWithName",
                argRequest("message", "self", "R", "S", "C", "text", "T", ""),
                {"R", "text", "T"},
                {"R", "T"}},
        ArgCase{"OwnChatWithContactName",
                argRequest("message", "self", "", "S", "C", "text", "T", ""),
                {"C", "text", "T"},
                {"C", "T"}},
        ArgCase{"OwnChatWithoutNamesOrTitle",
                argRequest("message", "self", "", "S", "", "text", "", ""),
                {"text"},
                {}},
        ArgCase{
            "OwnChatWithNothing", argRequest("message", "self", "", "S", "", "", "", ""), {}, {}},
        ArgCase{
            "OtherChatType", argRequest("message", "", "R", "S", "C", "text", "T", "App"), {}, {}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------

// The keys the add-message rules produce all reach the channel their
// notifications belong to: a key built with a typo would land in "other".
TEST(NotificationChannelTest, AddMessageKeysHaveChannels) {
  struct Expect {
    // Goes through the real key function, so the row checks the pair of key rule and channel
    // lookup and does not repeat the key as a literal.
    AddMessageReceiveParameter request;
    std::string channel;
  };
  // One request for each kind of channel, with two for messages and two for system messages. The
  // rows with action x carry a notice type, in the shape that the rule joining notice and data
  // type expects. The last of them stands for the fallback: its channel is the one that an
  // unrecognised key would also get, so it tells nothing about the spelling of its key.
  const std::vector<Expect> cases = {
      {message("entry", "message", "group", "x"), "notification_channel_id_message"},
      {message("entry", "stamp", "self"), "notification_channel_id_message"},
      {message("paste", "question", "group"), "notification_channel_id_equete"},
      {message("entry_notice", "schedule", "group"), "notification_channel_id_schedule"},
      {message("entry", "file", "group"), "notification_channel_id_file"},
      {message("", "information", "group"), "notification_channel_id_information"},
      {message("", "member", "group"), "notification_channel_id_system_message"},
      {message("accept", "", "user"), "notification_channel_id_request"},
      {message("x", "alarm_reminder", "self", "", "system"), "notification_channel_id_reminder"},
      {message("x", "external_notice", "group", "", "system"),
       "notification_channel_id_system_message"},
      {message("x", "notice", "group", "", "other"), "notification_channel_id_other"},
  };
  for (const auto& c : cases) {
    // Both flags are on, so mention and comment keys may be filled as well, but the loop looks up
    // the main key alone. A channel check for the other two slots would need its own expectations.
    auto keys = GetPushNotificationKeyForAddMessage(true, true, c.request);
    // The rows share one test and have no names, so the key is streamed to identify the failing
    // one. EXPECT keeps the loop going to the remaining rows.
    EXPECT_EQ(GetNotificationChannelIdFromLockKey(keys.Key), c.channel) << keys.Key;
  }
}

}  // namespace
}  // namespace kestrova::chat
