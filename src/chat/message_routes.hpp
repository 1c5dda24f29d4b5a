// The three HTTP routes of new messages. The main application posts each
// message a user sends (one chat, or several at once) and the messages it
// posts itself without a user's session (system notices, reminders, bot
// output); federated servers pass their copies on by the same routes.
#pragma once

#include <vector>

#include "handling/route.hpp"
#include "services/services.hpp"

namespace kestrova::chat {

// The session-less route, whose notifier tags its log lines with its path.
inline constexpr handling::RouteName AddMessageNoSession{"/request_add_message_no_session",
                                                         "onReceiveAddMessageRequestNoSession"};

// /request_add_message and /request_message_multi_post answer
// {"result":"ok"} as soon as the body is bound; then a task checks the
// sender's session, finds the members, forwards the request to the other
// servers (unless it is itself a forwarded copy) and notifies.
// /request_add_message_no_session, sent by batch hosts without a session,
// runs on a task and answers after the first entry (or the last, with
// "response_after_complete"), then goes on with the rest.
std::vector<handling::HttpRoute> MessageRoutes(const services::Services& services);

}  // namespace kestrova::chat
