/*
 * Relays call negotiation messages between the two parties of a call, over two entrances that meet
 * in NotifyNegotiationInformation. A WebSocket message has its fields read, its session fetched
 * and its peer located, and is then written to the peer's call socket here or posted to the peer's
 * server. An HTTP request binds the same kind of fields, fetches the session again and goes
 * straight to the local write, so it is never posted onwards. The registry is the shared state,
 * and the session and locality look-ups are made with no view of it held.
 */
#include "calls/negotiation.hpp"

#include "calls/call_delivery.hpp"
#include "calls/call_routes.hpp"
#include "calls/replies.hpp"
#include "config/config.hpp"
#include "federation/forwarding.hpp"
#include "federation/server_identity.hpp"
#include "handling/mapper.hpp"
#include "handling/reply.hpp"
#include "handling/reply_later.hpp"
#include "handling/sessions.hpp"
#include "logging/log.hpp"

namespace kestrova::calls {

using namespace handling;

namespace {

// The result refers into param and must not outlive it. The lambda's explicit return type matters:
// with a deduced one it would return a copy, and the reference handed back would dangle.
const std::string& peerOf(const NegotiationParameter& param) {
  return std::visit([](const auto& p) -> const std::string& { return p.PeerUserID; }, param);
}

std::string plusV(const NegotiationParameter& param) {
  return std::visit([](const auto& p) { return support::PlusV(p); }, param);
}

// Where the peer's call socket is: its origin URL and whether that names
// this server. The URL is read under a view of its own; the match may ask
// the database, so it runs with no view held.
struct PeerPlace {
  std::string url;
  bool local = false;
  // When this is set the match was never tried, so local is still false and matchErr empty;
  // callers test this one first.
  KTError urlErr;
  KTError matchErr;
};

PeerPlace locatePeer(const std::string& peerUserID) {
  PeerPlace place;
  {
    // The braces end the view's life before the match below.
    registry::ReadView view;
    auto url = federation::GetUrlToCall(view, peerUserID);
    place.url = std::move(url.value);
    place.urlErr = url.err;
  }
  if (place.urlErr) return place;
  auto local = federation::MatchLocalCall(place.url);
  place.local = local.value;
  place.matchErr = local.err;
  return place;
}

// The relay of one WebSocket message once its fields and sender are known:
// delivered here, or posted unchanged to the server of the peer.
// The post is waited for on the forwarding pool, which finishes the action.
ActionResult relay(const services::Services& services, const SocketPtr& connection,
                   const std::string& action, const std::string& notifyAction,
                   const std::string& forwardPath, const std::string& senderID,
                   const NegotiationParameter& param, const json::object& message,
                   const PeerPlace& place) {
  // Without network separation the message is delivered here whatever place says. Callers have
  // already turned away a place with an error, so a false local really means another server.
  if (place.local || !config::IsUseNetworkSeparation()) {
    return NotifyNegotiationInformation(notifyAction, senderID, param);
  }
  // Captured by value, because the closure runs on another pool and may outlast this call and its
  // reference parameters.
  auto post = [url = place.url, forwardPath, message]() -> ActionResult {
    auto posted = federation::Request(url, forwardPath, message);
    return CreateOKResponseWithError(std::nullopt, posted.err);
  };
  return ReplyLater(services.tasks.Forwarding(), connection, message, action, post);
}

// Record needs SessionID, PeerUserID and either SDP or Candidate; which of the last two it has
// picks the variant's alternative at compile time.
template <class Record>
void negotiationRoute(const HttpRequest& req, HttpResponse& res, std::string_view handlerName,
                      const std::string& path, const std::string& action,
                      std::string_view failure) {
  Record params;
  if (!BindCallRequest(req, res, handlerName, path, params)) return;
  auto session = handling::FetchSession(params.SessionID);
  // AnswerSessionUnknown both logs and fills the response, so nothing more may be written to res
  // here.
  if (session.err) return AnswerSessionUnknown(res, path, session.err, params.SessionID);
  NegotiationParameter param;
  if constexpr (requires { params.SDP; }) {
    param = SDPParameter{params.SessionID, params.PeerUserID, params.SDP};
  } else {
    param = CandidateParameter{params.SessionID, params.PeerUserID, params.Candidate};
  }
  // The peer is looked up in this server's registry alone, without locatePeer; forwarding from
  // here could send a message round between servers.
  auto result = NotifyNegotiationInformation(action, session.value.UserID, param);
  // A failed delivery is logged here and answered with a plain OK: the error number in
  // result.reply, such as "rs_error_send_error", does not reach the posting server.
  if (result.err) {
    logging::Error(path, result.err, failure);
    res.JSON(200, CreateOKResponse());
    return;
  }
  res.JSON(200, result.reply.value_or(CreateOKResponse()));
}

}  // namespace

// The first field that fails decides the error, and param then holds only what was read before it,
// so test err before using the value.
Result<SDPParameter> GetSDPParameter(const std::string& actionType, const json::object& message) {
  SDPParameter param;
  auto sessionID = GetStringFromMap("session_id", message);
  if (sessionID.err) return {param, FieldError("session_id", message, sessionID.err)};
  param.SessionID = sessionID.value;
  std::string peerKey = actionType == "offer"    ? "call_user_id"
                        : actionType == "answer" ? "answer_user_id"
                                                 : "";
  // For another action type PeerUserID stays empty without an error here; SendSDP refuses the type
  // at its end if no earlier step has failed.
  if (!peerKey.empty()) {
    auto peer = GetStringFromMap(peerKey, message);
    if (peer.err) {
      return {param,
              KTError::Newf("failed to get peer user id: actionType:[{}] payload:[{}] error:[{}] ",
                            actionType, support::PlusV(message), peer.err.Error())};
    }
    param.PeerUserID = peer.value;
  }
  auto sdp = GetStringFromMap("sdp", message);
  if (sdp.err) {
    return {param, KTError::Newf("failed to get sdp: payload:[{}] error:[{}]",
                                 support::PlusV(message), sdp.err.Error())};
  }
  param.SDP = sdp.value;
  return {param, {}};
}

ActionResult NotifyNegotiationInformation(const std::string& action, const std::string& fromUserID,
                                          const NegotiationParameter& param) {
  if (logging::DebugEnabled())
    logging::Debugf("params:  {}, fromUserID: {}", plusV(param), fromUserID);
  // The view lasts until the second form returns, so the peer's record and socket come from one
  // registry state.
  registry::ReadView view;
  return NotifyNegotiationInformation(view, action, fromUserID, param);
}

ActionResult NotifyNegotiationInformation(const registry::ReadView& view, const std::string& action,
                                          const std::string& fromUserID,
                                          const NegotiationParameter& param) {
  const std::string& peer = peerOf(param);
  const auto* record = view.Find(peer);
  // An unknown peer gets a blank record and so takes the same exit as a known peer that has no
  // call socket.
  const registry::WebRTCInfo call = record ? record->WebRTC : registry::WebRTCInfo{};
  if (call.SocketID.empty()) {
    return CreateNGResponseWithError(KTError::Newf("target socket ID not found: userID:[{}]", peer),
                                     json::object{{"error_no", "rs_error_send_error"}});
  }
  // Only the other party of the peer's call may reach its call socket.
  if (call.TargetUserID != fromUserID) {
    // If the peer's record names B as the other party, a message from C ends here, and so does one
    // from B once the record names somebody else.
    return CreateNGResponseWithError(
        KTError::Newf("the user is not in a call with the sender: userID:[{}] fromUserID:[{}]",
                      peer, fromUserID),
        json::object{{"error_no", "rs_error_send_error"}});
  }
  json::object frame{{"action", action}, {"from_user_id", fromUserID}};
  std::visit(
      [&](const auto& p) {
        // An empty value leaves its key out, so the receiver sees a frame without "sdp" or
        // "candidate" instead of one with an empty string.
        if constexpr (requires { p.SDP; }) {
          if (!p.SDP.empty()) frame["sdp"] = p.SDP;
        } else {
          if (!p.Candidate.empty()) frame["candidate"] = p.Candidate;
        }
      },
      param);
  auto encoded = EncodeFrame(frame);
  if (encoded.err) {
    return CreateOKResponseWithError(
        std::nullopt, KTError::Newf("failed to parse send parameter: param:[{}] error:[{}]",
                                    support::PlusV(frame), encoded.err.Error()));
  }
  // The record can name a socket that the registry no longer finds; this test keeps the send below
  // from using a null pointer.
  const auto& socket = view.GetSocket(call.SocketID);
  if (!socket) {
    return CreateOKResponseWithError(
        std::nullopt, KTError::Newf("WebSocket session is not present: id:[{}]", call.SocketID));
  }
  // The OK that follows means the frame was handed to the socket, not that the peer has received
  // it.
  socket->Send(encoded.value);
  return {CreateOKResponse(), {}};
}

ActionResult SendSDP(const services::Services& services, const std::string& actionType,
                     const SocketPtr& connection, const json::object& message) {
  auto param = GetSDPParameter(actionType, message);
  if (param.err) return CreateNGResponseWithError(param.err);
  // The sender is the session's user, not a field of the message; that ID is what the peer's call
  // is checked against.
  auto session = handling::FetchSession(param.value.SessionID);
  if (session.err) return SessionUnknown(session.err, param.value.SessionID);

  auto place = locatePeer(param.value.PeerUserID);
  if (place.urlErr) return CreateOKResponseWithError(std::nullopt, place.urlErr);
  // A failed match ends the action even without network separation, where relay would not have
  // looked at place.local.
  if (place.matchErr) return CreateOKResponseWithError(std::nullopt, place.matchErr);
  if (actionType == "offer") {
    return relay(services, connection, std::string(SendOfferAction), "webrtc_notify_sdp",
                 OfferRoute.ForwardPath(), session.value.UserID, param.value, message, place);
  }
  if (actionType == "answer") {
    return relay(services, connection, std::string(SendSDPAnswerAction), "webrtc_notify_sdp_answer",
                 AnswerRoute.ForwardPath(), session.value.UserID, param.value, message, place);
  }
  return CreateOKResponseWithError(
      std::nullopt, KTError::Newf("actionType is invalid: actionType:[{}]", actionType));
}

// All three fields are read before the session look-up, so a malformed message costs none. Missing
// fields and an unknown session are answered NG, while a peer that cannot be located gives an OK
// reply with the error beside it.
ActionResult SendCandidate(const services::Services& services, const SocketPtr& connection,
                           const json::object& message) {
  auto sessionID = GetStringFromMap("session_id", message);
  if (sessionID.err)
    return CreateNGResponseWithError(FieldError("session_id", message, sessionID.err));
  auto peer = GetStringFromMap("notify_user_id", message);
  if (peer.err) return CreateNGResponseWithError(FieldError("notify_user_id", message, peer.err));
  auto candidate = GetStringFromMap("candidate", message);
  if (candidate.err)
    return CreateNGResponseWithError(FieldError("candidate", message, candidate.err));
  auto session = handling::FetchSession(sessionID.value);
  if (session.err) return SessionUnknown(session.err, sessionID.value);

  auto place = locatePeer(peer.value);
  if (place.urlErr)
    return CreateOKResponseWithError(std::nullopt,
                                     place.urlErr.AddErrorTrace("failed to get URL to call"));
  if (place.matchErr) {
    return CreateOKResponseWithError(
        std::nullopt,
        place.matchErr.AddErrorTrace(
            "Unable to determine if the call is coming from within the local network"));
  }
  // The CandidateParameter serves delivery here; a post to another server carries message itself,
  // whose session_id lets that server work out the sender again.
  return relay(services, connection, std::string(SendCandidateAction), "webrtc_notify_candidate",
               CandidateRoute.ForwardPath(), session.value.UserID,
               CandidateParameter{sessionID.value, peer.value, candidate.value}, message, place);
}

// The three handlers pass the same notify actions as SendSDP and SendCandidate, so the peer gets
// the same frame whichever server the sender is on.
void OnReceiveOffer(const HttpRequest& req, HttpResponse& res) {
  negotiationRoute<offerParameter>(req, res, OfferRoute.name, std::string(OfferRoute.path),
                                   "webrtc_notify_sdp", "failed to send SDP information");
}

void OnReceiveAnswer(const HttpRequest& req, HttpResponse& res) {
  negotiationRoute<answerParameter>(req, res, AnswerRoute.name, std::string(AnswerRoute.path),
                                    "webrtc_notify_sdp_answer", "failed to send SDP information");
}

void OnReceiveCandidate(const HttpRequest& req, HttpResponse& res) {
  negotiationRoute<candidateParameter>(req, res, CandidateRoute.name,
                                       std::string(CandidateRoute.path), "webrtc_notify_candidate",
                                       "failed to send Candidate information");
}

}  // namespace kestrova::calls
