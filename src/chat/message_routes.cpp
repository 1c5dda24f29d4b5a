#include "chat/message_routes.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "chat/add_message_notify.hpp"
#include "chat/chat_event_endpoints.hpp"
#include "chat/message_notifiers.hpp"
#include "chat/message_requests.hpp"
#include "db/queries.hpp"
#include "fanout/notification_targets.hpp"
#include "federation/forwarding.hpp"
#include "handling/endpoint.hpp"
#include "handling/sessions.hpp"
#include "logging/log.hpp"

namespace kestrova::chat {

using services::Services;

namespace {

constexpr handling::RouteName addMessage{"/request_add_message", "onReceiveAddMessageRequest"};
constexpr handling::RouteName multiPost{"/request_message_multi_post", "onReceiveMessageMultiPost"};
constexpr std::string_view addMessagePath = addMessage.path;
constexpr std::string_view multiPostPath = multiPost.path;
constexpr std::string_view noSessionPath = AddMessageNoSession.path;

// Passes the request on to the other servers, unless it is itself a copy
// that one of them forwarded: every server gets each message exactly once.
template <class T>
void forward(const Services& services, const handling::RouteName& route, const T& params) {
  if (federation::NeedRequestToOther(params)) {
    federation::AsyncRequestToOthers(services.tasks, route.ForwardPath(), params);
  }
}

// Everything the database has to say comes before anything is sent or
// forwarded, so that a work that finds it unreachable can be run again
// whole (handling::StartEventWork).
KTError addMessageWork(const Services& services, AddMessageReceiveParameter& params) {
  auto session = handling::FetchEventSession(addMessagePath, params.SessionID);
  if (!session) return session.retry;
  auto targets = handling::StepOf(
      fanout::FetchChatMemberTargets(params.ChatID, session->UserID, params.MentionMemberIDs.List(),
                                     params.MentionToAll, params.CommentTargetUserID,
                                     !params.Message.empty(), {}),
      [&](const KTError& err) {
        logging::Errorf(addMessagePath, err,
                        "failed to fetch the chat members to be notified: chatID:[{}]",
                        params.ChatID);
      });
  if (!targets) return targets.retry;
  forward(services, addMessage, params);
  if (auto nerr = SendNotifyAddMessage(services.pushes, *targets, params, *session)) {
    logging::Error(addMessagePath, nerr, "failed to send message add notification");
    return {};
  }
  // A message in a topic also changes the topic; a topic id of twelve
  // zeros is no topic for the frame above but still reaches the members.
  if (!params.TopicID.empty()) {
    if (auto terr = SendNotifyUpdateTopicMessage(targets->AllTargets.UserID, params, true)) {
      logging::Error(UpdateTopicMessageRoute.path, terr,
                     "failed to send notify update topic message notification");
    }
  }
  return {};
}

// The one chat of a post to several chats that a receiver is in: an
// ordinary new message in that chat.
KTError notifySingleChat(const Services& services, const MessageMultiPostReceiveParameter& params,
                         const fanout::NotifyTargetForMultiPost& entry, bool allowPushMessage,
                         const db::Session& session) {
  fanout::ChatMemberTarget target;
  const fanout::NotifyTargets& devices = entry;
  if (!params.Message.empty() && allowPushMessage) {
    target.PushMessageOtherTargets = devices;
  } else {
    target.NoPushMessageOtherTargets = devices;
  }
  AddMessageReceiveParameter message;
  message.SessionID = params.SessionID;
  message.DataType = params.DataType;
  message.SenderUserName = params.SenderUserName;
  message.Message = params.Message;
  message.CGIAction = "entry";
  if (!entry.AssignRoomIDs.empty()) {
    const auto& chatID = entry.AssignRoomIDs.front();
    message.ChatType = "group";
    message.NewNoticeType = "system";
    message.ChatID = chatID;
    auto [name, err] = db::FetchChatName(chatID);
    if (err) {
      logging::Errorf(multiPostPath, err, "failed to get chatName from chatID: targetChatID:[{}]",
                      chatID);
    } else {
      message.ChatName = std::move(name);
    }
  } else {
    message.ChatType = "user";
    message.NewNoticeType = "message";
    message.ChatID = entry.AssignContactIDs.front();
  }
  return SendNotifyAddMessage(services.pushes, target, message, session);
}

KTError multiPostWork(const Services& services, MessageMultiPostReceiveParameter& params) {
  auto session = handling::FetchEventSession(multiPostPath, params.SessionID);
  if (!session) return session.retry;
  std::vector<std::string> chatIDs = params.GroupChatIDs;
  chatIDs.insert(chatIDs.end(), params.ContactChatIDs.begin(), params.ContactChatIDs.end());
  auto [members, err] = db::FetchChatMembersToMultiPostNotify(chatIDs, session->UserID);
  // Nothing is sent before the member query, so that an unreachable
  // database can be waited for; a query that failed otherwise still lets
  // the other servers have the post.
  if (handling::WaitForDatabase(err)) return err;
  forward(services, multiPost, params);
  if (err) {
    logging::Errorf(multiPostPath, err,
                    "failed to fetch the chat members to be notified: targetChatIDs:[{}]",
                    support::PlusV(chatIDs));
    return {};
  }
  // One notification per receiver, whatever the number of its chats.
  for (const auto& entry : fanout::ConvertToNotificationTargetsForMultiPost(members)) {
    const bool allowPushMessage = !entry.AllowPushMessage || *entry.AllowPushMessage == "1";
    const std::size_t chats = entry.AssignRoomIDs.size() + entry.AssignContactIDs.size();
    KTError nerr;
    if (chats == 0) continue;
    if (chats == 1) {
      nerr = notifySingleChat(services, params, entry, allowPushMessage, *session);
    } else {
      nerr = SendNotifyAddMessageMultiPost(
          services.pushes, allowPushMessage, entry,
          MultiPostNotifyParameter{params.SessionID, params.CGIAction, entry.AssignRoomIDs,
                                   entry.AssignContactIDs, params.DataType, params.SenderUserName,
                                   params.Message},
          *session);
    }
    if (nerr)
      logging::Error(multiPostPath, nerr, "failed to send multi post message add notification");
  }
  return {};
}

// Checked against node.allowBatchHost and worked on the request's own task
// (it waits for the database). It answers in the middle of its loop over
// the chats (HttpResponse::AnswerNow) and goes on with the rest.
void answerAddMessageNoSession(const Services& services, const handling::HttpRequest& req,
                               handling::HttpResponse& res) {
  logging::Infof(AddMessageNoSession.name, "----- action type:  {} -----", noSessionPath);
  if (!handling::CheckBatchHost(req, res, noSessionPath)) return;
  NoSessionAddMassageParameter params;
  if (auto err = handling::BindRequestParameter(req, params)) {
    handling::AnswerBindingFailure(res, err, noSessionPath);
    return;
  }
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(params));
  if (auto err = params.DecodeChatData()) {
    // Nothing is sent or forwarded for a list that cannot be read.
    res.JSON(200, handling::CreateOKResponse());
    logging::Error(
        noSessionPath,
        KTError::Newf("json parse error: chatData:[{}] error:[{}]", params.ChatData, err.Error()),
        "");
    return;
  }
  if (params.ChatDataList.empty()) {
    res.JSON(200, handling::CreateOKResponse());
    res.AnswerNow();
  } else {
    SendNotifyAddMessageNoSession(services.pushes, res, params);
  }
  forward(services, AddMessageNoSession, params);
}

}  // namespace

std::vector<handling::HttpRoute> MessageRoutes(const Services& services) {
  using handling::AcceptEvent;
  using handling::AnswerThenProcess;
  using handling::Callers;
  constexpr auto Internal = handling::Face::Internal;
  // A missing cookie is logged as the cookie error's text alone.
  return {
      {"POST", addMessage,
       AnswerThenProcess(AcceptEvent(addMessage, "{}", &addMessageWork, services)),
       Callers::Application, Internal},
      {"POST", multiPost, AnswerThenProcess(AcceptEvent(multiPost, "{}", &multiPostWork, services)),
       Callers::Application, Internal},
      {"POST", AddMessageNoSession,
       handling::RunOnTask(services::Bind(services, &answerAddMessageNoSession)),
       Callers::BatchHosts, Internal},
  };
}

}  // namespace kestrova::chat
