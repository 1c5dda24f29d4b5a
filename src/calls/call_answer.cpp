/*
 * Starts or ends a call between two users when one of them answers or hangs up. CallAnswer and
 * HungUp serve WebSocket clients, and the OnReceive handlers serve posts from other servers, which
 * hold records of the same calls. Records change under a registry write view, while logging and
 * posts to peers wait until it is released, either as AfterRelease steps or as outcomes collected
 * in locals. Each party has its own record naming the other, and the two sides are checked
 * separately because either may be missing.
 */
#include "calls/call_answer.hpp"

#include "calls/call_delivery.hpp"
#include "calls/call_routes.hpp"
#include "calls/replies.hpp"
#include "config/config.hpp"
#include "fanout/delivery.hpp"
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

// A post to the caller's server, made once the view is let go, on the
// forwarding pool (with the steps after it, in order); a failure is only
// logged.
void addPostToCallerServer(AfterRelease& after, const std::string& url, const std::string& path,
                           json::object body) {
  after.AddWaitingOnPeer([url, path, body = std::move(body)] {
    auto posted = federation::Request(url, path, body);
    if (posted.err) {
      logging::Errorf("network_separation", posted.err,
                      "transfer to caller real-time server under network isolation configuration "
                      "failed: path:[{}]",
                      path);
    }
  });
}

// This step hands the request to the pools and learns nothing of its outcome. Noted behind a post
// to the caller's server, it runs after that post has finished. pools is held by reference and
// must outlive the step.
void addForwardToOthers(AfterRelease& after, const std::string& path, json::object body) {
  after.Add([&pools = after.Services().tasks, path, body = std::move(body)] {
    federation::AsyncRequestToOthers(pools, path, body);
  });
}

KTError notInCallWith(const std::string& userID, const std::string& otherUserID) {
  return KTError::Newf(
      "the call record does not name the other party: userID:[{}] otherUserID:[{}]", userID,
      otherUserID);
}

}  // namespace

// param.AnswerUserID is the caller being answered, answererID the user who answers. The write view
// is held throughout, so the checks, the frames to local sockets and the record changes act on one
// state of the registry. Whoever calls this must run after once the view is gone, or no peer hears
// of the answer.
ActionResult NotifyCallAnswer(registry::WriteView& view, const CallAnswerParameter& param,
                              const std::string& answererID, bool forward, AfterRelease& after) {
  // Under network separation a user missing from this registry is no error by itself. A missing
  // caller still ends in the NG reply further down, since an empty record rings nobody.
  const bool separation = config::IsUseNetworkSeparation();
  // Any status other than "accept" counts as a refusal, an empty one included.
  const bool refusal = param.AnswerStatus != "accept";
  const auto* caller = view.Find(param.AnswerUserID);
  const bool callerKnown = caller != nullptr;
  // A copy, because the records are changed below while the caller's call type is still needed.
  const registry::WebRTCInfo callerCall = caller ? caller->WebRTC : registry::WebRTCInfo{};
  const bool callerRingsAnswerer =
      !callerCall.SocketID.empty() && callerCall.TargetUserID == answererID;
  // A refusal always ends the answerer's own side of the call it names,
  // also when the caller's side is already gone: otherwise the answerer
  // would stay marked as ringing with nobody calling.
  if (refusal && !callerRingsAnswerer && InCallWith(view, answererID, param.AnswerUserID)) {
    ClearCall(view, answererID);
  }
  if (!view.Find(answererID) && !separation) {
    return CreateOKResponseWithError(
        std::nullopt,
        MissingUser(answererID)
            .AddErrorTrace("unable to get user information: userID:[{}]", answererID));
  }
  if (!callerKnown && !separation) {
    return CreateOKResponseWithError(
        std::nullopt,
        MissingUser(param.AnswerUserID)
            .AddErrorTrace("unable to get answer user information: userID:[{}]", answererID));
  }
  // No call to answer: the caller calls nobody, or somebody else (only the
  // user called may answer); or the call was taken and this answer would
  // end it.
  if (!callerRingsAnswerer || (callerCall.CallState == "calling" && refusal)) {
    return {CreateNGResponse({}, json::object{{"error_no", "rs_error_send_error"}}), {}};
  }

  auto frame = AnswerFrame(answererID, param.AnswerStatus, param.Message, param.ErrorNo);
  KTError undelivered;
  // The caller's socket is looked up on this server when the caller is connected here, and also
  // when forward is false, as the request must not travel on then.
  if (param.IsInternal || !forward) {
    const auto& socket = view.GetSocket(callerCall.SocketID);
    auto encoded = EncodeFrame(frame);
    if (!socket) {
      undelivered = KTError::Newf("WebSocket session is not present: id:[{}]", callerCall.SocketID);
    } else if (encoded.err) {
      undelivered = KTError::Newf("failed to parse send parameter: sendParam:[{}] error:[{}]",
                                  support::PlusV(frame), encoded.err.Error());
    } else {
      socket->Send(encoded.value);
    }
    // An acceptance that cannot reach the caller starts nothing. A refusal
    // ends the call whether or not the caller hears of it.
    if (undelivered && !refusal) return CreateOKResponseWithError(std::nullopt, undelivered);
  } else {
    // OnReceiveCallAnswer finds the caller's socket and the answering user from these two ids. The
    // post happens after the view is released, so undelivered stays empty on this path and an
    // acceptance takes effect here before the other server has replied.
    frame["socket_id"] = callerCall.SocketID;
    frame["session_id"] = param.SessionID;
    addPostToCallerServer(after, param.AnswerFrom, CallAnswerRoute.ForwardPath(), frame);
  }

  json::object reply{{"iceServers", IceServers()}};
  if (!refusal) {
    // FindOrAdd creates the record if the answerer is unknown here, which separation allows. The
    // reference is finished with before the next FindOrAdd, as that call may add a record too.
    auto& answerer = view.FindOrAdd(answererID).WebRTC;
    answerer.TargetUserID = param.AnswerUserID;
    if (answerer.Type.empty()) answerer.Type = callerCall.Type;
    answerer.SocketID = param.SocketID;
    answerer.From = param.From;
    answerer.CallState = "calling";
    view.FindOrAdd(param.AnswerUserID).WebRTC.CallState = "calling";
    if (forward) {
      addForwardToOthers(after, UpdateCallStateRoute.ForwardPath(),
                         json::object{{"session_id", param.SessionID},
                                      {"from", param.From},
                                      {"answer_status", param.AnswerStatus},
                                      {"caller_user_id", param.AnswerUserID}});
    }
  }
  // What the answerer's own devices are told: an acceptance gives "another", a refusal gives
  // "cancel". A failure to tell them is ignored, since the answer itself stands.
  const std::string elsewhere = refusal ? "cancel" : "another";
  (void)ToCallable(view, answererID, param.SocketID, AnswerStatusFrame(answererID, elsewhere),
                   callerCall.Type);
  if (!param.IsInternal && forward) {
    // The answerer may have sockets on the caller's server too; OnReceiveCallAnswerToSelf there
    // passes the same status on. The call type goes along because ToCallable takes it.
    addPostToCallerServer(after, param.AnswerFrom, CallAnswerToSelfRoute.ForwardPath(),
                          json::object{{"action", "videoChat_notify_answer_myself"},
                                       {"socket_id", param.SocketID},
                                       {"session_id", param.SessionID},
                                       {"answer_status", elsewhere},
                                       {"type", callerCall.Type},
                                       {"message", ""}});
  }
  if (refusal) {
    ClearCall(view, param.AnswerUserID);
    ClearCall(view, answererID);
    if (forward) {
      // For a caller on another server this is noted behind the post of the answer, and that order
      // matters: OnReceiveCallAnswer only delivers while the caller's record still names the
      // answerer, and this request clears it.
      addForwardToOthers(after, DeleteCallStateRoute.ForwardPath(),
                         json::object{{"session_id", param.SessionID},
                                      {"caller_user_id", param.AnswerUserID},
                                      {"answer_status", param.AnswerStatus}});
    }
  }
  // Only a refusal gets here undelivered; a failed acceptance has already returned.
  if (undelivered) return CreateOKResponseWithError(std::nullopt, undelivered);
  reply["result"] = "ok";
  return {std::move(reply), {}};
}

// The inner block releases the view before the steps run, because they may log. The result is
// fixed by then, so a failing step does not change it.
ActionResult NotifyHungUp(const services::Services& services, const HungUpParameter& param) {
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(param));
  AfterRelease after(services);
  ActionResult result;
  {
    registry::WriteView view;
    result = NotifyHungUp(view, param, after);
  }
  after.Run();
  return result;
}

// UserID hangs up and HungUpUserID is the other party. If the other party's record names the
// hanger, the frame is sent first and both records are cleared after it. If only the hanger's side
// is left, that side is cleared and nobody is notified.
ActionResult NotifyHungUp(registry::WriteView& view, const HungUpParameter& param,
                          AfterRelease& after) {
  const bool separation = config::IsUseNetworkSeparation();
  const bool hangerKnown = view.Find(param.UserID) != nullptr;
  const bool otherKnown = view.Find(param.HungUpUserID) != nullptr;
  const bool otherCallsHanger = InCallWith(view, param.HungUpUserID, param.UserID);
  // Hanging up always ends one's own side of the call one names, also when
  // the other side is already gone.
  if (!otherCallsHanger && InCallWith(view, param.UserID, param.HungUpUserID))
    ClearCall(view, param.UserID);
  if (!hangerKnown && !separation)
    return CreateOKResponseWithError(std::nullopt, MissingUser(param.UserID));
  if (!otherKnown && !separation)
    return CreateOKResponseWithError(std::nullopt, MissingUser(param.HungUpUserID));
  // Hanging up twice is no error between known users: the second time neither record names the
  // other and the reply is a plain OK.
  if (!otherCallsHanger) return {CreateOKResponse(), {}};

  const json::object frame{{"action", "videoChat_notify_hungup"}, {"from_user_id", param.UserID}};
  // Encoded before either record is touched, so a failure here leaves the call as it was.
  auto encoded = EncodeFrame(frame);
  if (encoded.err) {
    return CreateOKResponseWithError(
        std::nullopt, KTError::Newf("failed to parse message: message:[{}] error:[{}]",
                                    support::PlusV(frame), encoded.err.Error()));
  }
  {
    // Every socket of the other party, logging the vanished ones after the view.
    fanout::VanishedSockets vanished;
    (void)fanout::Deliver(fanout::OneUser(param.HungUpUserID),
                          fanout::Frames::One(std::move(encoded.value), "videoChat_send_hungup"),
                          {.offline = fanout::Policy::Offline::Reach,
                           .expired = fanout::Policy::Expired::Reach,
                           .callersView = &view,
                           .logLater = &vanished});
    if (!vanished.sockets.empty()) after.Add([vanished = std::move(vanished)] { vanished.Log(); });
  }
  // The delivery result is discarded above, so the call ends in both records even if no socket was
  // reached.
  ClearCall(view, param.HungUpUserID);
  ClearCall(view, param.UserID);
  return {CreateOKResponse(), {}};
}

// Validates the payload, finds which server the caller is on, applies the answer under the write
// view and only then runs the noted steps. The answering user comes from the session, not from a
// payload field.
ActionResult CallAnswer(const services::Services& services, const SocketPtr& connection,
                        const json::object& payload) {
  std::string socketID = connection->Get("socketId");
  if (socketID.empty())
    return CreateOKResponseWithError(std::nullopt, KTError::New("unknown socket"));
  auto sessionID = GetStringFromMap("session_id", payload);
  if (sessionID.err)
    return CreateNGResponseWithError(FieldError("session_id", payload, sessionID.err));
  auto answerUserID = GetStringFromMap("answer_user_id", payload);
  if (answerUserID.err)
    return CreateNGResponseWithError(FieldError("answer_user_id", payload, answerUserID.err));
  auto answerStatus = GetStringFromMap("answer_status", payload);
  if (answerStatus.err)
    return CreateNGResponseWithError(FieldError("answer_status", payload, answerStatus.err));

  CallAnswerParameter param;
  param.SessionID = sessionID.value;
  param.AnswerUserID = answerUserID.value;
  param.AnswerStatus = answerStatus.value;
  // message and isForwarded are optional: their errors are not looked at.
  param.Message = GetStringFromMap("message", payload).value;
  param.From = GetWebSocketRequestURL(connection);
  param.SocketID = socketID;
  param.IsForwarded = GetBooleanFromMap("isForwarded", payload).value;
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(param));

  // The session is checked before the registry view is taken: the check
  // may itself need the write view to forget a stale session.
  auto session = handling::FetchSession(param.SessionID);
  if (session.err) return SessionUnknown(session.err, param.SessionID);
  // Only the isForwarded mark goes in, so the decision does not depend on the rest of the payload.
  // It also steers NotifyCallAnswer, which keeps to local sockets when forward is false.
  const bool forward =
      federation::NeedRequestToOther(json::object{{"isForwarded", param.IsForwarded}});

  ActionResult result;
  // Declared outside the loop and outside both views. A retry happens before NotifyCallAnswer is
  // called, so no step is noted twice.
  AfterRelease after(services);
  // Where the caller is connected takes a database look-up, made with no
  // view held; should the caller's call change meanwhile, it is looked up
  // again, a bounded number of times.
  for (int attempt = 0;; ++attempt) {
    Result<std::string> url;
    {
      registry::ReadView view;
      url = federation::GetUrlToCall(view, param.AnswerUserID);
    }
    if (url.err) logging::Error(SendAnswerAction, url.err, "failed to get URL to call");
    auto local = federation::MatchLocalCall(url.value);
    if (local.err) {
      logging::Error(SendAnswerAction, local.err,
                     "Unable to determine if the call is coming from within the local network");
    }
    // A caller whose place cannot be told counts as connected here.
    param.AnswerFrom = url.value;
    param.IsInternal = local.value || local.err;
    {
      registry::WriteView view;
      // The place is compared again under the write view, as the record may have changed since the
      // read view closed. Attempts 0 and 1 start over on a difference; attempt 2 goes ahead with
      // what it found, so there are at most three rounds. The continue also releases the write
      // view before the next read view is taken.
      if (federation::GetUrlToCall(view, param.AnswerUserID).value != url.value && attempt < 2)
        continue;
      result = NotifyCallAnswer(view, param, session.value.UserID, forward, after);
    }
    break;
  }
  after.Run();
  if (result.err) {
    return CreateOKResponseWithError(
        std::nullopt, result.err.AddErrorTrace("failed to send call response notification"));
  }
  return result;
}

// Ends the call here first, then tells the other servers if need be. With forwarding the client's
// reply waits until they have answered; without it the local result is returned directly.
ActionResult HungUp(const services::Services& services, const SocketPtr& connection,
                    const json::object& payload) {
  auto sessionID = GetStringFromMap("session_id", payload);
  if (sessionID.err)
    return CreateNGResponseWithError(FieldError("session_id", payload, sessionID.err));
  auto hungUpUserID = GetStringFromMap("hungup_user_id", payload);
  if (hungUpUserID.err)
    return CreateNGResponseWithError(FieldError("hungup_user_id", payload, hungUpUserID.err));
  // Who hangs up is read from the connection, not from the payload.
  std::string userID = connection->Get("userId");
  if (userID.empty())
    return CreateOKResponseWithError(std::nullopt,
                                     KTError::New("no user ID is set for the session"));

  HungUpParameter param{sessionID.value, userID, hungUpUserID.value};
  auto result = NotifyHungUp(services, param);
  if (federation::NeedRequestToOther(payload)) {
    // The other servers' answers are waited for on the forwarding pool.
    auto forward = [services, param, reply = result.reply]() -> ActionResult {
      auto forwarded =
          federation::RequestToOthers(services.tasks, HungUpRoute.ForwardPath(), param);
      federation::LogForwardErrors(std::string(SendHungUpAction), forwarded.errors);
      // One failing server is enough to turn the reply into an error. The whole list goes to the
      // log, and the first entry is reported to the client.
      if (!forwarded.errors.empty())
        return CreateOKResponseWithError(std::nullopt, forwarded.errors.front());
      return {reply, {}};
    };
    return ReplyLater(services.tasks.Forwarding(), connection, payload,
                      std::string(SendHungUpAction), forward);
  }
  if (result.err) return CreateOKResponseWithError(std::nullopt, result.err);
  return result;
}

// The receiving end of the post NotifyCallAnswer makes for a caller on another server. SocketID is
// the caller's socket, and the answering user comes from the session. Call records are left alone
// here; the update and delete handlers change them.
void OnReceiveCallAnswer(const HttpRequest& req, HttpResponse& res) {
  const std::string path(CallAnswerRoute.path);
  CallAnswerParameter params;
  if (!BindCallRequest(req, res, CallAnswerRoute.name, path, params)) return;
  auto session = handling::FetchSession(params.SessionID);
  if (session.err) return AnswerSessionUnknown(res, path, session.err, params.SessionID);
  const std::string& answererID = session.value.UserID;

  auto frame = AnswerFrame(answererID, params.AnswerStatus, params.Message, params.ErrorNo);
  auto encoded = EncodeFrame(frame);
  if (encoded.err) {
    logging::Error(path, KTError::Newf("failed to parse send parameter: param:[{}] error:[{}]",
                                       support::PlusV(frame), encoded.err.Error()));
    res.JSON(200, CreateOKResponse());
    return;
  }
  // The outcome is only remembered under the view; the log line and the reply follow once it is
  // released.
  enum class Outcome { Sent, NoSocket, NotCalled } outcome = Outcome::Sent;
  std::string callerID;
  {
    registry::ReadView view;
    const auto& socket = view.GetSocket(params.SocketID);
    if (!socket) {
      outcome = Outcome::NoSocket;
    } else {
      // The socket must carry a call to the answering user: a session of
      // any user must not reach any socket.
      callerID = socket->Get("userId");
      const auto* caller = view.Find(callerID);
      // All three must hold: the user has a record, the call in it runs on this very socket, and
      // it targets the answering user. With two sockets open and ringing from one, a caller gets
      // nothing through the other.
      if (!caller || caller->WebRTC.SocketID != params.SocketID ||
          caller->WebRTC.TargetUserID != answererID) {
        outcome = Outcome::NotCalled;
      } else {
        socket->Send(encoded.value);
      }
    }
  }
  switch (outcome) {
    // A missing socket is logged but still answered with OK; only an answer nobody called for gets
    // NG.
    case Outcome::NoSocket:
      logging::Error(path,
                     KTError::Newf("WebSocket session is not present: id:[{}]", params.SocketID));
      break;
    case Outcome::NotCalled: {
      auto err =
          KTError::Newf("the answered user is not calling this user: answerUserID:[{}] userID:[{}]",
                        callerID, answererID);
      logging::Error(path, err);
      res.JSON(200, CreateNGResponse(err, json::object{{"error_no", "rs_error_send_error"}}));
      return;
    }
    case Outcome::Sent:
      break;
  }
  res.JSON(200, CreateOKResponse());
}

// Receives the status NotifyCallAnswer sends for the answerer's sockets on the caller's server. No
// record changes, so a read view is enough, and a failed delivery is logged without altering the
// OK reply.
void OnReceiveCallAnswerToSelf(const HttpRequest& req, HttpResponse& res) {
  const std::string path(CallAnswerToSelfRoute.path);
  CallAnswerToSelfParameter params;
  if (!BindCallRequest(req, res, CallAnswerToSelfRoute.name, path, params)) return;
  auto session = handling::FetchSession(params.SessionID);
  if (session.err) return AnswerSessionUnknown(res, path, session.err, params.SessionID);
  auto frame = AnswerStatusFrame(session.value.UserID, params.AnswerStatus, params.Message);
  KTError err;
  {
    registry::ReadView view;
    err = ToCallable(view, session.value.UserID, params.SocketID, frame, params.Type);
  }
  if (err) logging::Error(path, err, "failed to send call status to self");
  res.JSON(200, CreateOKResponse());
}

// The frame names FromUserID and goes to the sockets of UserID; both ids come with the request, as
// no session is looked up.
void OnReceiveCallAnswerToSelfWhenDisconnected(const HttpRequest& req, HttpResponse& res) {
  const std::string path(CallAnswerToSelfWhenDisconnectedRoute.path);
  CallAnswerToSelfWhenDisconnectedParameter params;
  if (!BindCallRequest(req, res, CallAnswerToSelfWhenDisconnectedRoute.name, path, params)) return;
  auto frame = AnswerStatusFrame(params.FromUserID, params.AnswerStatus, params.Message);
  // Every other socket of the user, expired sessions and a chosen
  // "offline" included; a vanished socket ends it.
  KTError err;
  if (auto encoded = EncodeFrame(frame); encoded.err) {
    err = KTError::Newf("failed to parse send parameter: param:[{}] error:[{}]",
                        support::PlusV(frame), encoded.err.Error());
  } else {
    err = fanout::Deliver(fanout::OneUser(params.UserID),
                          fanout::Frames::One(std::move(encoded.value), ""),
                          {.offline = fanout::Policy::Offline::Reach,
                           .expired = fanout::Policy::Expired::Reach,
                           .vanished = fanout::Policy::Vanished::StopWithError,
                           .excludedSocketID = params.SocketID});
  }
  if (err) {
    logging::Error(path, err, "failed to send call response to myself when WebSocket disconnected");
  }
  res.JSON(200, CreateOKResponse());
}

// The peers' end of HungUp. It applies the same change to this server's records and passes nothing
// on, so a hang-up travels one step only.
void OnReceiveHungUp(const services::Services& services, const HttpRequest& req,
                     HttpResponse& res) {
  const std::string path(HungUpRoute.path);
  HungUpParameter params;
  if (!BindCallRequest(req, res, HungUpRoute.name, path, params)) return;
  auto result = NotifyHungUp(services, params);
  // The asking server gets OK despite the error, so a user unknown to this server does not make
  // the whole hang-up fail there.
  if (result.err) {
    logging::Error(path, result.err, "failed to send call disconnect notification");
    res.JSON(200, CreateOKResponse());
    return;
  }
  res.JSON(200, result.reply.value_or(CreateOKResponse()));
}

// Moves this server's records of an accepted call to "calling". The two records are handled
// independently: a problem with one is collected for the log and the other is still updated.
void OnReceiveUpdateCallState(const HttpRequest& req, HttpResponse& res) {
  const std::string path(UpdateCallStateRoute.path);
  UpdateCallStateParameter params;
  if (!BindCallRequest(req, res, UpdateCallStateRoute.name, path, params)) return;
  auto session = handling::FetchSession(params.SessionID);
  if (session.err) return AnswerSessionUnknown(res, path, session.err, params.SessionID);
  const std::string& answererID = session.value.UserID;
  const std::string& callerID = params.CallerUserID;

  // Only records that hold this very call move on: a copy of another call,
  // or of none, is left as it is.
  std::vector<KTError> problems;
  {
    registry::WriteView view;
    if (InCallWith(view, callerID, answererID)) {
      view.Find(callerID)->WebRTC.CallState = "calling";
    } else if (!view.Find(callerID)) {
      problems.push_back(MissingUser(callerID).AddErrorTrace(
          "unable to get peer user information: userID:[{}]", callerID));
    } else {
      problems.push_back(notInCallWith(callerID, answererID));
    }
    if (InCallWith(view, answererID, callerID)) {
      auto& answerer = view.Find(answererID)->WebRTC;
      answerer.SocketID = params.SocketID;
      answerer.CallState = "calling";
      answerer.From = params.From;
    } else if (!view.Find(answererID)) {
      problems.push_back(
          MissingUser(answererID)
              .AddErrorTrace("unable to get user information: userID:[{}]", answererID));
    } else {
      problems.push_back(notInCallWith(answererID, callerID));
    }
  }
  for (const auto& err : problems) logging::Error(path, err);
  res.JSON(200, CreateOKResponse());
}

// Counterpart of the update handler for a refused call: a record that names the other party is
// cleared, and one that does not is left alone with a logged problem.
void OnReceiveDeleteCallState(const HttpRequest& req, HttpResponse& res) {
  const std::string path(DeleteCallStateRoute.path);
  DeleteCallStateParameter params;
  if (!BindCallRequest(req, res, DeleteCallStateRoute.name, path, params)) return;
  auto session = handling::FetchSession(params.SessionID);
  if (session.err) return AnswerSessionUnknown(res, path, session.err, params.SessionID);
  // An accepted call must stay, so there is nothing to delete.
  if (params.AnswerStatus == "accept") {
    res.JSON(200, CreateOKResponse());
    return;
  }
  const std::string& answererID = session.value.UserID;
  const std::string& callerID = params.CallerUserID;
  std::vector<KTError> problems;
  {
    registry::WriteView view;
    // Both directions are read before anything is cleared, so clearing the caller's record cannot
    // sway the test of the answerer's.
    bool callerInCall = InCallWith(view, callerID, answererID);
    bool answererInCall = InCallWith(view, answererID, callerID);
    if (callerInCall) {
      ClearCall(view, callerID);
    } else if (!view.Find(callerID)) {
      problems.push_back(MissingUser(callerID).AddErrorTrace(
          "unable to get peer user information: userID:[{}]", callerID));
    } else {
      problems.push_back(notInCallWith(callerID, answererID));
    }
    if (answererInCall) {
      ClearCall(view, answererID);
    } else if (!view.Find(answererID)) {
      problems.push_back(
          MissingUser(answererID)
              .AddErrorTrace("unable to get user information: userID:[{}]", answererID));
    } else {
      problems.push_back(notInCallWith(answererID, callerID));
    }
  }
  for (const auto& err : problems) logging::Error(path, err);
  res.JSON(200, CreateOKResponse());
}

}  // namespace kestrova::calls
