#include "routes/http_routes.hpp"

#include "ai/chatgpt_endpoint.hpp"
#include "calls/call_answer.hpp"
#include "calls/call_setup.hpp"
#include "calls/negotiation.hpp"
#include "chat/chat_event_endpoints.hpp"
#include "chat/message_routes.hpp"
#include "config/args.hpp"
#include "config/config.hpp"
#include "frontend/service.hpp"
#include "handling/binding.hpp"
#include "logging/log.hpp"
#include "operations/health.hpp"
#include "operations/metrics_endpoint.hpp"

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
  router.Handle("POST", "/request_add_message", onReceiveAddMessageRequest);
  router.Handle("POST", "/request_message_multi_post", onReceiveMessageMultiPost);
  router.Handle("POST", ai::ChatGPTPath, ai::onReceiveChatGPT);
  router.Handle("POST", "/change_state_contact", onReceiveChangeStateContact);
  router.Handle("POST", "/change_state_chat", onReceiveChangeStateChat);
  router.Handle("POST", "/request_accepted_chat", onReceiveAcceptedChat);
  router.Handle("POST", "/invite_chat", onReceiveInviteChat);
  router.Handle("POST", "/released_chat", onReceiveReleasedChat);
  router.Handle("POST", "/change_chat", onReceiveChangeChat);
  router.Handle("POST", "/change_message_state", onReceiveChangeMessageState);
  router.Handle("POST", "/read_message", onReceiveReadMessage);
  router.Handle("POST", "/request_add_message_no_session", onReceiveAddMessageRequestNoSession, Blocking);
  router.Handle("POST", "/read_message_no_session", onReceiveReadMessageNoSession, Blocking);
  router.Handle("POST", "/get_connect_state", onReceiveGetConnectState, Blocking);
  router.Handle("POST", "/modify_reaction", onReceiveModifyReaction);
  router.Handle("POST", "/notify_update_topic_message", onReceiveNotifyUpdateTopicMessage);
  router.Handle("POST", "/request_message_read_myself", onReceiveMessageReadMyself);
  router.Handle("POST", "/request_contact_approval_myself", onReceiveContactApprovalMyself);
  router.Handle("POST", "/request_member_approval_myself", onReceiveMemberApprovalMyself);
  router.Handle("POST", "/request_room_invite_myself", onReceiveRoomInviteMyself);
  router.Handle("POST", "/videoChat_send_call", calls::onReceiveCall, Blocking);
  router.Handle("POST", "/videoChat_notify_answer", calls::onReceiveCallAnswer, Blocking);
  router.Handle("POST", "/videoChat_notify_answer_myself", calls::onReceiveCallAnswerToSelf, Blocking);
  router.Handle("POST", "/videoChat_notify_answer_myself_disconnect", calls::onReceiveCallAnswerToSelfWhenDisconnected,
                Blocking);
  router.Handle("POST", "/videoChat_notify_hungup", calls::onReceiveHungUp, Blocking);
  router.Handle("POST", "/videoChat_notify_incoming_screen_displayed", calls::onReceiveIncomingScreenDisplayed,
                Blocking);
  router.Handle("POST", "/videoChat_update_state", calls::onReceiveUpdateCallState, Blocking);
  router.Handle("POST", "/videoChat_delete_state", calls::onReceiveDeleteCallState, Blocking);
  router.Handle("POST", "/webrtc_send_sdp", calls::onReceiveOffer, Blocking);
  router.Handle("POST", "/webrtc_send_sdp_answer", calls::onReceiveAnswer, Blocking);
  router.Handle("POST", "/webrtc_notify_candidate", calls::onReceiveCandidate, Blocking);
  router.Handle("POST", "/status_check", onReceiveStatusCheck, Blocking);
  router.Handle("GET", "/communication_check", onReceiveCommunicationCheck, Blocking);
  router.Handle("POST", "/communication_check", onReceiveCommunicationCheck, Blocking);
  bool devApis = !config::args::Read() && config::args::Get().UseDevAPIs;
  if (devApis) {
    router.Handle("GET", "/store_check", onReceiveStoreCheck);
    router.Handle("POST", "/store_check", onReceiveStoreCheck);
  }
  // Operations: the scrape reads the registry and /proc on a task; the
  // health check never waits and answers on the I/O thread, so that a
  // load balancer hears from a server whose workers are all busy.
  router.Handle("GET", operations::MetricsPath, operations::onReceiveMetrics, Blocking);
  router.Handle("GET", operations::HealthPath, operations::onReceiveHealth);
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
