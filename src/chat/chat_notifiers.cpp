/*
 * Builds the JSON frame of each chat or contact event and passes it to fanout::Deliver for the
 * users concerned. A frame starts in frameOf and gains the event's fields; if the state is
 * "requested", FrameAps adds an "aps" entry and a push goes out before the delivery. The push
 * context is made from the frame as it stands at that moment, so its fields have to be set first.
 * SendNotifyChangeStateChat logs errors chat by chat, while the other notifiers return the result
 * of the delivery.
 */
#include "chat/chat_notifiers.hpp"

#include <utility>

#include "chat/chat_event_endpoints.hpp"
#include "fanout/delivery.hpp"
#include "logging/log.hpp"
#include "push/send_push_notification.hpp"

namespace kestrova::chat {

using push::PushContextFromFrame;

namespace {

constexpr std::string_view changeStateChatTag = ChangeStateChatRoute.path;

// The start shared by the frames here: frameOf("notify_change_chat") gives {"action":
// "notify_change_chat", "result": "ok"}, and the notifiers add their fields by key.
json::object frameOf(std::string_view action) {
  return json::object{{"action", action}, {"result", "ok"}};
}

// Without a notice the key is left out rather than sent as an empty string.
void putNewNotice(json::object& frame, const std::string& newNotice) {
  if (!newNotice.empty()) frame["new_notice"] = newNotice;
}

}  // namespace

// The order matters: EncodeLocArgs works on the arguments already stored in the record, and
// RecordToJson then writes the record as it stands.
json::value FrameAps(const std::string& locKey, std::optional<std::vector<std::string>> locArgs) {
  push::SendParameterCommonAps aps;
  aps.LocKey = locKey;
  aps.LocArgs = std::move(locArgs);
  aps.EncodeLocArgs();
  return support::RecordToJson(aps);
}

// The dispatcher and the session stay unnamed because an acceptance sends a frame only, no push.
KTError SendNotifyAcceptedChat(const push::Dispatcher&, const fanout::NotifyTargets& targets,
                               const AcceptedChatNotifyParameter& request, const db::Session&) {
  // The PlusV texts would be built before Debugf is even entered, so the level is tested first.
  if (logging::DebugEnabled()) {
    logging::Debugf("targets: {}, params: {}", support::PlusV(targets), support::PlusV(request));
  }
  json::object frame = frameOf("notify_accepted_chat");
  frame["chat_id"] = request.ChatID;
  frame["chat_type"] = request.ChatType;
  return fanout::Deliver(targets.UserID, frame);
}

KTError SendNotifyChangeChat(const std::vector<std::string>& userIDs, const std::string& chatID) {
  if (logging::DebugEnabled())
    logging::Debugf("userIDs: {}, chatID: {}", support::PlusV(userIDs), chatID);
  json::object frame = frameOf("notify_change_chat");
  frame["chat_id"] = chatID;
  return fanout::Deliver(userIDs, frame);
}

// Each chat stands alone: with three ids and a failed lookup for the second, the first and third
// still get their frames. Nothing is returned, so a caller learns of failures only from the log.
void SendNotifyChangeStateChat(const push::Dispatcher& pushes,
                               const ChangeStateChatNotifyParameter& request,
                               const db::Session& session, const ChatManagerLookup& managersOf) {
  if (logging::DebugEnabled()) logging::Debugf("params: {}", support::PlusV(request));
  const auto& chatIDs = request.ChatIDList.List();
  const auto& chatNames = request.ChatNameList.List();
  for (std::size_t i = 0; i < chatIDs.size(); ++i) {
    const std::string& chatID = chatIDs[i];
    json::object frame = frameOf("notify_state_chat");
    frame["user_id"] = request.UserID;
    frame["chat_id"] = chatID;
    frame["chat_type"] = "group";
    frame["state"] = request.State;
    putNewNotice(frame, request.NewNotice);

    // One lookup serves both the push and the frame, so both go to the same managers.
    auto [managers, err] = managersOf(chatID);
    if (err) {
      logging::Error(changeStateChatTag, err,
                     "failed to fetch the destination of the message status change notification");
      continue;
    }
    if (request.State == "requested") {
      // The name list may be shorter than the id list: such a chat's
      // request is announced without a name.
      std::string chatName = i < chatNames.size() ? chatNames[i] : std::string();
      // A missing name still fills its place: for ids {c1, c2} and names {Sales}, c2 is announced
      // with one empty argument, not an empty list.
      frame["aps"] = FrameAps(RoomRequestKey, std::vector<std::string>{chatName});
      pushes.Send(RoomRequestKey, {chatName}, session.UserID, managers,
                  PushContextFromFrame(frame));
    }
    if (auto sendErr = fanout::Deliver(managers.UserID, frame)) {
      logging::Error(changeStateChatTag, sendErr, "change state chat notification failed");
    }
  }
}

KTError SendNotifyChangeStateContact(const push::Dispatcher& pushes,
                                     const fanout::NotifyTargets& targets,
                                     const ChangeStateContactNotifyParameter& request,
                                     const db::Session& session) {
  if (logging::DebugEnabled()) {
    logging::Debugf("targets: {}, params: {}", support::PlusV(targets), support::PlusV(request));
  }
  json::object frame = frameOf("notify_state_contact");
  frame["user_id"] = request.UserID;
  frame["state"] = request.ContactState;
  putNewNotice(frame, request.NewNotice);
  if (request.ContactState == "requested") {
    // Values lets FrameAps tell a name that was never given from an empty list; the push takes
    // List() instead.
    frame["aps"] = FrameAps(ContactRequestKey, request.UserName.Values);
    pushes.Send(ContactRequestKey, request.UserName.List(), session.UserID, targets,
                PushContextFromFrame(frame));
  }
  return fanout::Deliver(targets.UserID, frame);
}

KTError SendNotifyInviteChat(const push::Dispatcher& pushes, const fanout::NotifyTargets& targets,
                             const InviteChatNotifyParameter& request, const db::Session& session) {
  if (logging::DebugEnabled()) {
    logging::Debugf("targets: {}, params: {}", support::PlusV(targets), support::PlusV(request));
  }
  json::object frame = frameOf("notify_invite_chat");
  frame["chat_id"] = request.ChatID;
  frame["state"] = request.ChatState;
  // The request record has no chat type, so the value is fixed here.
  frame["chat_type"] = "group";
  putNewNotice(frame, request.NewNotice);
  if (request.ChatState == "requested") {
    frame["aps"] = FrameAps(RoomInviteKey, request.ChatName.Values);
    pushes.Send(RoomInviteKey, request.ChatName.List(), session.UserID, targets,
                PushContextFromFrame(frame));
  }
  return fanout::Deliver(targets.UserID, frame);
}

// sessionID and isForwarded serve the debug line only; beyond the action and result, the frame
// carries just the chat id.
KTError SendNotifyReleasedChat(const std::vector<std::string>& userIDs,
                               const std::string& sessionID, const std::string& chatID,
                               bool isForwarded) {
  if (logging::DebugEnabled()) {
    logging::Debugf("userIDs: {}, sessionID: {}, chatID: {}, isForwarded: {}",
                    support::PlusV(userIDs), sessionID, chatID, isForwarded);
  }
  json::object frame = frameOf("notify_released_chat");
  frame["chat_id"] = chatID;
  return fanout::Deliver(userIDs, frame);
}

}  // namespace kestrova::chat
