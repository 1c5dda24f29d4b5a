#include "calls/call_routes.hpp"

#include "calls/call_answer.hpp"
#include "calls/call_setup.hpp"
#include "calls/negotiation.hpp"

namespace kestrova::calls {

namespace {

handling::ActionResult sendOffer(const registry::SocketPtr& c, const support::json::object& p) {
  return sendSDP("offer", c, p);
}

handling::ActionResult sendSDPAnswer(const registry::SocketPtr& c, const support::json::object& p) {
  return sendSDP("answer", c, p);
}

}  // namespace

std::vector<handling::HttpRoute> HttpRoutes() {
  using handling::RunOnTask;
  constexpr auto App = handling::Callers::Application;
  constexpr auto Internal = handling::Face::Internal;
  // The peers post the answers and the WebRTC texts to the address the
  // other party's WebSocket came in on, which is the public one: those
  // stay there.
  constexpr auto Public = handling::Face::Public;
  return {
      {"POST", SendCallRoute, RunOnTask(&onReceiveCall), App, Internal},
      {"POST", CallAnswerRoute, RunOnTask(&onReceiveCallAnswer), App, Public},
      {"POST", CallAnswerToSelfRoute, RunOnTask(&onReceiveCallAnswerToSelf), App, Public},
      {"POST", CallAnswerToSelfWhenDisconnectedRoute,
       RunOnTask(&onReceiveCallAnswerToSelfWhenDisconnected), App, Internal},
      {"POST", HungUpRoute, RunOnTask(&onReceiveHungUp), App, Internal},
      {"POST", IncomingScreenDisplayedRoute, RunOnTask(&onReceiveIncomingScreenDisplayed), App,
       Internal},
      {"POST", UpdateCallStateRoute, RunOnTask(&onReceiveUpdateCallState), App, Internal},
      {"POST", DeleteCallStateRoute, RunOnTask(&onReceiveDeleteCallState), App, Internal},
      {"POST", OfferRoute, RunOnTask(&onReceiveOffer), App, Public},
      {"POST", AnswerRoute, RunOnTask(&onReceiveAnswer), App, Public},
      {"POST", CandidateRoute, RunOnTask(&onReceiveCandidate), App, Public},
  };
}

std::vector<handling::WsAction> WsActions() {
  return {
      {SendCallAction, &call},
      {CheckIncomingCallAction, &checkIncomingCall},
      {IncomingScreenDisplayedAction, &requestIncomingScreenDisplayed},
      {SendAnswerAction, &callAnswer},
      {SendHungUpAction, &hungUp},
      {SendOfferAction, &sendOffer},
      {SendSDPAnswerAction, &sendSDPAnswer},
      {SendCandidateAction, &sendCandidate},
  };
}

}  // namespace kestrova::calls
