// The handlers of the HTTP API frame: the service routes and the receiving
// side of the cross-device self notifications.
#pragma once

#include "handling/http.hpp"

namespace kestrova::frontend {

using handling::HttpRequest;
using handling::HttpResponse;

void onReceiveStatusCheck(const HttpRequest& req, HttpResponse& res);
void onReceiveCommunicationCheck(const HttpRequest& req, HttpResponse& res);
void onReceiveStoreCheck(const HttpRequest& req, HttpResponse& res);
void onReceiveGetConnectState(const HttpRequest& req, HttpResponse& res);
void onReceiveModifyConnect(const HttpRequest& req, HttpResponse& res);

void onReceiveContactApprovalMyself(const HttpRequest& req, HttpResponse& res);
void onReceiveMemberApprovalMyself(const HttpRequest& req, HttpResponse& res);
void onReceiveMessageReadMyself(const HttpRequest& req, HttpResponse& res);
void onReceiveRoomInviteMyself(const HttpRequest& req, HttpResponse& res);

// The version this server reports to its peers.
inline constexpr const char* ServerVersion = "6.8.1.1";

}  // namespace kestrova::frontend
