// The two records every push carries, whatever the platform: the event's
// context and the alert part. A push carries no finished text, only a
// localisation key ("PUSH_MSG_...") and its arguments; the app looks the key
// up in its own string table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/record.hpp"

namespace kestrova::push {

using support::OmitEmpty;

// The event's context. Android receives it as its data block; iOS sends the
// first six fields as custom keys. Empty texts are sent too.
struct SendParameterForPushNotification {
  std::string ChatID;
  std::string ChatType;  // "group", "user", "self"; may be empty
  std::string NewNoticeType;
  std::string CallUserName;   // calls only
  std::string CallUserPhoto;  // calls only
  std::string ContactChatId;  // the one-to-one chat of a call or contact event
  std::string ChatName;
  std::string SenderUserName;
  std::string Message;  // empty unless the push may show the text

  // The collapse identifier of the push (iOS collapse id, Android collapse
  // key): a newer push of the same conversation replaces the older one.
  const std::string& CollapseID() const { return ContactChatId.empty() ? ChatID : ContactChatId; }

  KT_RECORD(SendParameterForPushNotification, KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(ChatType, "chat_type"), KT_FIELD(NewNoticeType, "new_notice"),
            KT_FIELD(CallUserName, "call_user_name"), KT_FIELD(CallUserPhoto, "call_user_photo"),
            KT_FIELD(ContactChatId, "contact_chat_id"), KT_FIELD(ChatName, "ChatName"),
            KT_FIELD(SenderUserName, "SenderUserName"), KT_FIELD(Message, "Message"))
};

// The context of the push that goes with a socket frame, taken from the
// frame's text values of "chat_id", "chat_type", "new_notice", "contact_id",
// "from_user_name" and "from_user_photo". A key that is absent or holds
// anything but a text leaves its field empty; the other fields stay empty.
SendParameterForPushNotification PushContextFromFrame(const support::json::object& frame);

// The alert part in APNs' vocabulary. Android's data key "alert" carries it
// as JSON text and the socket notifications under "aps". "loc-key" and
// "loc-args" are always written; the title keys only when they hold
// something. LocArgs that were never set are written as null, an empty list
// as an empty array.
struct SendParameterCommonAps {
  std::string Title;
  std::string TitleLockKey;
  std::vector<std::string> TitleLocArgs;
  std::string SubTitle;
  std::string LocKey;
  std::optional<std::vector<std::string>> LocArgs;

  // Each replaces its field (every element of a list) with its standard,
  // padded Base64, so that any text survives the apps' parsing of frames.
  void EncodeTitle();
  void EncodeSubTitle();
  void EncodeLocArgs();
  void EncodeTitleLocArgs();

  KT_RECORD(SendParameterCommonAps, KT_FIELD(Title, "title", OmitEmpty),
            KT_FIELD(TitleLockKey, "title-loc-key", OmitEmpty),
            KT_FIELD(TitleLocArgs, "title-loc-args", OmitEmpty),
            KT_FIELD(SubTitle, "subtitle", OmitEmpty), KT_FIELD(LocKey, "loc-key"),
            KT_FIELD(LocArgs, "loc-args"))
};

// The keys of an incoming call: data-only on Android, VoIP on iOS.
inline constexpr std::string_view RequestCallKey = "PUSH_MSG_system_request_call";
// A post to several chats, with and without the message text.
inline constexpr std::string_view MultiPostKey = "PUSH_MSG_MESSAGE_MULTI_POST";
inline constexpr std::string_view MultiPostWithMessageKey =
    "PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE";
// The title key of a message in the user's own chat.
inline constexpr std::string_view MyRoomTitleKey =
    "PUSH_MSG_TITLE_MYROOM_MESSAGE_SEND_WITH_MESSAGE";

// The nine keys whose notifications show the message text; the platforms
// shape their titles by it. The multi-post key with message is not one of
// them: it is shaped on its own.
bool IsMessageTextKey(std::string_view key);
const std::vector<std::string_view>& MessageTextKeys();

}  // namespace kestrova::push
