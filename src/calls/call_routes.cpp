/*
 * Connects call signalling names to the functions that handle them, in two tables. A client's
 * WebSocket action enters through WsActions, and a server's POST through HttpRoutes. The two sides
 * of one step have separate handlers: the action "webrtc_send_sdp" runs sendOffer, while a POST to
 * "/webrtc_send_sdp" runs OnReceiveOffer.
 */
#include "calls/call_routes.hpp"

#include "calls/call_answer.hpp"
#include "calls/call_setup.hpp"
#include "calls/negotiation.hpp"

namespace kestrova::calls {

namespace {

// SendSDP serves both directions and takes the kind as its second argument. This wrapper fixes it
// to "offer", leaving the connection and payload parameters that a bound action handler such as
// Call also has.
handling::ActionResult sendOffer(const services::Services& s, const registry::SocketPtr& c,
                                 const support::json::object& p) {
  return SendSDP(s, "offer", c, p);
}

handling::ActionResult sendSDPAnswer(const services::Services& s, const registry::SocketPtr& c,
                                     const support::json::object& p) {
  return SendSDP(s, "answer", c, p);
}

}  // namespace

std::vector<handling::HttpRoute> HttpRoutes(const services::Services& services) {
  using handling::RunOnTask;
  constexpr auto App = handling::Callers::Application;
  constexpr auto Internal = handling::Face::Internal;
  // The peers post the answers and the WebRTC texts to the address the
  // other party's WebSocket came in on, which is the public one: those
  // stay there.
  constexpr auto Public = handling::Face::Public;
  // Handlers that take the services are bound to them first; the others are wrapped as they are.
  // CallAnswerToSelfWhenDisconnectedRoute is Internal, unlike the other two answer routes, so the
  // face must be chosen per route and not by name.
  return {
      {"POST", SendCallRoute, RunOnTask(services::Bind(services, &OnReceiveCall)), App, Internal},
      {"POST", CallAnswerRoute, RunOnTask(&OnReceiveCallAnswer), App, Public},
      {"POST", CallAnswerToSelfRoute, RunOnTask(&OnReceiveCallAnswerToSelf), App, Public},
      {"POST", CallAnswerToSelfWhenDisconnectedRoute,
       RunOnTask(&OnReceiveCallAnswerToSelfWhenDisconnected), App, Internal},
      {"POST", HungUpRoute, RunOnTask(services::Bind(services, &OnReceiveHungUp)), App, Internal},
      {"POST", IncomingScreenDisplayedRoute,
       RunOnTask(services::Bind(services, &OnReceiveIncomingScreenDisplayed)), App, Internal},
      {"POST", UpdateCallStateRoute, RunOnTask(&OnReceiveUpdateCallState), App, Internal},
      {"POST", DeleteCallStateRoute, RunOnTask(&OnReceiveDeleteCallState), App, Internal},
      {"POST", OfferRoute, RunOnTask(&OnReceiveOffer), App, Public},
      {"POST", AnswerRoute, RunOnTask(&OnReceiveAnswer), App, Public},
      {"POST", CandidateRoute, RunOnTask(&OnReceiveCandidate), App, Public},
  };
}

std::vector<handling::WsAction> WsActions(const services::Services& services) {
  // CheckIncomingCall takes only the connection and the payload, so it is listed without Bind.
  return {
      {SendCallAction, services::Bind(services, &Call)},
      {CheckIncomingCallAction, &CheckIncomingCall},
      {IncomingScreenDisplayedAction, services::Bind(services, &RequestIncomingScreenDisplayed)},
      {SendAnswerAction, services::Bind(services, &CallAnswer)},
      {SendHungUpAction, services::Bind(services, &HungUp)},
      {SendOfferAction, services::Bind(services, &sendOffer)},
      {SendSDPAnswerAction, services::Bind(services, &sendSDPAnswer)},
      {SendCandidateAction, services::Bind(services, &SendCandidate)},
  };
}

}  // namespace kestrova::calls
