// Notifications of chat and contact events: a contact or a chat changed
// state, users were invited to or accepted into a chat, a user left a chat,
// a chat's settings changed. Each builds one frame ({"action": ...,
// "result": "ok", ...}) and hands it to delivery; the request and
// invitation events also ask for a push, sent as the actor (the user of the
// login session).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_requests.hpp"
#include "db/records.hpp"
#include "fanout/notification_targets.hpp"
#include "push/send_push_notification.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"

namespace kestrova::chat {

namespace json = support::json;

// "notify_accepted_chat" to the targets' users.
KTError SendNotifyAcceptedChat(const push::Dispatcher& pushes, const fanout::NotifyTargets& targets,
                               const AcceptedChatNotifyParameter& request,
                               const db::Session& session);

// "notify_change_chat" to the users.
KTError SendNotifyChangeChat(const std::vector<std::string>& userIDs, const std::string& chatID);

// "notify_state_chat" to each chat's managers, one frame per chat; a join
// request ("requested") also pushes to them. Failures are logged, a chat
// whose managers cannot be read is skipped. managersOf reads a chat's
// managers; an event's work passes the ones it read before it sent
// anything.
using ChatManagerLookup = std::function<Result<fanout::NotifyTargets>(const std::string& chatID)>;
void SendNotifyChangeStateChat(
    const push::Dispatcher& pushes, const ChangeStateChatNotifyParameter& request,
    const db::Session& session,
    const ChatManagerLookup& managersOf = fanout::FetchChatManagerFromChat);

// "notify_state_contact" to the targets' users; a contact request also
// pushes to them.
KTError SendNotifyChangeStateContact(const push::Dispatcher& pushes,
                                     const fanout::NotifyTargets& targets,
                                     const ChangeStateContactNotifyParameter& request,
                                     const db::Session& session);

// "notify_invite_chat" to the targets' users; an invitation waiting for an
// answer also pushes to them.
KTError SendNotifyInviteChat(const push::Dispatcher& pushes, const fanout::NotifyTargets& targets,
                             const InviteChatNotifyParameter& request, const db::Session& session);

// "notify_released_chat" to the users.
KTError SendNotifyReleasedChat(const std::vector<std::string>& userIDs,
                               const std::string& sessionID, const std::string& chatID,
                               bool isForwarded);

// The "aps" of a frame: only the localisation key and its arguments, the
// arguments Base64-encoded so that any text survives the apps' parsing.
// Arguments never given stay absent (null), an empty list stays empty.
json::value FrameAps(const std::string& locKey, std::optional<std::vector<std::string>> locArgs);

// The key of each push asked for here.
inline constexpr const char* RoomRequestKey = "PUSH_MSG_ROOM_REQUEST";
inline constexpr const char* ContactRequestKey = "PUSH_MSG_CONTACT_REQUEST";
inline constexpr const char* RoomInviteKey = "PUSH_MSG_ROOM_INVITE";

}  // namespace kestrova::chat
