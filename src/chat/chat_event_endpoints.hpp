// The HTTP routes by which the main application reports chat events other
// than new messages, and by which federated servers pass their copies on.
// All but /read_message_no_session answer {"result":"ok"} as soon as the
// body is bound and do the work on a task of their own; the work checks
// the actor's login session, finds the users to tell, forwards the request
// to the other servers (unless it is itself a forwarded copy) and notifies.
// /read_message_no_session, sent by batch hosts without a login session,
// works on the request's own task and answers once the notifications are
// on their way.
#pragma once

#include <vector>

#include "handling/route.hpp"
#include "services/services.hpp"

namespace kestrova::chat {

// The routes whose notifiers tag their log lines with the route's path.
inline constexpr handling::RouteName ChangeStateChatRoute{"/change_state_chat",
                                                          "onReceiveChangeStateChat"};
inline constexpr handling::RouteName ChangeMessageStateRoute{"/change_message_state",
                                                             "onReceiveChangeMessageState"};
inline constexpr handling::RouteName ModifyReactionRoute{"/modify_reaction",
                                                         "onReceiveModifyReaction"};
inline constexpr handling::RouteName UpdateTopicMessageRoute{"/notify_update_topic_message",
                                                             "onReceiveNotifyUpdateTopicMessage"};

std::vector<handling::HttpRoute> ChatEventRoutes(const services::Services& services);

}  // namespace kestrova::chat
