// The records of the three new-message requests: one message in one chat,
// the session-less request of the main application (system notices,
// reminders, bot output, possibly several chats at once) and one message
// posted to several chats. The notifiers and the push-key rules read the
// same records, and forwarded copies are encoded from them, so the keys and
// the keys left out when empty are the wire format our peers expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

namespace kestrova::chat {

using support::JsonNumber;
using support::MaybeStringArray;
using support::OmitEmpty;

// A new message in one chat (/request_add_message).
struct AddMessageReceiveParameter {
  std::string SessionID;  // the sender's login session; the cookie "chatSid" overrides it
  std::string CGIAction;  // the application's operation ("entry", "paste", "accept", ...)
  std::string ChatID;
  std::string ChatName;
  std::string ChatType;  // "group", "user" or "self"
  std::string DataType;  // "message", "file", "stamp", "information", ...
  std::string NewNoticeType;
  MaybeStringArray MentionMemberIDs;
  bool MentionToAll = false;
  std::string SenderUserName;
  std::int64_t NumberOfNewRoomInformation = 0;  // new information posts (data type "information")
  std::string ContactUserName;                  // the other party's name in a one-to-one chat
  std::string Title;
  std::string Application;
  std::string CommentTargetUserID;  // the user whose message this one answers
  bool IsForwarded = false;
  std::string TopicID;  // empty or "000000000000" for none
  std::string MessageID;
  std::string TopicName;
  std::string Message;  // empty when the content has none or must not be shown
  // Carried in forwarded copies; this route does not apply it.
  std::vector<std::string> NoPushNotificationUsers;

  KT_RECORD(AddMessageReceiveParameter, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(CGIAction, "cgi_action"), KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(ChatName, "chat_name"), KT_FIELD(ChatType, "chat_type"),
            KT_FIELD(DataType, "data_type"), KT_FIELD(NewNoticeType, "new_notice"),
            KT_FIELD(MentionMemberIDs, "mention_member"), KT_FIELD(MentionToAll, "mention_to_all"),
            KT_FIELD(SenderUserName, "user_name"), KT_FIELD(NumberOfNewRoomInformation, "number"),
            KT_FIELD(ContactUserName, "contact_user_name"), KT_FIELD(Title, "title"),
            KT_FIELD(Application, "application"),
            KT_FIELD(CommentTargetUserID, "reference_user_id"),
            KT_FIELD(IsForwarded, "isForwarded"), KT_FIELD(TopicID, "topic_id"),
            KT_FIELD(MessageID, "message_id"), KT_FIELD(TopicName, "topic_name"),
            KT_FIELD(Message, "message"),
            KT_FIELD(NoPushNotificationUsers, "no_push_notification_users", OmitEmpty))
};

// One entry of a session-less request's "chat_data". Its non-empty chat
// name, type, data type and notice type override the request's.
struct NoSessionAddMassageParameterChatData {
  std::string CGIAction;  // carried, never used: "action" is the entry's operation
  std::string Action;     // overrides the request's "cgi_action" when not empty
  std::string ChatID;
  std::string ChatName;
  std::string ChatType;
  std::string DataType;
  std::string NewNoticeType;
  std::string UserName;  // the sender's name
  JsonNumber NumberOfNewRoomInformation;
  std::string ContactUserName;
  std::string Title;
  std::string Application;
  std::string CommentTargetUserID;
  std::string Message;
  MaybeStringArray MentionMemberIDs;
  bool MentionToAll = false;

  KT_RECORD(NoSessionAddMassageParameterChatData, KT_FIELD(CGIAction, "cgi_action", OmitEmpty),
            KT_FIELD(Action, "action", OmitEmpty), KT_FIELD(ChatID, "chat_id", OmitEmpty),
            KT_FIELD(ChatName, "chat_name", OmitEmpty), KT_FIELD(ChatType, "chat_type", OmitEmpty),
            KT_FIELD(DataType, "data_type", OmitEmpty),
            KT_FIELD(NewNoticeType, "new_notice", OmitEmpty),
            KT_FIELD(UserName, "user_name", OmitEmpty),
            KT_FIELD(NumberOfNewRoomInformation, "number", OmitEmpty),
            KT_FIELD(ContactUserName, "contact_user_name", OmitEmpty),
            KT_FIELD(Title, "title", OmitEmpty), KT_FIELD(Application, "application", OmitEmpty),
            KT_FIELD(CommentTargetUserID, "reference_user_id", OmitEmpty),
            KT_FIELD(Message, "message"), KT_FIELD(MentionMemberIDs, "mention_member"),
            KT_FIELD(MentionToAll, "mention_to_all"))
};

// Messages the application posts without a user's login session
// (/request_add_message_no_session). The fields are the defaults of every
// entry of "chat_data".
struct NoSessionAddMassageParameter {
  std::string CGIAction;
  std::string ChatName;
  std::string ChatType;
  std::string DataType;  // "alarm_reminder" makes Title the title of every entry
  std::string NewNoticeType;
  std::string Title;
  std::string ChatData;  // the JSON text of an array of entries
  // Decoded from ChatData by the handler (DecodeChatData). It has no key of
  // its own: forwarded copies carry it under its field name beside
  // "chat_data", and the receiving server decodes "chat_data" again.
  std::vector<NoSessionAddMassageParameterChatData> ChatDataList;
  std::string ResponseAfterComplete;  // "on": answer after the last entry, else after the first
  bool IsForwarded = false;
  // Users who get no push for these messages (their sockets still hear of them).
  std::vector<std::string> NoPushNotificationUsers;

  // Replaces ChatDataList with the entries of ChatData. On failure the list
  // is left as it was and the decoder's error is returned.
  KTError DecodeChatData();

  KT_RECORD(NoSessionAddMassageParameter, KT_FIELD(CGIAction, "cgi_action", OmitEmpty),
            KT_FIELD(ChatName, "chat_name"), KT_FIELD(ChatType, "chat_type"),
            KT_FIELD(DataType, "data_type"), KT_FIELD(NewNoticeType, "new_notice"),
            KT_FIELD(Title, "title"), KT_FIELD(ChatData, "chat_data"),
            KT_FIELD(ChatDataList, "ChatDataList"),
            KT_FIELD(ResponseAfterComplete, "response_after_complete"),
            KT_FIELD(IsForwarded, "isForwarded"),
            KT_FIELD(NoPushNotificationUsers, "no_push_notification_users"))
};

// One message posted to several chats at once (/request_message_multi_post).
struct MessageMultiPostReceiveParameter {
  std::string SessionID;  // the cookie "chatSid" overrides it
  std::string CGIAction;  // carried, not used for the notifications
  std::vector<std::string> GroupChatIDs;
  std::vector<std::string> ContactChatIDs;
  std::string DataType;
  std::string SenderUserName;
  std::string Message;
  bool IsForwarded = false;

  KT_RECORD(MessageMultiPostReceiveParameter, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(CGIAction, "cgi_action"), KT_FIELD(GroupChatIDs, "group_chat_ids"),
            KT_FIELD(ContactChatIDs, "contact_chat_ids"), KT_FIELD(DataType, "data_type"),
            KT_FIELD(SenderUserName, "user_name"), KT_FIELD(Message, "message"),
            KT_FIELD(IsForwarded, "isForwarded"))
};

// The entries of a "chat_data" text: a JSON array of objects (null gives no
// entries). A value of the wrong type anywhere, such as a "number" with a
// fraction, fails the whole text.
Result<std::vector<NoSessionAddMassageParameterChatData>> DecodeChatDataList(std::string_view text);

inline KTError NoSessionAddMassageParameter::DecodeChatData() {
  auto [list, err] = DecodeChatDataList(ChatData);
  if (err) return err;
  ChatDataList = std::move(list);
  return {};
}

}  // namespace kestrova::chat
