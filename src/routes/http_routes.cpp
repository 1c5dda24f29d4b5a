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
#include "handling/endpoint.hpp"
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
constexpr bool Inline = false;
constexpr auto Internal = realtime::Face::Internal;
constexpr auto Public = realtime::Face::Public;

// The Application routes' check, before the handler reads anything: the
// same answer and log line as the session-less routes give.
handling::HttpHandler fromBatchHosts(std::string path, handling::HttpHandler handler) {
  return [path = std::move(path), handler = std::move(handler)](const HttpRequest& req, HttpResponse& res) {
    if (!config::EventRoutesOpenToAnyone() && !handling::CheckBatchHost(req, res, path)) return;
    handler(req, res);
  };
}

}  // namespace

std::vector<HttpRoute> HttpRoutes(bool devApis) {
  using C = Callers;
  std::vector<HttpRoute> table = {
      // The main application's events (and the peers' copies of them).
      {"POST", "/request_modify_connect", onReceiveModifyConnect, Inline, C::Application, Internal},
      {"POST", "/request_add_message", onReceiveAddMessageRequest, Inline, C::Application, Internal},
      {"POST", "/request_message_multi_post", onReceiveMessageMultiPost, Inline, C::Application, Internal},
      {"POST", ai::ChatGPTPath, ai::onReceiveChatGPT, Inline, C::BatchHosts, Internal},
      {"POST", "/change_state_contact", onReceiveChangeStateContact, Inline, C::Application, Internal},
      {"POST", "/change_state_chat", onReceiveChangeStateChat, Inline, C::Application, Internal},
      {"POST", "/request_accepted_chat", onReceiveAcceptedChat, Inline, C::Application, Internal},
      {"POST", "/invite_chat", onReceiveInviteChat, Inline, C::Application, Internal},
      {"POST", "/released_chat", onReceiveReleasedChat, Inline, C::Application, Internal},
      {"POST", "/change_chat", onReceiveChangeChat, Inline, C::Application, Internal},
      {"POST", "/change_message_state", onReceiveChangeMessageState, Inline, C::Application, Internal},
      {"POST", "/read_message", onReceiveReadMessage, Inline, C::Application, Internal},
      {"POST", "/request_add_message_no_session", onReceiveAddMessageRequestNoSession, Blocking, C::BatchHosts,
       Internal},
      {"POST", "/read_message_no_session", onReceiveReadMessageNoSession, Blocking, C::BatchHosts, Internal},
      // Presence as this server knows it, asked by the peers.
      {"POST", "/get_connect_state", onReceiveGetConnectState, Blocking, C::Application, Internal},
      {"POST", "/modify_reaction", onReceiveModifyReaction, Inline, C::Application, Internal},
      {"POST", "/notify_update_topic_message", onReceiveNotifyUpdateTopicMessage, Inline, C::Application, Internal},
      // Self notifications: the peers' copies of a device's report.
      {"POST", "/request_message_read_myself", onReceiveMessageReadMyself, Inline, C::Application, Internal},
      {"POST", "/request_contact_approval_myself", onReceiveContactApprovalMyself, Inline, C::Application, Internal},
      {"POST", "/request_member_approval_myself", onReceiveMemberApprovalMyself, Inline, C::Application, Internal},
      {"POST", "/request_room_invite_myself", onReceiveRoomInviteMyself, Inline, C::Application, Internal},
      // Calls between servers. The peers post the answers and the WebRTC
      // texts to the address the other party's WebSocket came in on, which
      // is the public one: those stay there.
      {"POST", "/videoChat_send_call", calls::onReceiveCall, Blocking, C::Application, Internal},
      {"POST", "/videoChat_notify_answer", calls::onReceiveCallAnswer, Blocking, C::Application, Public},
      {"POST", "/videoChat_notify_answer_myself", calls::onReceiveCallAnswerToSelf, Blocking, C::Application, Public},
      {"POST", "/videoChat_notify_answer_myself_disconnect", calls::onReceiveCallAnswerToSelfWhenDisconnected,
       Blocking, C::Application, Internal},
      {"POST", "/videoChat_notify_hungup", calls::onReceiveHungUp, Blocking, C::Application, Internal},
      {"POST", "/videoChat_notify_incoming_screen_displayed", calls::onReceiveIncomingScreenDisplayed, Blocking,
       C::Application, Internal},
      {"POST", "/videoChat_update_state", calls::onReceiveUpdateCallState, Blocking, C::Application, Internal},
      {"POST", "/videoChat_delete_state", calls::onReceiveDeleteCallState, Blocking, C::Application, Internal},
      {"POST", "/webrtc_send_sdp", calls::onReceiveOffer, Blocking, C::Application, Public},
      {"POST", "/webrtc_send_sdp_answer", calls::onReceiveAnswer, Blocking, C::Application, Public},
      {"POST", "/webrtc_notify_candidate", calls::onReceiveCandidate, Blocking, C::Application, Public},
      // Service checks.
      {"POST", "/status_check", onReceiveStatusCheck, Blocking, C::Browsers, Public},
      {"GET", "/communication_check", onReceiveCommunicationCheck, Blocking, C::Anyone, Internal},
      {"POST", "/communication_check", onReceiveCommunicationCheck, Blocking, C::Anyone, Internal},
  };
  if (devApis) {
    table.push_back({"GET", "/store_check", onReceiveStoreCheck, Inline, C::Anyone, Internal});
    table.push_back({"POST", "/store_check", onReceiveStoreCheck, Inline, C::Anyone, Internal});
  }
  // Operations: the scrape reads the registry and /proc on a task; the
  // health check never waits and answers on the I/O thread, so that a
  // load balancer hears from a server whose workers are all busy.
  table.push_back({"GET", operations::MetricsPath, operations::onReceiveMetrics, Blocking, C::Operations, Internal});
  table.push_back({"GET", operations::HealthPath, operations::onReceiveHealth, Inline, C::Operations, Internal});
  return table;
}

void SetUpRouter(realtime::Router& router) {
  bool devApis = !config::args::Read() && config::args::Get().UseDevAPIs;
  for (auto& route : HttpRoutes(devApis)) {
    auto handler = route.callers == Callers::Application ? fromBatchHosts(route.path, std::move(route.handler))
                                                         : std::move(route.handler);
    router.Handle(route.method, route.path, std::move(handler), route.blocking, route.face);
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
