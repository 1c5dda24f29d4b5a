#include "chat/chat_event_endpoints.hpp"

#include <map>
#include <optional>
#include <utility>

#include "chat/chat_notifiers.hpp"
#include "chat/chat_requests.hpp"
#include "chat/message_notifiers.hpp"
#include "db/queries.hpp"
#include "fanout/notification_targets.hpp"
#include "federation/forwarding.hpp"
#include "handling/endpoint.hpp"
#include "handling/sessions.hpp"
#include "logging/log.hpp"

namespace kestrova::chat {

namespace {

using fanout::ChatMemberTarget;
using fanout::NotifyTargets;
using handling::HttpRequest;
using handling::HttpResponse;
using services::Services;

// A route's path and handler name; it is forwarded under its path without
// the slash.
using Route = handling::RouteName;

constexpr Route changeStateContact{"/change_state_contact", "onReceiveChangeStateContact"};
constexpr Route changeStateChat = ChangeStateChatRoute;
constexpr Route acceptedChat{"/request_accepted_chat", "onReceiveAcceptedChat"};
constexpr Route inviteChat{"/invite_chat", "onReceiveInviteChat"};
constexpr Route releasedChat{"/released_chat", "onReceiveReleasedChat"};
constexpr Route changeChat{"/change_chat", "onReceiveChangeChat"};
constexpr Route changeMessageState = ChangeMessageStateRoute;
constexpr Route readMessage{"/read_message", "onReceiveReadMessage"};
constexpr Route readMessageNoSession{"/read_message_no_session", "onReceiveReadMessageNoSession"};
constexpr Route modifyReaction = ModifyReactionRoute;
constexpr Route updateTopicMessage = UpdateTopicMessageRoute;

constexpr const char* chatMembersFailure =
    "failed to fetch the chat members to be notified: chatID:[{}]";

// The actor's login session; a failure is logged and ends the work, or
// is handed back for a retry when the database could not be reached.
handling::Step<db::Session> fetchSession(const Route& route, const std::string& sessionID) {
  return handling::FetchEventSession(route.path, sessionID);
}

// Passes the request on to the other servers, unless it is itself a copy
// that one of them forwarded: every server gets each event exactly once.
// marked decides; sent is what goes out.
template <class Marked, class Sent>
void forward(const Services& services, const Route& route, const Marked& marked, Sent sent) {
  if (federation::NeedRequestToOther(marked))
    federation::AsyncRequestToOthers(services.tasks, route.ForwardPath(), std::move(sent));
}

template <class T>
void forward(const Services& services, const Route& route, const T& params) {
  forward(services, route, params, params);
}

// The members of a chat except excludedUserID, none of them mentioned and
// no message text; a failure is logged and ends the work.
handling::Step<ChatMemberTarget> chatMembers(const Route& route, const std::string& chatID,
                                             const std::string& excludedUserID) {
  return handling::StepOf(ChatMembersExcept(chatID, excludedUserID), [&](const KTError& err) {
    logging::Errorf(route.path, err, chatMembersFailure, chatID);
  });
}

// The events addressed to named users: contact state, acceptance into a
// chat, invitation.
template <class T>
using NamedUsersNotifier = KTError (*)(const push::Dispatcher&, const NotifyTargets&, const T&,
                                       const db::Session&);

// Every work reads all it needs from the database before it sends or
// forwards anything, so that one that finds the database unreachable can
// hand the error back and be run again whole (handling::StartEventWork).
template <class T>
KTError notifyNamedUsers(const Services& services, const Route& route, const T& params,
                         const std::vector<std::string>& userIDs, NamedUsersNotifier<T> notify,
                         std::string_view failure) {
  auto session = fetchSession(route, params.SessionID);
  if (!session) return session.retry;
  auto targets =
      handling::StepOf(fanout::FetchNotifyTargets(userIDs, false, {}), [&](const KTError& err) {
        logging::Errorf(route.path, err, "failed to get information to be notified: userIDs:[{}]",
                        support::PlusV(userIDs));
      });
  if (!targets) return targets.retry;
  forward(services, route, params);
  if (auto notifyErr = notify(services.pushes, *targets, params, *session))
    logging::Error(route.path, notifyErr, failure);
  return {};
}

// The events told to a chat's members: the session's user is left out.
template <class T, class Notify>
KTError notifyChatMembers(const Services& services, const Route& route, const T& params,
                          Notify notify, std::string_view failure) {
  auto session = fetchSession(route, params.SessionID);
  if (!session) return session.retry;
  auto targets = chatMembers(route, params.ChatID, session->UserID);
  if (!targets) return targets.retry;
  forward(services, route, params);
  if (auto err = notify(*targets)) logging::Error(route.path, err, failure);
  return {};
}

// The route's info line for a request without the session cookie.
constexpr std::string_view noCookieLine = "failed to get \"chatSid\" from cookie: error:[{}]";

// The answer-then-process route whose work takes the bound record.
template <class T>
handling::RouteHandler acceptThenProcess(const Services& services, const Route& route,
                                         KTError (*work)(const Services&, T&)) {
  return handling::AnswerThenProcess(handling::AcceptEvent(route, noCookieLine, work, services));
}

// --- The work of each route, on its own task --------------------------------

KTError changeStateContactWork(const Services& services,
                               ChangeStateContactNotifyParameter& params) {
  return notifyNamedUsers(services, changeStateContact, params, params.UserIDList.List(),
                          &SendNotifyChangeStateContact,
                          "failed to send notification of change in contact status");
}

KTError acceptedChatWork(const Services& services, AcceptedChatNotifyParameter& params) {
  return notifyNamedUsers(services, acceptedChat, params, params.UserIDs.List(),
                          &SendNotifyAcceptedChat,
                          "failed to send notification of permission to join chat");
}

KTError inviteChatWork(const Services& services, InviteChatNotifyParameter& params) {
  return notifyNamedUsers(services, inviteChat, params, params.UserIDList.List(),
                          &SendNotifyInviteChat, "failed to send chat invitation notification");
}

KTError changeStateChatWork(const Services& services, ChangeStateChatNotifyParameter& params) {
  auto session = fetchSession(changeStateChat, params.SessionID);
  if (!session) return session.retry;
  // Each chat's managers, read before anything goes out; the notifier logs
  // a chat whose managers cannot be read and skips it.
  std::map<std::string, Result<NotifyTargets>> managers;
  for (const auto& chatID : params.ChatIDList.List()) {
    if (managers.contains(chatID)) continue;
    auto found = fanout::FetchChatManagerFromChat(chatID);
    if (handling::WaitForDatabase(found.err)) return found.err;
    managers.emplace(chatID, std::move(found));
  }
  forward(services, changeStateChat, params);
  SendNotifyChangeStateChat(services.pushes, params, *session,
                            [&](const std::string& chatID) { return managers.at(chatID); });
  return {};
}

KTError releasedChatWork(const Services& services, ReleasedChatParameter& params) {
  return notifyChatMembers(
      services, releasedChat, params,
      [&](const ChatMemberTarget& targets) {
        return SendNotifyReleasedChat(targets.GetOtherTargets().UserID, params.SessionID,
                                      params.ChatID, params.IsForwarded);
      },
      "failed to send chat room leaving notification");
}

KTError changeChatWork(const Services& services, ChangeChatParameter& params) {
  return notifyChatMembers(
      services, changeChat, params,
      [&](const ChatMemberTarget& targets) {
        return SendNotifyChangeChat(targets.GetOtherTargets().UserID, params.ChatID);
      },
      "failed to send room status change notification");
}

KTError readMessageWork(const Services& services, ReadMessageParameter& params) {
  return notifyChatMembers(
      services, readMessage, params,
      [&](const ChatMemberTarget& targets) {
        return SendNotifyReadMessage(params.SessionID, params.ChatID, params.MessageID,
                                     params.MaxMessageID, params.IsForwarded, targets);
      },
      "failed to send message read notification");
}

KTError modifyReactionWork(const Services& services, ModifyReactionNotifyParameter& params) {
  auto session = fetchSession(modifyReaction, params.SessionID);
  if (!session) return session.retry;
  // A reaction to somebody else's message may be shown to its author. When
  // the author's settings cannot be read the event stops there, members and
  // other servers included (logged by the notifier).
  const bool toAuthor = params.IsEntry && params.SenderUserID != params.ReactedUserID;
  Result<db::ReactionNotificationPrivSetting> setting;
  if (toAuthor) {
    setting = db::FetchReactionUserSetting(params.ChatID, params.ReactedUserID);
    if (handling::WaitForDatabase(setting.err)) return setting.err;
  }
  auto [targets, err] = ChatMembersExcept(params.ChatID, session->UserID);
  if (handling::WaitForDatabase(err)) return err;
  if (toAuthor && ShowReactionToAuthor(setting, params)) return {};
  if (err) {
    logging::Errorf(modifyReaction.path, err, chatMembersFailure, params.ChatID);
    return {};
  }
  forward(services, modifyReaction, params);
  if (auto serr = SendNotifyModifyReaction(targets.GetOtherTargets().UserID, params)) {
    logging::Error(modifyReaction.path, serr, "failed to send room modify reaction notification");
  }
  return {};
}

KTError updateTopicMessageWork(const Services& services, NotifyUpdateTopicMessage& params) {
  return notifyChatMembers(
      services, updateTopicMessage, params,
      [&](const ChatMemberTarget& targets) {
        return SendNotifyUpdateTopicMessage(targets.AllTargets.UserID, params, params.IsEntry);
      },
      "failed to send notify update topic message notification");
}

// "chat_data" as chat id -> message ids, in the order given; entries
// without a chat or a message id are left out.
Result<MessageDataMap> groupMessages(const std::string& chatData) {
  auto [parsed, err] = support::Parse(chatData);
  if (err) return {{}, err};
  std::vector<ChangeMessageInfo> entries;
  if (auto expected = support::FromJson(parsed, entries); !expected.empty()) {
    if (expected.starts_with("json: ")) return {{}, KTError::New(expected)};
    return {{},
            KTError::Newf("json: cannot unmarshal {} into Go value of type []ChangeMessageInfo",
                          support::KindName(parsed))};
  }
  MessageDataMap grouped;
  for (auto& entry : entries) {
    if (entry.ChatID.empty() || entry.ID.empty()) continue;
    grouped[entry.ChatID].push_back(std::move(entry.ID));
  }
  return {std::move(grouped), {}};
}

KTError changeMessageStateWork(const Services& services,
                               ChangeMessageStateNotifyParameter& params) {
  auto session = fetchSession(changeMessageState, params.SessionID);
  if (!session) return session.retry;
  auto [grouped, err] = groupMessages(params.ChatData);
  if (err) {
    logging::Errorf(
        changeMessageState.path,
        KTError::Newf("json parse error: chatData:[{}] error:[{}]", params.ChatData, err.Error()),
        "");
    return {};
  }
  params.MessageDataList = std::move(grouped);
  // Each chat's members, read before anything goes out; the notifier logs
  // a chat whose members cannot be read and skips it.
  std::map<std::string, Result<ChatMemberTarget>> members;
  for (const auto& [chatID, messageIDs] : params.MessageDataList) {
    if (chatID.empty() || messageIDs.empty()) continue;
    auto found = ChatMembersExcept(chatID, session->UserID);
    if (handling::WaitForDatabase(found.err)) return found.err;
    members.emplace(chatID, std::move(found));
  }
  forward(services, changeMessageState, params,
          SendParamForNetworkSeparation{params.SessionID, params.ChatData, params.MessageType});
  SendNotifyChangeMessageState(params.SessionID, params.MessageDataList, params.ChatData,
                               params.MessageType, params.IsForwarded, *session,
                               [&](const std::string& chatID) { return members.at(chatID); });
  return {};
}

// Sent by batch hosts without a login session: checked against
// node.allowBatchHost, and worked on the request's own task (it waits for
// the database), answering once the notifications are on their way.
void answerReadMessageNoSession(const Services& services, const HttpRequest& req,
                                HttpResponse& res) {
  const Route& route = readMessageNoSession;
  logging::Infof(route.name, "----- action type:  {} -----", route.path);
  if (!handling::CheckBatchHost(req, res, route.path)) return;
  ReadMessageParameter params;
  if (auto err = handling::BindRequestParameter(req, params)) {
    handling::AnswerBindingFailure(res, err, route.path);
    return;
  }
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(params));
  // No session: every member hears of it, the reader's own sockets too.
  auto [targets, terr] = ChatMembersExcept(params.ChatID, "");
  if (terr) {
    logging::Errorf(route.path, terr, chatMembersFailure, params.ChatID);
    res.JSON(200, handling::CreateOKResponse());
    return;
  }
  forward(services, route, params);
  auto err = SendNotifyReadMessage(params.SessionID, params.ChatID, params.MessageID,
                                   params.MaxMessageID, params.IsForwarded, targets);
  res.JSON(200, handling::CreateOKResponseWithLog(err, std::nullopt, route.path,
                                                  "failed to send message read notification"));
}

}  // namespace

std::vector<handling::HttpRoute> ChatEventRoutes(const Services& services) {
  using handling::AcceptEvent;
  using handling::AnswerThenProcess;
  constexpr auto App = handling::Callers::Application;
  constexpr auto Internal = handling::Face::Internal;
  return {
      {"POST", changeStateContact,
       acceptThenProcess(services, changeStateContact, &changeStateContactWork), App, Internal},
      {"POST", changeStateChat, acceptThenProcess(services, changeStateChat, &changeStateChatWork),
       App, Internal},
      // This route's line holds the cookie error alone.
      {"POST", acceptedChat,
       AnswerThenProcess(AcceptEvent(acceptedChat, "{}", &acceptedChatWork, services)), App,
       Internal},
      {"POST", inviteChat, acceptThenProcess(services, inviteChat, &inviteChatWork), App, Internal},
      {"POST", releasedChat, acceptThenProcess(services, releasedChat, &releasedChatWork), App,
       Internal},
      {"POST", changeChat, acceptThenProcess(services, changeChat, &changeChatWork), App, Internal},
      {"POST", changeMessageState,
       acceptThenProcess(services, changeMessageState, &changeMessageStateWork), App, Internal},
      {"POST", readMessage, acceptThenProcess(services, readMessage, &readMessageWork), App,
       Internal},
      {"POST", readMessageNoSession,
       handling::RunOnTask(services::Bind(services, &answerReadMessageNoSession)),
       handling::Callers::BatchHosts, Internal},
      {"POST", modifyReaction,
       AnswerThenProcess(
           AcceptEvent(modifyReaction, noCookieLine, &modifyReactionWork, services, "params: {}")),
       App, Internal},
      {"POST", updateTopicMessage,
       AnswerThenProcess(AcceptEvent(updateTopicMessage, noCookieLine, &updateTopicMessageWork,
                                     services, "params: {}")),
       App, Internal},
  };
}

}  // namespace kestrova::chat
