/*
 * Chooses the keys of the push for a newly posted message and the arguments to go with them, from
 * the request alone and without shared state. GetPushNotificationKeyForAddMessage picks by data
 * type, action and chat type, and uses the "_WITH_MESSAGE" form for text and forwarded messages
 * that have text; GetNoMessagePushNotificationKeyForAddMessage gives the plain form for those two.
 * GetPushNotificationMessageArg takes withMessage so that its list can match either form. Where no
 * rule fits, the keys are left empty.
 */
#include "chat/message_push_keys.hpp"

#include <string_view>
#include <utility>

namespace kestrova::chat {

namespace {

constexpr std::string_view withMessageSuffix = "_WITH_MESSAGE";

bool isTextMessage(const std::string& dataType) {
  return dataType == "message" || dataType == "answer_location" || dataType == "request_location";
}

// The keys of a text message, by chat type; suffix is appended to each.
// A message in the user's own chat has no mentions, and its comment key is
// the key itself.
AddMessagePushKeys textMessageKeys(const std::string& chatType, bool isMention, bool isComment,
                                   std::string_view suffix) {
  auto key = [&](std::string_view base) {
    std::string k(base);
    k += suffix;
    return k;
  };
  AddMessagePushKeys keys;
  // The mention and comment keys come beside Key, not in its place. A group mention that is no
  // comment, with the suffix, gives PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE as Key,
  // PUSH_MSG_ROOM_MENTION_MESSAGE_SEND_WITH_MESSAGE as MentionKey and an empty CommentKey.
  if (chatType == "group" || chatType == "user") {
    const bool group = chatType == "group";
    keys.Key = key(group ? "PUSH_MSG_ROOM_MESSAGE_SEND" : "PUSH_MSG_CONTACT_MESSAGE_SEND");
    if (isMention) {
      keys.MentionKey = key(group ? "PUSH_MSG_ROOM_MENTION_MESSAGE_SEND"
                                  : "PUSH_MSG_CONTACT_MENTION_MESSAGE_SEND");
    }
    if (isComment) {
      keys.CommentKey = key(group ? "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND"
                                  : "PUSH_MSG_CONTACT_COMMENT_MESSAGE_SEND");
    }
  } else if (chatType == "self") {
    keys.Key = key("PUSH_MSG_MYROOM_MESSAGE_SEND");
    if (isComment) keys.CommentKey = keys.Key;
  }
  return keys;
}

// Other chat types, "self" among them, return before the suffix is added; otherwise the result
// would be a bare "_WITH_MESSAGE" instead of an empty key.
std::string forwardKey(const std::string& chatType, std::string_view suffix) {
  std::string key;
  if (chatType == "user")
    key = "PUSH_MSG_CONTACT_FORWARD_MESSAGE_SEND";
  else if (chatType == "group")
    key = "PUSH_MSG_ROOM_FORWARD_MESSAGE_SEND";
  else
    return key;
  key += suffix;
  return key;
}

std::string pasteKey(const std::string& dataType) {
  if (dataType == "file") return "PUSH_MSG_SYSTEM_NOTIFICATION_FILE_SHARE";
  if (dataType == "task") return "PUSH_MSG_SYSTEM_NOTIFICATION_TASK_SHARE";
  if (dataType == "topic") return "PUSH_MSG_SYSTEM_NOTIFICATION_TOPIC_SHARE";
  if (dataType == "question") return "PUSH_MSG_SYSTEM_NOTIFICATION_ENQUETE_SHARE";
  if (dataType == "schedule") return "PUSH_MSG_SYSTEM_NOTIFICATION_SCHEDULE_SHARE";
  return {};
}

// Unlike pasteKey this has no entry for "file", so a file gives an empty key.
std::string entryNoticeKey(const std::string& dataType) {
  if (dataType == "task") return "PUSH_MSG_SYSTEM_NOTIFICATION_TASK_ADD";
  if (dataType == "topic") return "PUSH_MSG_SYSTEM_NOTIFICATION_TOPIC_ADD";
  if (dataType == "question") return "PUSH_MSG_SYSTEM_NOTIFICATION_ENQUETE_ADD";
  if (dataType == "schedule") return "PUSH_MSG_SYSTEM_NOTIFICATION_SCHEDULE_ADD";
  return {};
}

AddMessagePushKeys only(std::string key) { return AddMessagePushKeys{std::move(key), {}, {}}; }

}  // namespace

AddMessagePushKeys GetPushNotificationKeyForAddMessage(bool isMention, bool isComment,
                                                       const AddMessageReceiveParameter& request) {
  const auto& dataType = request.DataType;
  const auto& action = request.CGIAction;
  const std::string_view suffix = request.Message.empty() ? std::string_view() : withMessageSuffix;

  // The order of the tests is the rule: the data types tested here win over the action, so
  // "member" with "paste" gives the MEMBER_ADD key. "system" wins only without an action; with one
  // it goes on to the tests below.
  if (dataType == "member") return only("PUSH_MSG_SYSTEM_NOTIFICATION_MEMBER_ADD");
  if (dataType == "information") return only("PUSH_MSG_SYSTEM_NOTIFICATION_INFO_ADD");
  if (dataType == "system" && action.empty()) return only("PUSH_MSG_SYSTEM_ERROR");
  if (dataType == "failed_send_reservation") return only("PUSH_MSG_FAILED_SEND_RESERVATION");
  if (action == "paste") return only(pasteKey(dataType));
  if (action == "entry_notice") return only(entryNoticeKey(dataType));
  if (action == "entry") {
    if (dataType == "file") return only("PUSH_MSG_SYSTEM_NOTIFICATION_FILE_ADD");
    if (dataType == "stamp") {
      return only(request.ChatType == "group" ? "PUSH_MSG_ROOM_STAMP_SEND"
                                              : "PUSH_MSG_CONTACT_STAMP_SEND");
    }
    if (isTextMessage(dataType))
      return textMessageKeys(request.ChatType, isMention, isComment, suffix);
    return {};
  }
  if (action == "entry_forward_message") return only(forwardKey(request.ChatType, suffix));
  if (action == "accept") return only("PUSH_MSG_CONTACT_APPD");
  // Composed from the request as given, with no change of case: "NEW" and "memo" make
  // PUSH_MSG_NEW_memo. Both parts must be present, or the key would have a gap.
  if (!dataType.empty() && !request.NewNoticeType.empty()) {
    return only("PUSH_MSG_" + request.NewNoticeType + "_" + dataType);
  }
  return {};
}

AddMessagePushKeys GetNoMessagePushNotificationKeyForAddMessage(
    bool isMention, bool isComment, const AddMessageReceiveParameter& request) {
  // An entry without text needs no second form, as its keys already lack the suffix.
  if (request.CGIAction == "entry" && isTextMessage(request.DataType) && !request.Message.empty()) {
    return textMessageKeys(request.ChatType, isMention, isComment, {});
  }
  if (request.CGIAction == "entry_forward_message") return only(forwardKey(request.ChatType, {}));
  return {};
}

std::vector<std::string> GetPushNotificationMessageArg(bool withMessage,
                                                       const AddMessageReceiveParameter& request) {
  std::vector<std::string> args;
  // Skips an empty message, just as the key functions leave out the suffix then, so the arguments
  // fit the key.
  auto addText = [&] {
    if (withMessage && !request.Message.empty()) args.push_back(request.Message);
  };
  const auto& dataType = request.DataType;
  // These types are tested before the chat type and carry no message text. Application is skipped
  // when empty but Title is not, so the list has one or two entries.
  if (dataType == "external_notice" || dataType == "external_notice_plain" ||
      dataType == "alarm_reminder") {
    if (!request.Application.empty()) args.push_back(request.Application);
    args.push_back(request.Title);
  } else if (request.ChatType == "group") {
    // Names are added even when empty, which keeps the positions fixed: chat, sender, then the
    // text if wanted.
    args.push_back(request.ChatName);
    args.push_back(request.SenderUserName);
    addText();
  } else if (request.ChatType == "user") {
    args.push_back(request.SenderUserName);
    addText();
  } else if (request.ChatType == "self") {
    // One name at most: the chat's, else the contact's. With neither, the list starts at the text
    // or, failing that, at the title.
    if (!request.ChatName.empty())
      args.push_back(request.ChatName);
    else if (!request.ContactUserName.empty())
      args.push_back(request.ContactUserName);
    addText();
    if (!request.Title.empty()) args.push_back(request.Title);
  }
  return args;
}

}  // namespace kestrova::chat
