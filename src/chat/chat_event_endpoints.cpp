#include "chat/chat_event_endpoints.hpp"

#include "chat/chat_notifiers.hpp"
#include "chat/chat_requests.hpp"
#include "chat/message_notifiers.hpp"
#include "fanout/notification_targets.hpp"
#include "federation/forwarding.hpp"
#include "handling/endpoint.hpp"
#include "handling/sessions.hpp"
#include "logging/log.hpp"

#include <optional>
#include <utility>

namespace kestrova::chat {

namespace {

using fanout::ChatMemberTarget;
using fanout::NotifyTargets;

// A route's path, and the name it is forwarded under (the path without its
// slash).
struct Route {
  std::string_view path;
  std::string forwardPath() const { return std::string(path.substr(1)); }
};

constexpr Route changeStateContact{"/change_state_contact"};
constexpr Route changeStateChat{"/change_state_chat"};
constexpr Route acceptedChat{"/request_accepted_chat"};
constexpr Route inviteChat{"/invite_chat"};
constexpr Route releasedChat{"/released_chat"};
constexpr Route changeChat{"/change_chat"};
constexpr Route changeMessageState{"/change_message_state"};
constexpr Route readMessage{"/read_message"};
constexpr Route readMessageNoSession{"/read_message_no_session"};
constexpr Route modifyReaction{"/modify_reaction"};
constexpr Route updateTopicMessage{"/notify_update_topic_message"};

constexpr const char* chatMembersFailure = "failed to fetch the chat members to be notified: chatID:[{}]";

// The actor's login session; a failure is logged and ends the work.
std::optional<db::Session> fetchSession(const Route& route, const std::string& sessionID) {
  auto [session, err] = handling::FetchSession(sessionID);
  if (err) {
    logging::Errorf(route.path, err, "failed to fetch session information: sessionID:[{}]", sessionID);
    return std::nullopt;
  }
  return std::move(session);
}

// Passes the request on to the other servers, unless it is itself a copy
// that one of them forwarded: every server gets each event exactly once.
// marked decides; sent is what goes out.
template <class Marked, class Sent>
void forward(const Route& route, const Marked& marked, Sent sent) {
  if (federation::NeedRequestToOther(marked)) federation::AsyncRequestToOthers(route.forwardPath(), std::move(sent));
}

template <class T>
void forward(const Route& route, const T& params) {
  forward(route, params, params);
}

// The members of a chat except excludedUserID, none of them mentioned and
// no message text; a failure is logged and ends the work.
std::optional<ChatMemberTarget> chatMembers(const Route& route, const std::string& chatID,
                                            const std::string& excludedUserID) {
  auto [targets, err] = fanout::FetchChatMemberTargets(chatID, excludedUserID, {}, false, "", false, {});
  if (err) {
    logging::Errorf(route.path, err, chatMembersFailure, chatID);
    return std::nullopt;
  }
  return std::move(targets);
}

// The events addressed to named users: contact state, acceptance into a
// chat, invitation.
template <class T>
using NamedUsersNotifier = KTError (*)(const NotifyTargets&, const T&, const db::Session&);

template <class T>
void notifyNamedUsers(const Route& route, const T& params, const std::vector<std::string>& userIDs,
                      NamedUsersNotifier<T> notify, std::string_view failure) {
  auto session = fetchSession(route, params.SessionID);
  if (!session) return;
  auto [targets, err] = fanout::FetchNotifyTargets(userIDs, false, {});
  if (err) {
    logging::Errorf(route.path, err, "failed to get information to be notified: userIDs:[{}]",
                    support::PlusV(userIDs));
    return;
  }
  forward(route, params);
  if (auto notifyErr = notify(targets, params, *session)) logging::Error(route.path, notifyErr, failure);
}

// The events told to a chat's members: the session's user is left out.
template <class T, class Notify>
void notifyChatMembers(const Route& route, const T& params, Notify notify, std::string_view failure) {
  auto session = fetchSession(route, params.SessionID);
  if (!session) return;
  auto targets = chatMembers(route, params.ChatID, session->UserID);
  if (!targets) return;
  forward(route, params);
  if (auto err = notify(*targets)) logging::Error(route.path, err, failure);
}

// The route's info line for a request without the session cookie.
constexpr std::string_view noCookieLine = "failed to get \"chatSid\" from cookie: error:[{}]";

template <class T>
void answerThenProcess(const HttpRequest& req, HttpResponse& res, std::string_view handlerName, const Route& route,
                       void (*work)(T)) {
  handling::AnswerThenProcess<T>(req, res, handlerName, route.path, noCookieLine, work);
}

// --- The work of each route, on its own task --------------------------------

void changeStateContactWork(ChangeStateContactNotifyParameter params) {
  notifyNamedUsers(changeStateContact, params, params.UserIDList.List(), &SendNotifyChangeStateContact,
                   "failed to send notification of change in contact status");
}

void acceptedChatWork(AcceptedChatNotifyParameter params) {
  notifyNamedUsers(acceptedChat, params, params.UserIDs.List(), &SendNotifyAcceptedChat,
                   "failed to send notification of permission to join chat");
}

void inviteChatWork(InviteChatNotifyParameter params) {
  notifyNamedUsers(inviteChat, params, params.UserIDList.List(), &SendNotifyInviteChat,
                   "failed to send chat invitation notification");
}

void changeStateChatWork(ChangeStateChatNotifyParameter params) {
  auto session = fetchSession(changeStateChat, params.SessionID);
  if (!session) return;
  forward(changeStateChat, params);
  SendNotifyChangeStateChat(params, *session);
}

void releasedChatWork(ReleasedChatParameter params) {
  notifyChatMembers(
      releasedChat, params,
      [&](const ChatMemberTarget& targets) {
        return SendNotifyReleasedChat(targets.GetOtherTargets().UserID, params.SessionID, params.ChatID,
                                      params.IsForwarded);
      },
      "failed to send chat room leaving notification");
}

void changeChatWork(ChangeChatParameter params) {
  notifyChatMembers(
      changeChat, params,
      [&](const ChatMemberTarget& targets) { return SendNotifyChangeChat(targets.GetOtherTargets().UserID, params.ChatID); },
      "failed to send room status change notification");
}

void readMessageWork(ReadMessageParameter params) {
  notifyChatMembers(
      readMessage, params,
      [&](const ChatMemberTarget& targets) {
        return SendNotifyReadMessage(params.SessionID, params.ChatID, params.MessageID, params.MaxMessageID,
                                     params.IsForwarded, targets);
      },
      "failed to send message read notification");
}

void modifyReactionWork(ModifyReactionNotifyParameter params) {
  auto session = fetchSession(modifyReaction, params.SessionID);
  if (!session) return;
  // A reaction to somebody else's message may be shown to its author. When
  // the author's settings cannot be read the event stops here, members and
  // other servers included (logged by the notifier).
  if (params.IsEntry && params.SenderUserID != params.ReactedUserID) {
    if (NotifyReactionToDisplay(params)) return;
  }
  auto targets = chatMembers(modifyReaction, params.ChatID, session->UserID);
  if (!targets) return;
  forward(modifyReaction, params);
  if (auto err = SendNotifyModifyReaction(targets->GetOtherTargets().UserID, params)) {
    logging::Error(modifyReaction.path, err, "failed to send room modify reaction notification");
  }
}

void updateTopicMessageWork(NotifyUpdateTopicMessage params) {
  notifyChatMembers(
      updateTopicMessage, params,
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

void changeMessageStateWork(ChangeMessageStateNotifyParameter params) {
  auto session = fetchSession(changeMessageState, params.SessionID);
  if (!session) return;
  auto [grouped, err] = groupMessages(params.ChatData);
  if (err) {
    logging::Errorf(changeMessageState.path,
                    KTError::Newf("json parse error: chatData:[{}] error:[{}]", params.ChatData, err.Error()), "");
    return;
  }
  params.MessageDataList = std::move(grouped);
  forward(changeMessageState, params,
          SendParamForNetworkSeparation{params.SessionID, params.ChatData, params.MessageType});
  SendNotifyChangeMessageState(params.SessionID, params.MessageDataList, params.ChatData, params.MessageType,
                               params.IsForwarded, *session);
}

}  // namespace

void onReceiveChangeStateContact(const HttpRequest& req, HttpResponse& res) {
  answerThenProcess(req, res, "onReceiveChangeStateContact", changeStateContact, &changeStateContactWork);
}

void onReceiveChangeStateChat(const HttpRequest& req, HttpResponse& res) {
  answerThenProcess(req, res, "onReceiveChangeStateChat", changeStateChat, &changeStateChatWork);
}

void onReceiveAcceptedChat(const HttpRequest& req, HttpResponse& res) {
  // This route's line holds the cookie error alone.
  handling::AnswerThenProcess<AcceptedChatNotifyParameter>(req, res, "onReceiveAcceptedChat", acceptedChat.path, "{}",
                                                           &acceptedChatWork);
}

void onReceiveInviteChat(const HttpRequest& req, HttpResponse& res) {
  answerThenProcess(req, res, "onReceiveInviteChat", inviteChat, &inviteChatWork);
}

void onReceiveReleasedChat(const HttpRequest& req, HttpResponse& res) {
  answerThenProcess(req, res, "onReceiveReleasedChat", releasedChat, &releasedChatWork);
}

void onReceiveChangeChat(const HttpRequest& req, HttpResponse& res) {
  answerThenProcess(req, res, "onReceiveChangeChat", changeChat, &changeChatWork);
}

void onReceiveChangeMessageState(const HttpRequest& req, HttpResponse& res) {
  answerThenProcess(req, res, "onReceiveChangeMessageState", changeMessageState, &changeMessageStateWork);
}

void onReceiveReadMessage(const HttpRequest& req, HttpResponse& res) {
  answerThenProcess(req, res, "onReceiveReadMessage", readMessage, &readMessageWork);
}

void onReceiveModifyReaction(const HttpRequest& req, HttpResponse& res) {
  handling::AnswerThenProcess<ModifyReactionNotifyParameter>(req, res, "onReceiveModifyReaction",
                                                             modifyReaction.path, noCookieLine,
                                                             &modifyReactionWork, "params: {}");
}

void onReceiveNotifyUpdateTopicMessage(const HttpRequest& req, HttpResponse& res) {
  handling::AnswerThenProcess<NotifyUpdateTopicMessage>(req, res, "onReceiveNotifyUpdateTopicMessage",
                                                        updateTopicMessage.path, noCookieLine,
                                                        &updateTopicMessageWork, "params: {}");
}

void onReceiveReadMessageNoSession(const HttpRequest& req, HttpResponse& res) {
  const Route& route = readMessageNoSession;
  logging::Infof("onReceiveReadMessageNoSession", "----- action type:  {} -----", route.path);
  if (!handling::CheckBatchHost(req, res, route.path)) return;
  ReadMessageParameter params;
  if (auto err = handling::BindRequestParameter(req, params)) {
    res.JSON(handling::BindingStatus(err), handling::CreateNGResponseWithLog(err, std::nullopt, route.path, ""));
    return;
  }
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(params));
  // No session: every member hears of it, the reader's own sockets too.
  auto targets = chatMembers(route, params.ChatID, "");
  if (!targets) {
    res.JSON(200, handling::CreateOKResponse());
    return;
  }
  forward(route, params);
  auto err = SendNotifyReadMessage(params.SessionID, params.ChatID, params.MessageID, params.MaxMessageID,
                                   params.IsForwarded, *targets);
  res.JSON(200, handling::CreateOKResponseWithLog(err, std::nullopt, route.path, "failed to send message read notification"));
}

}  // namespace kestrova::chat
