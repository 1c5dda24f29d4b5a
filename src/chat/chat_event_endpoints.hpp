// The HTTP routes by which the main application reports chat events other
// than new messages, and by which federated servers pass their copies on.
// All but /read_message_no_session answer {"result":"ok"} as soon as the
// body is bound and do the work on a task of their own; the work checks
// the actor's login session, finds the users to tell, forwards the request
// to the other servers (unless it is itself a forwarded copy) and notifies.
#pragma once

#include "handling/http.hpp"

namespace kestrova::chat {

using handling::HttpRequest;
using handling::HttpResponse;

void onReceiveChangeStateContact(const HttpRequest& req, HttpResponse& res);
void onReceiveChangeStateChat(const HttpRequest& req, HttpResponse& res);
void onReceiveAcceptedChat(const HttpRequest& req, HttpResponse& res);
void onReceiveInviteChat(const HttpRequest& req, HttpResponse& res);
void onReceiveReleasedChat(const HttpRequest& req, HttpResponse& res);
void onReceiveChangeChat(const HttpRequest& req, HttpResponse& res);
void onReceiveChangeMessageState(const HttpRequest& req, HttpResponse& res);
void onReceiveReadMessage(const HttpRequest& req, HttpResponse& res);
void onReceiveModifyReaction(const HttpRequest& req, HttpResponse& res);
void onReceiveNotifyUpdateTopicMessage(const HttpRequest& req, HttpResponse& res);

// Sent by batch hosts without a login session: checked against
// node.allowBatchHost, and worked on the request's own task (it waits for
// the database), answering once the notifications are on their way.
void onReceiveReadMessageNoSession(const HttpRequest& req, HttpResponse& res);

}  // namespace kestrova::chat
