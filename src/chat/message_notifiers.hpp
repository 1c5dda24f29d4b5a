// Notifications of events on messages already posted: edited or deleted,
// read, reacted to, added to or removed from a topic. Each builds one frame
// (one per chat for message-state events) and hands it to delivery, which
// encodes it once for all sockets.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "chat/chat_requests.hpp"
#include "db/records.hpp"
#include "fanout/notification_targets.hpp"
#include "federation/forwarding.hpp"
#include "logging/log.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

namespace kestrova::chat {

namespace json = support::json;

// "notify_change_state_message" for each chat of messages, to that chat's
// members except the actor. type other than "modify" counts as "delete".
// Failures are logged; a chat whose members cannot be read is skipped.
// membersOf reads a chat's members except the actor; an event's work
// passes the ones it read before it sent anything.
using ChatMembersLookup =
    std::function<Result<fanout::ChatMemberTarget>(const std::string& chatID)>;
void SendNotifyChangeMessageState(const std::string& sessionID, const MessageDataMap& messages,
                                  const std::string& chatData, const std::string& type,
                                  bool isForwarded, const db::Session& session,
                                  const ChatMembersLookup& membersOf = {});
// A chat's members but the user, as the notifications of a chat event ask.
Result<fanout::ChatMemberTarget> ChatMembersExcept(const std::string& chatID,
                                                   const std::string& userID);

// "notify_read_message" to the targets' other members.
KTError SendNotifyReadMessage(const std::string& sessionID, const std::string& chatID,
                              const std::string& messageID, const std::string& maxMessageID,
                              bool isForwarded, const fanout::ChatMemberTarget& targets);

// "notify_added_reaction" or "notify_removed_reaction" to the users.
KTError SendNotifyModifyReaction(const std::vector<std::string>& userIDs,
                                 const ModifyReactionNotifyParameter& request);

// Tells the author of the reacted message, when the author's settings ask
// for it. An error means the author's settings could not be read or the
// notification could not be sent (both logged here).
KTError NotifyReactionToDisplay(const ModifyReactionNotifyParameter& request);
// The same with the author's settings as read already (an event's work
// reads them before it sends anything).
KTError ShowReactionToAuthor(const Result<db::ReactionNotificationPrivSetting>& setting,
                             const ModifyReactionNotifyParameter& request);

// "notify_reaction" to the setting's user, without what the user chose not
// to be shown.
KTError SendNotifyReaction(const db::ReactionNotificationPrivSetting& setting,
                           const ModifyReactionNotifyParameter& request);

namespace detail {
// The frame of "notify_update_topic_message" from a request's JSON map
// ("chat_id", "message_id", "topic_id", "topic_name"; null for a key the
// request lacks).
KTError sendNotifyUpdateTopicMessage(const std::vector<std::string>& userIDs,
                                     const Result<json::object>& request, const std::string& shown,
                                     bool adding);
}  // namespace detail

// "notify_update_topic_message" to the users; mode "add" when adding, else
// "delete". Takes any request record: both the topic route and new
// messages posted into a topic tell the members.
template <class T>
KTError SendNotifyUpdateTopicMessage(const std::vector<std::string>& userIDs, const T& request,
                                     bool adding) {
  std::string shown = federation::MaskedPlusV(request);
  if (logging::DebugEnabled()) {
    logging::Debugf("params:  params: {}, targets: {}, isAddMessage: {}, ", shown,
                    support::PlusV(userIDs), adding);
  }
  return detail::sendNotifyUpdateTopicMessage(userIDs, federation::ToMapFromInterface(request),
                                              shown, adding);
}

}  // namespace kestrova::chat
