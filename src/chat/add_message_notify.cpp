/*
 * Turns an added chat message into socket frames and pushes for the members it concerns.
 * SendNotifyAddMessage fills a base frame, picks the wording keys and serves the mentioned, the
 * answered and the other members in turn, each group split by whether its pushes may show the
 * text. Members who may see it get frames made per device by SendNotifyOnAddMessageWithMessage,
 * which the multi-post notice uses too. The no-session route builds one message from each entry of
 * a list and sends it down the same path, answering its HTTP request on the way. Frames carry
 * encoded copies of the arguments, while the dispatcher gets them unencoded.
 */
#include "chat/add_message_notify.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "chat/message_push_keys.hpp"
#include "chat/message_routes.hpp"
#include "fanout/delivery.hpp"
#include "handling/reply.hpp"
#include "logging/log.hpp"
#include "push/send_push_notification.hpp"
#include "support/text.hpp"

namespace kestrova::chat {

using fanout::ChatMemberTarget;
using fanout::NotifyTargets;
using push::SendParameterForPushNotification;

namespace {

constexpr std::string_view noTopic = "000000000000";
constexpr std::string_view noSessionPath = AddMessageNoSession.path;

// The context of the pushes whose members may see the text.
SendParameterForPushNotification fullContext(const SendParameterForAddMessage& frame,
                                             const AddMessageReceiveParameter& request) {
  SendParameterForPushNotification p;
  p.ChatID = frame.ChatID;
  p.ChatType = frame.ChatType;
  p.NewNoticeType = frame.NewNoticeType;
  p.ChatName = frame.ChatName;
  p.SenderUserName = request.SenderUserName;
  p.Message = request.Message;
  return p;
}

// The context of every other push: the chat only.
SendParameterForPushNotification shortContext(const SendParameterForAddMessage& frame) {
  SendParameterForPushNotification p;
  p.ChatID = frame.ChatID;
  p.ChatType = frame.ChatType;
  p.NewNoticeType = frame.NewNoticeType;
  return p;
}

// The socket sends of the mentioned and answered members report only
// encoding failures, which the caller is not told of; they are not lost.
void logUnreturned(const KTError& err, const SendParameterForAddMessage& frame) {
  if (err) logging::Error(frame.Action, err, "");
}

// One group of members that has its own key: the mentioned members or the
// member the message answers.
struct MemberGroup {
  // An empty key means that this group gets no notice at all.
  const std::string& key;
  // An empty plainKey means that there is no separate wording without the text; the whole group is
  // then served from all.
  const std::string& plainKey;
  bool mentionForMe;
  const NotifyTargets& withText;     // their pushes may show the text
  const NotifyTargets& withoutText;  // the others
  const NotifyTargets& all;          // both, with-text first
};

// Holds references to the locals and parameters of SendNotifyAddMessage, so it is valid only
// during that call and must not be kept or captured for later work.
struct MessageContext {
  const push::Dispatcher& pushes;
  const SendParameterForAddMessage& base;
  const AddMessageReceiveParameter& request;
  const std::vector<std::string>& messageArgs;
  const std::vector<std::string>& plainArgs;
  const std::string& senderUserID;
  const SendParameterForPushNotification& full;
  const SendParameterForPushNotification& brief;
};

// Sends each member of the group a socket frame and a push. With both keys set, the with-text
// members get the titled per-device frames and the full context, the others a plain frame and the
// brief context.
void notifyGroup(const MemberGroup& group, const MessageContext& m) {
  if (group.key.empty()) return;
  auto frame = m.base;
  frame.MentionTarget = group.mentionForMe;
  frame.Aps.LocKey = group.key;
  frame.Aps.LocArgs = m.messageArgs;
  if (group.plainKey.empty()) {
    // Encodes the frame's own copy of the arguments; m.messageArgs stays as it was for the push
    // below and for the next group.
    frame.Aps.EncodeLocArgs();
    logUnreturned(fanout::Deliver(group.all.UserID, frame), frame);
    m.pushes.Send(group.key, m.messageArgs, m.senderUserID, group.all, m.brief);
    return;
  }
  auto plain = m.base;
  plain.MentionTarget = group.mentionForMe;
  plain.Aps.LocKey = group.plainKey;
  plain.Aps.LocArgs = m.plainArgs;
  frame.Aps.EncodeLocArgs();
  plain.Aps.EncodeLocArgs();
  // Must come before the send: the Android variant for groups takes its first argument from the
  // subtitle set here. The plain frame is left without titles.
  detail::addParamsOnAppWithMessageNotify(frame, m.request);
  logUnreturned(SendNotifyOnAddMessageWithMessage(group.withText.UserID, m.request.Message, frame),
                frame);
  m.pushes.Send(group.key, m.messageArgs, m.senderUserID, group.withText, m.full);
  logUnreturned(fanout::Deliver(group.withoutText.UserID, plain), plain);
  m.pushes.Send(group.plainKey, m.messageArgs, m.senderUserID, group.withoutText, m.brief);
}

}  // namespace

// Picks the heading by chat type; a type other than these three leaves the frame as it is. In a
// group "Team" with the sender "Ann", Title becomes "VGVhbQ==" and SubTitle "QW5u", both already
// encoded, so they must not be encoded again.
void detail::addParamsOnAppWithMessageNotify(SendParameterForAddMessage& frame,
                                             const AddMessageReceiveParameter& request) {
  if (frame.ChatType == "self") {
    frame.Aps.TitleLockKey = std::string(push::MyRoomTitleKey);
  } else if (frame.ChatType == "user") {
    frame.Aps.Title = support::Base64Encode(request.SenderUserName);
  } else if (frame.ChatType == "group") {
    frame.Aps.Title = support::Base64Encode(frame.ChatName);
    frame.Aps.SubTitle = support::Base64Encode(request.SenderUserName);
  }
}

KTError SendNotifyOnAddMessageWithMessage(const std::vector<std::string>& userIDs,
                                          const std::string& message,
                                          const SendParameterForAddMessage& frame) {
  // The browser variant loses the titles but keeps the frame's LocArgs, which the caller must have
  // encoded already.
  auto browser = frame;
  browser.Aps.Title.clear();
  browser.Aps.TitleLockKey.clear();
  browser.Aps.TitleLocArgs.clear();
  browser.Aps.SubTitle.clear();
  auto ios = frame;
  // Replaces the caller's arguments with the message text alone.
  ios.Aps.LocArgs = std::vector<std::string>{support::Base64Encode(message)};
  auto android = frame;
  // Android has the sender put before the text in a group. With the subtitle "QW5u" and the
  // message "Hi" the arguments are "QW5u" and "SGk="; in other chats they are the same as for iOS.
  if (frame.ChatType == "group") {
    android.Aps.LocArgs =
        std::vector<std::string>{frame.Aps.SubTitle, support::Base64Encode(message)};
  } else {
    android.Aps.LocArgs = ios.Aps.LocArgs;
  }

  // All three variants are encoded before anything is delivered, so a failure in one of them means
  // that no member gets a frame from this call.
  auto encodedBrowser = fanout::Payload(browser).Encode();
  if (encodedBrowser.err) {
    return KTError::Newf(
        "failed to parse send parameters for web browser: sendParameter:[{}] error:[{}]",
        support::PlusV(browser), encodedBrowser.err.Error());
  }
  auto encodedIOS = fanout::Payload(ios).Encode();
  if (encodedIOS.err) {
    return KTError::Newf(
        "failed to parse send parameters for iOS: appSendParameter:[{}] error:[{}]",
        support::PlusV(browser), encodedIOS.err.Error());
  }
  auto encodedAndroid = fanout::Payload(android).Encode();
  if (encodedAndroid.err) {
    return KTError::Newf(
        "failed to parse send parameters for Android: appSendParameter:[{}] error:[{}]",
        support::PlusV(browser), encodedAndroid.err.Error());
  }
  // The vanished sockets' lines are tagged with the action, although the
  // frame is a record.
  return fanout::Deliver(userIDs, fanout::Frames::PerDevice(
                                      std::move(encodedBrowser.value), std::move(encodedIOS.value),
                                      std::move(encodedAndroid.value), frame.Action));
}

KTError SendNotifyAddMessage(const push::Dispatcher& pushes, const ChatMemberTarget& targets,
                             const AddMessageReceiveParameter& request,
                             const db::Session& session) {
  if (logging::DebugEnabled()) {
    logging::Debugf("params:  {}, targets: {}", support::PlusV(request), support::PlusV(targets));
  }
  // Every frame below starts as a copy of base, so the fields common to all have to be filled in
  // before the first copy is taken.
  SendParameterForAddMessage base;
  base.Action = "notify_add_message";
  base.Result = "ok";
  base.ChatID = request.ChatID;
  base.ChatName = request.ChatName;
  base.ChatType = request.ChatType;
  base.DataType = request.DataType;
  base.NewNoticeType = request.NewNoticeType;
  if (request.DataType == "information") {
    // An information message counts for at least one: a 0 in the request is sent as 1, a 3 stays
    // 3. Other data types leave the field untouched.
    base.NumberOfNewRoomInformation =
        request.NumberOfNewRoomInformation == 0 ? 1 : request.NumberOfNewRoomInformation;
  }
  // An empty topic ID and noTopic both count as being outside a topic.
  base.ContainedInTopic = !request.TopicID.empty() && request.TopicID != noTopic;

  const auto mentioned = targets.GetMentionTargets();
  const auto answered = targets.GetCommentTargets();
  const bool isMention = !mentioned.UserID.empty();
  const bool isComment = !answered.UserID.empty();
  // Two sets of keys, one for wording with the text and one without. Each has a key for the
  // mentioned, the answered and the other members, and an empty key in either set changes who is
  // served and how.
  const auto keys = GetPushNotificationKeyForAddMessage(isMention, isComment, request);
  const auto plainKeys =
      GetNoMessagePushNotificationKeyForAddMessage(isMention, isComment, request);

  // A message of no known kind: the other members see that something came,
  // nobody is pushed.
  if (keys.Key.empty()) return fanout::Deliver(targets.GetOtherTargets().UserID, base);

  // The flag says whether the message text may be among the arguments; the frames without text use
  // the second list.
  const auto messageArgs = GetPushNotificationMessageArg(true, request);
  const auto plainArgs = GetPushNotificationMessageArg(false, request);
  auto messageFrame = base;
  messageFrame.Aps.LocKey = keys.Key;
  messageFrame.Aps.LocArgs = messageArgs;
  auto plainFrame = base;
  plainFrame.Aps.LocKey = plainKeys.Key;
  plainFrame.Aps.LocArgs = plainArgs;

  const auto full = fullContext(messageFrame, request);
  const auto brief = shortContext(base);
  const MessageContext m{pushes,    base,           request, messageArgs,
                         plainArgs, session.UserID, full,    brief};

  // The groups with their own key go first. Their delivery errors are only logged inside
  // notifyGroup, so a failure there does not keep the later members from being served.
  notifyGroup({keys.MentionKey, plainKeys.MentionKey, true, targets.PushMessageMentionTargets,
               targets.NoPushMessageMentionTargets, mentioned},
              m);
  notifyGroup({keys.CommentKey, plainKeys.CommentKey, false, targets.PushMessageCommentTargets,
               targets.NoPushMessageCommentTargets, answered},
              m);

  // With no separate wording, both lists of other members get one frame and the brief context,
  // without titles or per-device variants.
  if (plainKeys.Key.empty()) {
    messageFrame.Aps.EncodeLocArgs();
    auto others = targets.GetOtherTargets();
    pushes.Send(keys.Key, messageArgs, session.UserID, others, brief);
    return fanout::Deliver(others.UserID, messageFrame);
  }
  messageFrame.Aps.EncodeLocArgs();
  plainFrame.Aps.EncodeLocArgs();
  // Titles go on after the plain frame was made and before the per-device send, which reads them.
  detail::addParamsOnAppWithMessageNotify(messageFrame, request);
  pushes.Send(keys.Key, messageArgs, session.UserID, targets.PushMessageOtherTargets, full);
  // Only one error can be returned, and it is that of the last delivery; this one is logged so
  // that it does not vanish.
  logUnreturned(SendNotifyOnAddMessageWithMessage(targets.PushMessageOtherTargets.UserID,
                                                  request.Message, messageFrame),
                messageFrame);
  pushes.Send(plainKeys.Key, messageArgs, session.UserID, targets.NoPushMessageOtherTargets, brief);
  return fanout::Deliver(targets.NoPushMessageOtherTargets.UserID, plainFrame);
}

// Sends one notice for a message posted to several chats at once: the frame lists the rooms and
// contacts instead of naming one chat, and all targets get the same wording.
KTError SendNotifyAddMessageMultiPost(const push::Dispatcher& pushes, bool allowPushMessage,
                                      const NotifyTargets& targets,
                                      const MultiPostNotifyParameter& params,
                                      const db::Session& session) {
  if (logging::DebugEnabled()) {
    logging::Debugf("params:  {}, targets: {}", support::PlusV(params), support::PlusV(targets));
  }
  SendParameterForAddMessage frame;
  frame.Action = "notify_add_message_multi_post";
  frame.Result = "ok";
  frame.NewNoticeType = "system";
  frame.DataType = params.DataType;
  frame.RoomIDs = params.RoomIDs;
  frame.ContactIDs = params.ContactIDs;

  // The text needs both the permission and something to show. With permission but an empty
  // message, the key without text and the sender as sole argument are used, though the title is
  // still set and the per-device send still chosen.
  const bool withText = allowPushMessage && !params.Message.empty();
  const std::string key(withText ? push::MultiPostWithMessageKey : push::MultiPostKey);
  if (allowPushMessage) {
    frame.Aps.TitleLockKey = std::string(push::MultiPostWithMessageKey);
    frame.Aps.TitleLocArgs = {params.SenderUserName};
  }
  std::vector<std::string> args{params.SenderUserName};
  if (withText) args.push_back(params.Message);
  frame.Aps.LocKey = key;
  // The frame takes its copy before args is moved into the push below; encoding then changes only
  // the frame.
  frame.Aps.LocArgs = args;
  frame.Aps.EncodeLocArgs();
  frame.Aps.EncodeTitleLocArgs();

  SendParameterForPushNotification context;
  context.NewNoticeType = "system";
  context.SenderUserName = params.SenderUserName;
  context.Message = params.Message;
  pushes.Send(key, std::move(args), session.UserID, targets, std::move(context));

  // ChatType is not set on this frame, so Android gets the text alone, as iOS does.
  if (allowPushMessage)
    return SendNotifyOnAddMessageWithMessage(targets.UserID, params.Message, frame);
  return fanout::Deliver(targets.UserID, frame);
}

AddMessageReceiveParameter detail::buildNoSessionMessage(
    const NoSessionAddMassageParameter& request,
    const NoSessionAddMassageParameterChatData& entry) {
  // An entry's own value wins and an empty one counts as not given: an entry with "group" under a
  // request with "user" gives "group", an entry with "" gives "user".
  auto either = [](const std::string& own, const std::string& fallback) {
    return own.empty() ? fallback : own;
  };
  AddMessageReceiveParameter m;
  m.CGIAction = either(entry.Action, request.CGIAction);
  m.ChatName = either(entry.ChatName, request.ChatName);
  m.ChatType = either(entry.ChatType, request.ChatType);
  m.DataType = either(entry.DataType, request.DataType);
  m.NewNoticeType = either(entry.NewNoticeType, request.NewNoticeType);
  // These two come from the request alone; the fields from ChatID on come from the entry without a
  // fallback, apart from the title.
  m.IsForwarded = request.IsForwarded;
  m.NoPushNotificationUsers = request.NoPushNotificationUsers;
  m.ChatID = entry.ChatID;
  m.SenderUserName = entry.UserName;
  m.NumberOfNewRoomInformation = entry.NumberOfNewRoomInformation.Value;
  m.ContactUserName = entry.ContactUserName;
  // A reminder's title is the request's, whatever its entries say.
  m.Title = request.DataType == "alarm_reminder" ? request.Title : entry.Title;
  m.Application = entry.Application;
  m.MentionMemberIDs = entry.MentionMemberIDs;
  m.MentionToAll = entry.MentionToAll;
  m.Message = entry.Message;
  return m;
}

// Handles the entries in order, fetching the targets of each and notifying them. The two steps are
// passed in as functions, so the loop depends only on their results.
void detail::sendNotifyAddMessageNoSession(handling::HttpResponse& res,
                                           const NoSessionAddMassageParameter& request,
                                           const FetchTargetsFn& fetchTargets,
                                           const NotifyFn& notify) {
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(request));
  const auto& entries = request.ChatDataList;
  // Sends the reply at once instead of when the handler returns, so the entries after it are
  // worked on without keeping the client waiting.
  auto answer = [&res] {
    res.JSON(200, handling::CreateOKResponse());
    res.AnswerNow();
  };
  // Besides answering early, this keeps entries.size() - 1 below from wrapping round on an empty
  // list.
  if (entries.empty()) return answer();
  // The index after which the reply goes out: with five entries it is 4 for "on" and 0 for any
  // other value.
  const std::size_t answerAt = request.ResponseAfterComplete == "on" ? entries.size() - 1 : 0;
  int errors = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    auto message = buildNoSessionMessage(request, entry);
    auto [targets, err] = fetchTargets(entry.ChatID, "", entry.MentionMemberIDs.List(),
                                       entry.MentionToAll, entry.CommentTargetUserID,
                                       !message.Message.empty(), request.NoPushNotificationUsers);
    if (err) {
      // The remaining entries are not processed.
      logging::Error(
          noSessionPath,
          err.AddErrorTrace("failed to fetch the chat members to be notified: chatID:[{}]",
                            entry.ChatID),
          "");
      // The reply may have gone out after an earlier entry; a second one must not follow. The
      // client gets OK in this case too, and the failure shows only in the log.
      if (!res.Answered()) answer();
      return;
    }
    // Unlike a failed fetch, a failed notification is counted and the loop goes on. The session is
    // blank because there is no login here, so the sender's name comes from the entry.
    if (auto nerr = notify(targets, message, db::Session{})) {
      logging::Error(noSessionPath, nerr, "failed to send message add notification");
      ++errors;
    }
    // The summary covers the entries up to the reply. Of five entries with two failures, "on" logs
    // 2 of 5; otherwise a failure of the first logs 1 of 1, and later ones have only their own
    // lines.
    if (i == answerAt) {
      if (errors > 0) {
        logging::Error(noSessionPath,
                       KTError::Newf("send notify isn't completed success: "
                                     "number_of_errors:[{}]/total_number_of_processes:[{}] ",
                                     errors, i + 1),
                       "");
      }
      answer();
    }
  }
}

void SendNotifyAddMessageNoSession(const push::Dispatcher& pushes, handling::HttpResponse& res,
                                   const NoSessionAddMassageParameter& request) {
  // Capturing pushes by reference is enough, since the loop calls the function only before it
  // returns.
  detail::sendNotifyAddMessageNoSession(
      res, request, &fanout::FetchChatMemberTargets,
      [&pushes](const ChatMemberTarget& targets, const AddMessageReceiveParameter& message,
                const db::Session& session) {
        return SendNotifyAddMessage(pushes, targets, message, session);
      });
}

}  // namespace kestrova::chat
