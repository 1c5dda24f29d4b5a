#include "calls/call_routes.hpp"

#include "calls/call_answer.hpp"
#include "calls/call_setup.hpp"
#include "calls/negotiation.hpp"

namespace kestrova::calls {

namespace {

handling::ActionResult sendOffer(const services::Services& s, const registry::SocketPtr& c,
                                 const support::json::object& p) {
  return sendSDP(s, "offer", c, p);
}

handling::ActionResult sendSDPAnswer(const services::Services& s, const registry::SocketPtr& c,
                                     const support::json::object& p) {
  return sendSDP(s, "answer", c, p);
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
  return {
      {"POST", SendCallRoute, RunOnTask(services::Bind(services, &onReceiveCall)), App, Internal},
      {"POST", CallAnswerRoute, RunOnTask(&onReceiveCallAnswer), App, Public},
      {"POST", CallAnswerToSelfRoute, RunOnTask(&onReceiveCallAnswerToSelf), App, Public},
      {"POST", CallAnswerToSelfWhenDisconnectedRoute,
       RunOnTask(&onReceiveCallAnswerToSelfWhenDisconnected), App, Internal},
      {"POST", HungUpRoute, RunOnTask(services::Bind(services, &onReceiveHungUp)), App, Internal},
      {"POST", IncomingScreenDisplayedRoute,
       RunOnTask(services::Bind(services, &onReceiveIncomingScreenDisplayed)), App, Internal},
      {"POST", UpdateCallStateRoute, RunOnTask(&onReceiveUpdateCallState), App, Internal},
      {"POST", DeleteCallStateRoute, RunOnTask(&onReceiveDeleteCallState), App, Internal},
      {"POST", OfferRoute, RunOnTask(&onReceiveOffer), App, Public},
      {"POST", AnswerRoute, RunOnTask(&onReceiveAnswer), App, Public},
      {"POST", CandidateRoute, RunOnTask(&onReceiveCandidate), App, Public},
  };
}

std::vector<handling::WsAction> WsActions(const services::Services& services) {
  return {
      {SendCallAction, services::Bind(services, &call)},
      {CheckIncomingCallAction, &checkIncomingCall},
      {IncomingScreenDisplayedAction, services::Bind(services, &requestIncomingScreenDisplayed)},
      {SendAnswerAction, services::Bind(services, &callAnswer)},
      {SendHungUpAction, services::Bind(services, &hungUp)},
      {SendOfferAction, services::Bind(services, &sendOffer)},
      {SendSDPAnswerAction, services::Bind(services, &sendSDPAnswer)},
      {SendCandidateAction, services::Bind(services, &sendCandidate)},
  };
}

}  // namespace kestrova::calls
