// The WebRTC negotiation relay: SDP offers and answers and ICE candidates
// passed on, unread, to the call socket of the other party, here or on the
// server where that party is connected.
#pragma once

#include <string>
#include <variant>

#include "calls/call_parameters.hpp"
#include "handling/action.hpp"
#include "handling/http.hpp"
#include "registry/registry.hpp"
#include "registry/socket.hpp"
#include "services/services.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"

namespace kestrova::calls {

namespace json = support::json;
using handling::ActionResult;
using handling::HttpRequest;
using handling::HttpResponse;
using registry::SocketPtr;

using NegotiationParameter = std::variant<SDPParameter, CandidateParameter>;

// The session, the peer and the SDP of an offer ("call_user_id") or an
// answer ("answer_user_id"); another action type reads no peer.
Result<SDPParameter> GetSDPParameter(const std::string& actionType, const json::object& message);

// Writes {"action": action, "from_user_id", "sdp" or "candidate"} to the
// call socket of param's peer, when that peer is in a call with
// fromUserID. The first form takes the read view itself.
ActionResult NotifyNegotiationInformation(const std::string& action, const std::string& fromUserID,
                                          const NegotiationParameter& param);
ActionResult NotifyNegotiationInformation(const registry::ReadView& view, const std::string& action,
                                          const std::string& fromUserID,
                                          const NegotiationParameter& param);

// WebSocket actions; actionType is "offer" or "answer".
ActionResult SendSDP(const services::Services& services, const std::string& actionType,
                     const SocketPtr& connection, const json::object& message);
ActionResult SendCandidate(const services::Services& services, const SocketPtr& connection,
                           const json::object& message);

// HTTP routes, posted by the other servers.
void OnReceiveOffer(const HttpRequest& req, HttpResponse& res);
void OnReceiveAnswer(const HttpRequest& req, HttpResponse& res);
void OnReceiveCandidate(const HttpRequest& req, HttpResponse& res);

}  // namespace kestrova::calls
