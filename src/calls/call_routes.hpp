// The routes of calls: the HTTP routes by which the other servers pass call
// signalling on, and the WebSocket actions of the call clients. Every one
// works on a task (they read the database and post to other servers).
#pragma once

#include <vector>

#include "handling/action.hpp"
#include "handling/route.hpp"
#include "services/services.hpp"

namespace kestrova::calls {

inline constexpr handling::RouteName SendCallRoute{"/videoChat_send_call", "onReceiveCall"};
inline constexpr handling::RouteName IncomingScreenDisplayedRoute{
    "/videoChat_notify_incoming_screen_displayed", "onReceiveIncomingScreenDisplayed"};
inline constexpr handling::RouteName CallAnswerRoute{"/videoChat_notify_answer",
                                                     "onReceiveCallAnswer"};
inline constexpr handling::RouteName CallAnswerToSelfRoute{"/videoChat_notify_answer_myself",
                                                           "onReceiveCallAnswerToSelf"};
inline constexpr handling::RouteName CallAnswerToSelfWhenDisconnectedRoute{
    "/videoChat_notify_answer_myself_disconnect", "onReceiveCallAnswerToSelfWhenDisconnected"};
inline constexpr handling::RouteName HungUpRoute{"/videoChat_notify_hungup", "onReceiveHungUp"};
inline constexpr handling::RouteName UpdateCallStateRoute{"/videoChat_update_state",
                                                          "onReceiveUpdateCallState"};
inline constexpr handling::RouteName DeleteCallStateRoute{"/videoChat_delete_state",
                                                          "onReceiveDeleteCallState"};
inline constexpr handling::RouteName OfferRoute{"/webrtc_send_sdp", "onReceiveOffer"};
inline constexpr handling::RouteName AnswerRoute{"/webrtc_send_sdp_answer", "onReceiveAnswer"};
inline constexpr handling::RouteName CandidateRoute{"/webrtc_notify_candidate",
                                                    "onReceiveCandidate"};

// The call clients' actions; their handlers tag their log lines and late
// replies with these names.
inline constexpr std::string_view SendCallAction = "videoChat_send_call";
inline constexpr std::string_view CheckIncomingCallAction = "videoChat_check_incoming_call";
inline constexpr std::string_view IncomingScreenDisplayedAction =
    "videoChat_notify_incoming_screen_displayed";
inline constexpr std::string_view SendAnswerAction = "videoChat_send_answer";
inline constexpr std::string_view SendHungUpAction = "videoChat_send_hungup";
inline constexpr std::string_view SendOfferAction = "webrtc_send_sdp";
inline constexpr std::string_view SendSDPAnswerAction = "webrtc_send_sdp_answer";
inline constexpr std::string_view SendCandidateAction = "webrtc_send_candidate";

std::vector<handling::HttpRoute> HttpRoutes(const services::Services& services);
std::vector<handling::WsAction> WsActions(const services::Services& services);

}  // namespace kestrova::calls
