#include "routes/http_routes.hpp"

#include "config/args.hpp"
#include "chat/chat_event_endpoints.hpp"
#include "config/config.hpp"
#include "frontend/service.hpp"
#include "handling/binding.hpp"
#include "logging/log.hpp"

namespace kestrova::routes {

using namespace frontend;
using namespace chat;
using handling::HttpRequest;
using handling::HttpResponse;

namespace {

constexpr bool Blocking = true;

}  // namespace

void SetUpRouter(realtime::Router& router) {
  router.Handle("POST", "/request_modify_connect", onReceiveModifyConnect);
  router.Handle("POST", "/change_state_contact", onReceiveChangeStateContact);
  router.Handle("POST", "/change_state_chat", onReceiveChangeStateChat);
  router.Handle("POST", "/request_accepted_chat", onReceiveAcceptedChat);
  router.Handle("POST", "/invite_chat", onReceiveInviteChat);
  router.Handle("POST", "/released_chat", onReceiveReleasedChat);
  router.Handle("POST", "/change_chat", onReceiveChangeChat);
  router.Handle("POST", "/change_message_state", onReceiveChangeMessageState);
  router.Handle("POST", "/read_message", onReceiveReadMessage);
  router.Handle("POST", "/read_message_no_session", onReceiveReadMessageNoSession, Blocking);
  router.Handle("POST", "/get_connect_state", onReceiveGetConnectState, Blocking);
  router.Handle("POST", "/modify_reaction", onReceiveModifyReaction);
  router.Handle("POST", "/notify_update_topic_message", onReceiveNotifyUpdateTopicMessage);
  router.Handle("POST", "/request_message_read_myself", onReceiveMessageReadMyself);
  router.Handle("POST", "/request_contact_approval_myself", onReceiveContactApprovalMyself);
  router.Handle("POST", "/request_member_approval_myself", onReceiveMemberApprovalMyself);
  router.Handle("POST", "/request_room_invite_myself", onReceiveRoomInviteMyself);
  router.Handle("POST", "/status_check", onReceiveStatusCheck, Blocking);
  router.Handle("GET", "/communication_check", onReceiveCommunicationCheck, Blocking);
  router.Handle("POST", "/communication_check", onReceiveCommunicationCheck, Blocking);
  bool devApis = !config::args::Read() && config::args::Get().UseDevAPIs;
  if (devApis) {
    router.Handle("GET", "/store_check", onReceiveStoreCheck);
    router.Handle("POST", "/store_check", onReceiveStoreCheck);
  }
  router.NoRoute(noRoute);
}

void noRoute(const HttpRequest& req, HttpResponse& res) {
  auto body = handling::ReadBodyForString(req);
  if (body.err) {
    logging::Infof("", "Unexpected route access. method: [{}] url: [{}] body: [(cannot be analyzed)]",
                   req.Method, req.Path);
  } else {
    logging::Infof("", "Unexpected route access. method: [{}] url: [{}] body: [{}]", req.Method, req.Path,
                   body.value);
  }
  res.Text(404, "404 NotFound");
}

}  // namespace kestrova::routes
