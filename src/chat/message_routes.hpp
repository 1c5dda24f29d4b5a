// The three HTTP routes of new messages. The main application posts each
// message a user sends (one chat, or several at once) and the messages it
// posts itself without a user's session (system notices, reminders, bot
// output); federated servers pass their copies on by the same routes.
#pragma once

#include "handling/http.hpp"

namespace kestrova::chat {

// Answer {"result":"ok"} as soon as the body is bound; a task of their own
// checks the sender's session, finds the members, forwards the request to
// the other servers (unless it is itself a forwarded copy) and notifies.
void onReceiveAddMessageRequest(const handling::HttpRequest& req, handling::HttpResponse& res);
void onReceiveMessageMultiPost(const handling::HttpRequest& req, handling::HttpResponse& res);

// Sent by batch hosts without a session: checked against node.allowBatchHost
// and worked on the request's own task (it waits for the database). It
// answers in the middle of its loop over the chats (HttpResponse::AnswerNow)
// and goes on with the rest.
void onReceiveAddMessageRequestNoSession(const handling::HttpRequest& req, handling::HttpResponse& res);

}  // namespace kestrova::chat
