// The two records every push carries: their encodings, the Base64 forms of
// the alert part, the collapse identifier, the context taken from a frame
// and the message-text keys.
#include "push/push_parameters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::push {
namespace {

// Each case compares the whole encoded text, so the order of the keys, the left-out titles and the
// escaping are all pinned, not just the values.
TEST(SendParameterCommonApsTest, WritesTitlesOnlyWhenSetAndTheLocalisationAlways) {
  struct Case {
    std::string name;
    SendParameterCommonAps aps;
    std::string json;
  };
  SendParameterCommonAps full;
  full.Title = "t";
  full.TitleLockKey = "PUSH_MSG_TITLE";
  full.TitleLocArgs = {"a", "b"};
  full.SubTitle = "s";
  full.LocKey = "PUSH_MSG_X";
  full.LocArgs = std::vector<std::string>{"x", "<y>"};
  // LocArgs tells unset from empty: never assigned it encodes as null, while an assigned empty
  // list encodes as []. Merging the two states would break this case or NeverSet.
  SendParameterCommonAps emptyArgs;
  emptyArgs.LocKey = "PUSH_MSG_X";
  emptyArgs.LocArgs = std::vector<std::string>{};
  // The title arguments have no such null form: when empty, their key is left out. LocArgs holds
  // one empty string here, which is still an element and must come out as [""] and not as [].
  SendParameterCommonAps emptyTitleArgs;
  emptyTitleArgs.TitleLocArgs = {};
  emptyTitleArgs.LocArgs = std::vector<std::string>{""};

  const std::vector<Case> cases = {
      {"NeverSet", SendParameterCommonAps{}, R"({"loc-key":"","loc-args":null})"},
      {"EmptyArgsAsEmptyArray", emptyArgs, R"({"loc-key":"PUSH_MSG_X","loc-args":[]})"},
      {"EmptyTitleArgsLeftOut", emptyTitleArgs, R"({"loc-key":"","loc-args":[""]})"},
      {"Everything", full,
       R"({"title":"t","title-loc-key":"PUSH_MSG_TITLE","title-loc-args":["a","b"],"subtitle":"s",)"
       R"("loc-key":"PUSH_MSG_X","loc-args":["x","\u003cy\u003e"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::EncodeRecord(c.aps), c.json) << c.name;
  }
}

TEST(SendParameterCommonApsTest, EncodesFieldsInBase64) {
  SendParameterCommonAps aps;
  aps.Title = "Room \"1\"";
  aps.SubTitle = "Alice";
  // Base64 works on the UTF-8 bytes: "é" is the two bytes C3 A9 and becomes "w6k=". The empty
  // element stays empty and keeps its place, so the positions of the arguments do not shift.
  aps.TitleLocArgs = {"é", ""};
  aps.LocKey = "PUSH_MSG_ROOM_MESSAGE_SEND";
  // Lengths of one, two and three bytes cover the three padding cases: "a" gives "YQ==", "ab"
  // gives "YWI=" and "abc" gives "YWJj" with no padding. The newline shows that a control
  // character is encoded like any other byte.
  aps.LocArgs = std::vector<std::string>{"a", "ab", "abc", "\n"};

  // Each call rewrites its own field in place, which is why the expectations below read the same
  // members that were set above.
  aps.EncodeTitle();
  aps.EncodeSubTitle();
  aps.EncodeTitleLocArgs();
  aps.EncodeLocArgs();
  EXPECT_EQ(aps.Title, "Um9vbSAiMSI=");
  EXPECT_EQ(aps.SubTitle, "QWxpY2U=");
  EXPECT_EQ(aps.TitleLocArgs, (std::vector<std::string>{"w6k=", ""}));
  EXPECT_EQ(aps.LocArgs, (std::vector<std::string>{"YQ==", "YWI=", "YWJj", "Cg=="}));
  EXPECT_EQ(aps.LocKey, "PUSH_MSG_ROOM_MESSAGE_SEND") << "the key is never encoded";

  // Empty fields stay empty, so they are still left out; unset arguments
  // stay unset.
  SendParameterCommonAps empty;
  empty.EncodeTitle();
  empty.EncodeSubTitle();
  empty.EncodeTitleLocArgs();
  // Encoding must pass over unset arguments. If it stored an empty list instead, the record would
  // end in "loc-args":[] and no longer in null.
  empty.EncodeLocArgs();
  EXPECT_EQ(support::EncodeRecord(empty), R"({"loc-key":"","loc-args":null})");
}

TEST(SendParameterForPushNotificationTest, WritesEveryKeyEvenWhenEmpty) {
  SendParameterForPushNotification params;
  EXPECT_EQ(
      support::EncodeRecord(params),
      R"({"chat_id":"","chat_type":"","new_notice":"","call_user_name":"","call_user_photo":"",)"
      R"("contact_chat_id":"","ChatName":"","SenderUserName":"","Message":""})");
  // The values are assigned by position, so they follow the order in which the record declares its
  // members. All nine differ, so two swapped members or keys would show up in the encoded text.
  params = {"c", "group", "message", "caller", "photo.png", "u1", "Room", "Alice", "hi"};
  EXPECT_EQ(
      support::EncodeRecord(params),
      R"({"chat_id":"c","chat_type":"group","new_notice":"message","call_user_name":"caller",)"
      R"("call_user_photo":"photo.png","contact_chat_id":"u1","ChatName":"Room","SenderUserName":"Alice",)"
      R"("Message":"hi"})");
}

TEST(SendParameterForPushNotificationTest, CollapsesByContactChatElseChat) {
  struct Case {
    std::string chatID, contactChatID, expected;
  };
  // The contact chat wins whenever it is set: "c" with "u" gives "u", and "c" with an empty
  // contact chat gives "c". With both empty the result is an empty string.
  for (const auto& c :
       std::vector<Case>{{"c", "u", "u"}, {"c", "", "c"}, {"", "u", "u"}, {"", "", ""}}) {
    SendParameterForPushNotification params;
    params.ChatID = c.chatID;
    params.ContactChatId = c.contactChatID;
    EXPECT_EQ(params.CollapseID(), c.expected) << c.chatID << "/" << c.contactChatID;
  }
}

// The chat and call notifiers take the context of their pushes from the
// frames they write to the sockets.
TEST(PushContextFromFrameTest, TakesTheTextValuesOfTheKnownKeysOnly) {
  namespace json = support::json;
  struct Case {
    std::string name;
    json::object frame;
    std::string context;
  };
  // Some keys change their name on the way: from_user_name becomes call_user_name, from_user_photo
  // becomes call_user_photo and contact_id becomes contact_chat_id. ChatName, SenderUserName and
  // Message stay empty even when the frame has a chat_name or user_name. A value of another JSON
  // type, such as the number 5 for chat_id, counts as absent and is neither converted nor reported
  // as an error.
  const std::vector<Case> cases = {
      {"ChatEvent",
       {{"action", "notify_state_contact"},
        {"chat_id", "c"},
        {"chat_type", "group"},
        {"contact_id", "u1"},
        {"new_notice", "n"},
        {"from_user_name", "Ann"},
        {"from_user_photo", "p.png"},
        {"chat_name", "ignored"},
        {"user_name", "ignored"}},
       R"({"chat_id":"c","chat_type":"group","new_notice":"n","call_user_name":"Ann",)"
       R"("call_user_photo":"p.png","contact_chat_id":"u1","ChatName":"","SenderUserName":"",)"
       R"("Message":""})"},
      {"CallRing",
       {{"action", "videoChat_notify_call"},
        {"from_user_id", "caller"},
        {"from_user_name", "Alice"},
        {"from_user_photo", "a.png"},
        {"type", "video"},
        {"contact_id", "c-1"}},
       R"({"chat_id":"","chat_type":"","new_notice":"","call_user_name":"Alice",)"
       R"("call_user_photo":"a.png","contact_chat_id":"c-1","ChatName":"","SenderUserName":"",)"
       R"("Message":""})"},
      {"ValuesThatAreNoTexts",
       {{"chat_id", 5},
        {"chat_type", nullptr},
        {"new_notice", true},
        {"contact_id", json::array{"u1"}},
        {"from_user_name", json::object{{"n", "Ann"}}},
        {"from_user_photo", 1.5}},
       R"({"chat_id":"","chat_type":"","new_notice":"","call_user_name":"","call_user_photo":"",)"
       R"("contact_chat_id":"","ChatName":"","SenderUserName":"","Message":""})"},
      {"EmptyTexts",
       {{"chat_id", ""}, {"chat_type", ""}},
       R"({"chat_id":"","chat_type":"","new_notice":"","call_user_name":"","call_user_photo":"",)"
       R"("contact_chat_id":"","ChatName":"","SenderUserName":"","Message":""})"},
  };
  for (const auto& c : cases) {
    // Comparing the encoded record checks all nine fields at once, including those that the frame
    // must leave empty.
    EXPECT_EQ(support::EncodeRecord(PushContextFromFrame(c.frame)), c.context) << c.name;
  }
}

TEST(MessageTextKeysTest, NineKeysShowTheText) {
  const std::vector<std::string> withText = {
      "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_ROOM_MENTION_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_MENTION_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_COMMENT_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_ROOM_FORWARD_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_FORWARD_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE",
  };
  for (const auto& k : withText) EXPECT_TRUE(IsMessageTextKey(k)) << k;
  // The loop proves only that the listed keys are accepted. The count catches a tenth key added to
  // the set without being listed here.
  EXPECT_EQ(MessageTextKeys().size(), withText.size());

  // These are near misses. Ending in _WITH_MESSAGE is not enough, as the multi-post and title keys
  // show, and a lower-case spelling of a listed key is refused, so the match has to be on the
  // whole key, case included.
  const std::vector<std::string> without = {
      "PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE",
      "PUSH_MSG_MESSAGE_MULTI_POST",
      "PUSH_MSG_ROOM_MESSAGE_SEND",
      "PUSH_MSG_MYROOM_MESSAGE_SEND",
      "PUSH_MSG_TITLE_MYROOM_MESSAGE_SEND_WITH_MESSAGE",
      "push_msg_room_message_send_with_message",
      "",
  };
  for (const auto& k : without) EXPECT_FALSE(IsMessageTextKey(k)) << k;
}

}  // namespace
}  // namespace kestrova::push
