/*
 * Sends frames about messages that already exist, each through fanout::Deliver. A message-state
 * request is split into one frame per chat, whose members are looked up on the way; the read,
 * reaction and topic notifiers send one frame to users the caller has chosen. Telling an author of
 * a reaction takes three steps: NotifyReactionToDisplay reads the author's settings,
 * ShowReactionToAuthor decides whether to send, and SendNotifyReaction blanks what is not to be
 * shown. Message-state failures are only logged; the other notifiers return theirs.
 */
#include "chat/message_notifiers.hpp"

#include "chat/chat_event_endpoints.hpp"
#include "db/queries.hpp"
#include "fanout/delivery.hpp"

namespace kestrova::chat {

namespace {

constexpr std::string_view changeMessageStateTag = ChangeMessageStateRoute.path;
constexpr std::string_view modifyReactionTag = ModifyReactionRoute.path;

// The frame of one chat's message-state change; a record, so its keys keep
// this order on the wire.
struct SendChatParam {
  std::string Result = "ok";
  std::string Action = "notify_change_state_message";
  std::string ChatID;
  std::vector<std::string> MessageIdList;
  std::string MessageType;  // "modify" or "delete"
  std::string FromUserID;   // the actor

  KT_RECORD(SendChatParam, KT_FIELD(Result, "result"), KT_FIELD(Action, "action"),
            KT_FIELD(ChatID, "chat_id"), KT_FIELD(MessageIdList, "message_ids"),
            KT_FIELD(MessageType, "type"), KT_FIELD(FromUserID, "from_user_id"))
};

json::object frameOf(std::string_view action) {
  return json::object{{"action", action}, {"result", "ok"}};
}

}  // namespace

// The chats and message ids come from messages; sessionID, chatData and isForwarded go no further
// than the debug line. For {c1: [m1, m2], c2: []} one frame goes out, listing m1 and m2 of c1.
void SendNotifyChangeMessageState(const std::string& sessionID, const MessageDataMap& messages,
                                  const std::string& chatData, const std::string& type,
                                  bool isForwarded, const db::Session& session,
                                  const ChatMembersLookup& membersOf) {
  if (logging::DebugEnabled()) {
    logging::Debugf("sessionID: {}, messages: {}, chatData: {}, type: {}, isForwarded: {}",
                    sessionID, support::PlusV(messages), chatData, type, isForwarded);
  }
  // The comparison is exact, so "Modify" or an empty type goes out as "delete", and clients see
  // just the two values.
  const std::string messageType = type == "modify" ? "modify" : "delete";
  for (const auto& [chatID, messageIDs] : messages) {
    if (chatID.empty() || messageIDs.empty()) continue;
    SendChatParam frame;
    frame.ChatID = chatID;
    frame.MessageIdList = messageIDs;
    frame.MessageType = messageType;
    frame.FromUserID = session.UserID;

    // An empty std::function throws when called, so it is tested first; without one the members
    // are read here, chat by chat.
    auto [targets, err] = membersOf ? membersOf(chatID) : ChatMembersExcept(chatID, session.UserID);
    if (err) {
      // The log text is the same for every chat, so the trace adds the id of the one that failed.
      logging::Error(
          changeMessageStateTag,
          err.AddErrorTrace("failed to fetch the chat members to be notified: chatID:[{}]", chatID),
          "failed to fetch the destination of the message status change notification");
      continue;
    }
    if (auto sendErr = fanout::Deliver(targets.GetOtherTargets().UserID, frame)) {
      logging::Error(changeMessageStateTag, sendErr, "message status change notification failed");
    }
  }
}

// A caller that reads members ahead through this function gets the same selection as the fallback
// in SendNotifyChangeMessageState.
Result<fanout::ChatMemberTarget> ChatMembersExcept(const std::string& chatID,
                                                   const std::string& userID) {
  return fanout::FetchChatMemberTargets(chatID, userID, {}, false, "", false, {});
}

KTError SendNotifyReadMessage(const std::string& sessionID, const std::string& chatID,
                              const std::string& messageID, const std::string& maxMessageID,
                              bool isForwarded, const fanout::ChatMemberTarget& targets) {
  if (logging::DebugEnabled()) {
    logging::Debugf(
        "sessionID: {}, chatID: {}, messageID: {}, maxMessageID: {}, isForwarded: {}, targets: {}",
        sessionID, chatID, messageID, maxMessageID, isForwarded, support::PlusV(targets));
  }
  json::object frame = frameOf("notify_read_message");
  frame["chat_id"] = chatID;
  frame["message_id"] = messageID;
  frame["max_message_id"] = maxMessageID;
  return fanout::Deliver(targets.GetOtherTargets().UserID, frame);
}

KTError SendNotifyModifyReaction(const std::vector<std::string>& userIDs,
                                 const ModifyReactionNotifyParameter& request) {
  if (logging::DebugEnabled()) {
    logging::Debugf("userIDs: {}, params: {}", support::PlusV(userIDs), support::PlusV(request));
  }
  json::object frame =
      frameOf(request.IsEntry ? "notify_added_reaction" : "notify_removed_reaction");
  frame["chat_id"] = request.ChatID;
  frame["message_id"] = request.MessageID;
  frame["reaction_id"] = request.ReactionID;
  return fanout::Deliver(userIDs, frame);
}

// A failed read is not checked here: the whole Result is handed on, and ShowReactionToAuthor logs
// and returns its error.
KTError NotifyReactionToDisplay(const ModifyReactionNotifyParameter& request) {
  return ShowReactionToAuthor(db::FetchReactionUserSetting(request.ChatID, request.ReactedUserID),
                              request);
}

KTError ShowReactionToAuthor(const Result<db::ReactionNotificationPrivSetting>& fetched,
                             const ModifyReactionNotifyParameter& request) {
  if (logging::DebugEnabled()) logging::Debugf("params: {}", support::PlusV(request));
  const auto& [setting, err] = fetched;
  if (err) {
    logging::Errorf(modifyReactionTag, err,
                    "failed to fetch the reaction to be notified: chatID:[{}] ReactedUserID[{}]",
                    request.ChatID, request.ReactedUserID);
    return err;
  }
  // An absent UserID, or either flag other than 1, ends here with an empty error:
  // AllowUseNotification 1 with UseNotification 0 sends nothing, yet the caller sees success.
  if (!setting.UserID || setting.AllowUseNotification != 1 || setting.UseNotification != 1)
    return {};
  if (auto sendErr = SendNotifyReaction(setting, request)) {
    logging::Error(modifyReactionTag, sendErr, "failed to send reaction notification");
    return sendErr;
  }
  return {};
}

// Leaves the two notification flags to ShowReactionToAuthor and applies the display choices. Only
// 0 hides a value: with ShowChatName 0 and the other two 1, "chat_name" is empty while the
// reaction id and the user name go out. The keys stay in the frame either way.
KTError SendNotifyReaction(const db::ReactionNotificationPrivSetting& setting,
                           const ModifyReactionNotifyParameter& request) {
  if (logging::DebugEnabled()) {
    logging::Debugf("settings: {}, params: {} ", support::PlusV(setting), support::PlusV(request));
  }
  // Whatever the author chose not to be shown is sent empty.
  std::string reactionID = setting.ShowIcon == 0 ? std::string() : request.ReactionID;
  std::string chatName = setting.ShowChatName == 0 ? std::string() : request.ChatName;
  std::string userName = setting.ShowUserName == 0 ? std::string() : request.SenderUserName;

  json::object frame = frameOf("notify_reaction");
  frame["reaction_id"] = reactionID;
  frame["user_name"] = userName;
  frame["chat_id"] = request.ChatID;
  frame["chat_name"] = chatName;
  frame["chat_type"] = request.ChatType;
  // The fallback matters just for a direct call, as ShowReactionToAuthor has already turned away
  // an absent UserID.
  const std::string author = setting.UserID.value_or("");
  return fanout::Deliver(fanout::OneUser(author), frame);
}

KTError detail::sendNotifyUpdateTopicMessage(const std::vector<std::string>& userIDs,
                                             const Result<json::object>& request,
                                             const std::string& shown, bool adding) {
  // The converted map may be read only once the conversion is known to have worked; shown, the
  // printable form of the request, is there for this trace.
  if (request.err) {
    return request.err.AddErrorTrace("failed to convert request parameters to map: params:[{}]",
                                     shown);
  }
  json::object frame = frameOf("notify_update_topic_message");
  for (std::string_view key : {"chat_id", "message_id", "topic_id", "topic_name"}) {
    // if_contains gives a null pointer for a missing key, so the frame has all four keys whatever
    // the request type: a missing "topic_name" becomes null, an empty one stays empty.
    const auto* v = request.value.if_contains(key);
    frame[key] = v ? *v : json::value(nullptr);
  }
  frame["mode"] = adding ? "add" : "delete";
  return fanout::Deliver(userIDs, frame);
}

}  // namespace kestrova::chat
