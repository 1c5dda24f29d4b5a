// The parameter records of the chat-event routes. Every key is both the
// JSON key and the form key; "session_id" is the actor's login session (the
// cookie "chatSid" overrides it) and "isForwarded" marks a copy that
// another real-time server passed on.
//
// Fields that the main application names by their field name ("UserID",
// "MessageDataList") keep that name as their key, so a forwarded copy
// carries them under the same name.
#pragma once

#include "support/record.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::chat {

using support::MaybeStringArray;

// /change_state_contact: a contact relation changed.
struct ChangeStateContactNotifyParameter {
  std::string SessionID;
  std::string UserID;          // the frame's "user_id"
  MaybeStringArray UserName;   // the push arguments of a contact request
  std::string ContactState;    // "requested": a contact request
  std::string NewNotice;
  MaybeStringArray UserIDList;  // the users to notify
  bool IsForwarded = false;

  KT_RECORD(ChangeStateContactNotifyParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(UserID, "UserID"),
            KT_FIELD(UserName, "user_name"), KT_FIELD(ContactState, "state"), KT_FIELD(NewNotice, "new_notice"),
            KT_FIELD(UserIDList, "user_id"), KT_FIELD(IsForwarded, "isForwarded"))
};

// /change_state_chat: a user's membership state in group chats changed.
struct ChangeStateChatNotifyParameter {
  std::string SessionID;
  std::string UserID;
  MaybeStringArray ChatIDList;
  MaybeStringArray ChatNameList;  // parallel to ChatIDList; may be shorter
  std::string State;              // "requested": a request to join
  std::string NewNotice;
  bool IsForwarded = false;

  KT_RECORD(ChangeStateChatNotifyParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(UserID, "UserID"),
            KT_FIELD(ChatIDList, "chat_id"), KT_FIELD(ChatNameList, "chat_name"), KT_FIELD(State, "state"),
            KT_FIELD(NewNotice, "new_notice"), KT_FIELD(IsForwarded, "isForwarded"))
};

// /request_accepted_chat: users were accepted into a chat.
struct AcceptedChatNotifyParameter {
  std::string SessionID;
  std::string ChatID;
  std::string ChatName;
  std::string ChatType;
  MaybeStringArray UserIDs;  // the users to notify
  bool IsForwarded = false;

  KT_RECORD(AcceptedChatNotifyParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(ChatName, "chat_name"), KT_FIELD(ChatType, "chat_type"), KT_FIELD(UserIDs, "user_id"),
            KT_FIELD(IsForwarded, "isForwarded"))
};

// /invite_chat: users were invited to a group chat.
struct InviteChatNotifyParameter {
  std::string SessionID;
  std::string ChatID;
  MaybeStringArray ChatName;  // the push arguments
  std::string ChatState;      // "requested": an invitation waiting for an answer
  std::string NewNotice;
  MaybeStringArray UserIDList;  // the users to notify
  bool IsForwarded = false;

  KT_RECORD(InviteChatNotifyParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(ChatName, "chat_name"), KT_FIELD(ChatState, "state"), KT_FIELD(NewNotice, "new_notice"),
            KT_FIELD(UserIDList, "user_id"), KT_FIELD(IsForwarded, "isForwarded"))
};

// /released_chat: the actor left a chat.
struct ReleasedChatParameter {
  std::string SessionID;
  std::string ChatID;
  bool IsForwarded = false;

  KT_RECORD(ReleasedChatParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(IsForwarded, "isForwarded"))
};

// /change_chat: a chat's settings changed.
struct ChangeChatParameter {
  std::string SessionID;
  std::string ChatID;
  bool IsForwarded = false;

  KT_RECORD(ChangeChatParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(IsForwarded, "isForwarded"))
};

// One entry of "chat_data": a message of a chat.
struct ChangeMessageInfo {
  std::string ChatID;
  std::string ID;

  KT_RECORD(ChangeMessageInfo, KT_FIELD(ChatID, "chat_id"), KT_FIELD(ID, "id"))
};

// Chat id -> its message ids, in the order given.
using MessageDataMap = std::map<std::string, std::vector<std::string>>;

// /change_message_state: messages were edited or deleted.
struct ChangeMessageStateNotifyParameter {
  std::string SessionID;
  MessageDataMap MessageDataList;  // filled by the handler from ChatData
  std::string ChatData;            // the JSON text of an array of ChangeMessageInfo
  std::string MessageType;         // "modify": edited; anything else: deleted
  bool IsForwarded = false;

  KT_RECORD(ChangeMessageStateNotifyParameter, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(MessageDataList, "MessageDataList"), KT_FIELD(ChatData, "chat_data"),
            KT_FIELD(MessageType, "type"), KT_FIELD(IsForwarded, "isForwarded"))
};

// The forwarded form of a message-state request: the receiving server
// decodes "chat_data" again.
struct SendParamForNetworkSeparation {
  std::string SessionID;
  std::string ChatData;
  std::string MessageType;

  KT_RECORD(SendParamForNetworkSeparation, KT_FIELD(SessionID, "session_id"), KT_FIELD(ChatData, "chat_data"),
            KT_FIELD(MessageType, "type"))
};

// /read_message and /read_message_no_session.
struct ReadMessageParameter {
  std::string SessionID;
  std::string ChatID;
  std::string MessageID;
  std::string MaxMessageID;  // the newest message read
  bool IsForwarded = false;

  KT_RECORD(ReadMessageParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(MessageID, "message_id"), KT_FIELD(MaxMessageID, "max_message_id"),
            KT_FIELD(IsForwarded, "isForwarded"))
};

// /modify_reaction: a reaction was added to or removed from a message.
struct ModifyReactionNotifyParameter {
  std::string SessionID;
  std::string MessageID;  // the reacted message
  std::string ChatID;
  std::string ReactionID;
  bool IsEntry = false;  // true: added; false: removed
  bool IsForwarded = false;
  std::string SenderUserID;  // who reacted
  std::string SenderUserName;
  std::string ChatName;
  std::string ChatType;
  std::string ReactedUserID;  // the message's author

  KT_RECORD(ModifyReactionNotifyParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(MessageID, "id"),
            KT_FIELD(ChatID, "chat_id"), KT_FIELD(ReactionID, "reaction_id"), KT_FIELD(IsEntry, "is_entry"),
            KT_FIELD(IsForwarded, "isForwarded"), KT_FIELD(SenderUserID, "sender_id"),
            KT_FIELD(SenderUserName, "sender_name"), KT_FIELD(ChatName, "chat_name"),
            KT_FIELD(ChatType, "chat_type"), KT_FIELD(ReactedUserID, "message_user_id"))
};

// /notify_update_topic_message: a message was added to or removed from a
// topic.
struct NotifyUpdateTopicMessage {
  std::string SessionID;
  std::string MessageID;
  std::string ChatID;
  std::string TopicID;
  bool IsEntry = false;  // true: added ("add"); false: removed ("delete")
  bool IsForwarded = false;
  // Absent when the request has no such key: the frame then carries null,
  // which the clients tell apart from a name that is empty. A forwarded
  // copy leaves the key out, so the next server sends null as well.
  std::optional<std::string> TopicName;

  KT_RECORD(NotifyUpdateTopicMessage, KT_FIELD(SessionID, "session_id"), KT_FIELD(MessageID, "message_id"),
            KT_FIELD(ChatID, "chat_id"), KT_FIELD(TopicID, "topic_id"), KT_FIELD(IsEntry, "is_entry"),
            KT_FIELD(IsForwarded, "isForwarded"), KT_FIELD(TopicName, "topic_name", support::OmitEmpty))
};

}  // namespace kestrova::chat
