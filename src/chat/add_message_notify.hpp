// The notifications of a new message: the socket frames of each group of a
// chat's members (mentioned, answered, the others; each split by whether
// the member lets notifications show the message text) and their pushes;
// the one frame of a receiver of a post to several chats; and the per-chat
// loop of the messages the main application posts without a session.
//
// Members who may see the text get it on their sockets in a form shaped for
// their device (browser, iOS app, Android app); each form is encoded once
// per call and its bytes are shared by every socket of that shape.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/message_requests.hpp"
#include "db/records.hpp"
#include "fanout/notification_targets.hpp"
#include "handling/http.hpp"
#include "push/push_parameters.hpp"
#include "push/send_push_notification.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

namespace kestrova::chat {

// The socket frame of a new message, keys in this order.
struct SendParameterForAddMessage {
  std::string Action;  // "notify_add_message" or "notify_add_message_multi_post"
  // Push-style text; the apps read the Base64 texts in it.
  push::SendParameterCommonAps Aps;
  std::string ChatID;
  std::string ChatName;
  std::string ChatType;  // "group", "user" or "self", as the application sent it
  bool ContainedInTopic = false;
  std::string DataType;
  std::string NewNoticeType;
  bool MentionTarget = false;  // the receiver is mentioned
  std::int64_t NumberOfNewRoomInformation = 0;
  std::string Result;
  // A post to several chats: the receiver's share of its group chats and
  // one-to-one chats. Null in every other frame.
  std::optional<std::vector<std::string>> RoomIDs;
  std::optional<std::vector<std::string>> ContactIDs;

  KT_RECORD(SendParameterForAddMessage, KT_FIELD(Action, "action"), KT_FIELD(Aps, "aps"),
            KT_FIELD(ChatID, "chat_id"), KT_FIELD(ChatName, "chat_name"),
            KT_FIELD(ChatType, "chat_type"), KT_FIELD(ContainedInTopic, "contained_in_topic"),
            KT_FIELD(DataType, "data_type"), KT_FIELD(NewNoticeType, "new_notice"),
            KT_FIELD(MentionTarget, "mention_for_me"),
            KT_FIELD(NumberOfNewRoomInformation, "number"), KT_FIELD(Result, "result"),
            KT_FIELD(RoomIDs, "room_ids"), KT_FIELD(ContactIDs, "contact_ids"))
};

// One receiver's share of a post to several chats.
struct MultiPostNotifyParameter {
  std::string SessionID;
  std::string CGIAction;
  std::vector<std::string> RoomIDs;     // the receiver's group chats among the post's
  std::vector<std::string> ContactIDs;  // the receiver's one-to-one chats among the post's
  std::string DataType;
  std::string SenderUserName;
  std::string Message;

  KT_RECORD(MultiPostNotifyParameter, KT_FIELD(SessionID, "SessionID"),
            KT_FIELD(CGIAction, "CGIAction"), KT_FIELD(RoomIDs, "RoomIDs"),
            KT_FIELD(ContactIDs, "ContactIDs"), KT_FIELD(DataType, "DataType"),
            KT_FIELD(SenderUserName, "SenderUserName"), KT_FIELD(Message, "Message"))
};

// Every notification of one new message in one chat. session is the
// sender's (an empty one for messages without a sender's session). The
// error is an encoding failure of the frames of the other members; those
// of the mentioned and answered members are logged here.
KTError SendNotifyAddMessage(const push::Dispatcher& pushes,
                             const fanout::ChatMemberTarget& targets,
                             const AddMessageReceiveParameter& request, const db::Session& session);

// Writes a frame that carries the message text to the users' sockets, in
// the form of each socket's device: browsers without the app titles, iOS
// with the text as the only argument, Android with the sender before the
// text in group chats. Encodes each form once and delivers on the
// caller's task.
KTError SendNotifyOnAddMessageWithMessage(const std::vector<std::string>& userIDs,
                                          const std::string& message,
                                          const SendParameterForAddMessage& frame);

// The notification of one receiver of a post to several chats; targets
// holds that receiver and its devices. allowPushMessage: the receiver lets
// notifications show the text.
KTError SendNotifyAddMessageMultiPost(const push::Dispatcher& pushes, bool allowPushMessage,
                                      const fanout::NotifyTargets& targets,
                                      const MultiPostNotifyParameter& params,
                                      const db::Session& session);

// The entries of a session-less request (ChatDataList decoded, not empty),
// one new message each. Answers res {"result":"ok"} exactly once: after the
// last entry when "response_after_complete" is "on", else after the first,
// or where the members of an entry cannot be read (which ends the loop).
// The entries after the answer are still processed.
void SendNotifyAddMessageNoSession(const push::Dispatcher& pushes, handling::HttpResponse& res,
                                   const NoSessionAddMassageParameter& request);

// The steps, for their tests.
namespace detail {

// Fills the app titles of a frame by its chat type.
void addParamsOnAppWithMessageNotify(SendParameterForAddMessage& frame,
                                     const AddMessageReceiveParameter& request);

// The new message of one session-less entry: the request's defaults,
// overridden by what the entry gives.
AddMessageReceiveParameter buildNoSessionMessage(const NoSessionAddMassageParameter& request,
                                                 const NoSessionAddMassageParameterChatData& entry);

using FetchTargetsFn = std::function<Result<fanout::ChatMemberTarget>(
    const std::string& chatID, const std::string& excludedUserID,
    const std::vector<std::string>& mentionMemberIDs, bool mentionToAll,
    const std::string& commentTargetUserID, bool withMessage,
    const std::vector<std::string>& noPushNotificationUsers)>;
using NotifyFn = std::function<KTError(const fanout::ChatMemberTarget&,
                                       const AddMessageReceiveParameter&, const db::Session&)>;

// SendNotifyAddMessageNoSession with its member query and its notifier.
void sendNotifyAddMessageNoSession(handling::HttpResponse& res,
                                   const NoSessionAddMassageParameter& request,
                                   const FetchTargetsFn& fetchTargets, const NotifyFn& notify);

}  // namespace detail

}  // namespace kestrova::chat
