#include "calls/call_setup.hpp"

#include <map>

#include "calls/after_release.hpp"
#include "calls/call_answer.hpp"
#include "calls/call_delivery.hpp"
#include "calls/call_routes.hpp"
#include "calls/replies.hpp"
#include "config/config.hpp"
#include "db/queries.hpp"
#include "fanout/delivery.hpp"
#include "fanout/send_batch.hpp"
#include "federation/forwarding.hpp"
#include "handling/binding.hpp"
#include "handling/mapper.hpp"
#include "handling/reply.hpp"
#include "handling/reply_later.hpp"
#include "handling/sessions.hpp"
#include "logging/log.hpp"
#include "push/send_push_notification.hpp"
#include "registry/registry.hpp"
#include "support/text.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::calls {

using namespace handling;

namespace {

// The socket of a session that rings: walking its sockets in order, the
// first "online" one if the registry still holds it, else the first one
// the registry holds that came before it; none when there is none.
registry::SocketPtr pickSocket(const registry::ReadView& view, const registry::Session& session) {
  registry::SocketPtr remembered;
  for (const auto& [socketID, state] : session.AutoState) {
    const auto& socket = view.GetSocket(socketID);
    if (!remembered && socket) remembered = socket;
    if (state == "online") {
      if (socket) return socket;
      break;
    }
  }
  return remembered;
}

bool hasPushTargets(const fanout::NotifyTargets& targets) {
  return !targets.IOS.empty() || !targets.AOSOver8.empty() || !targets.AOSBelow7.empty();
}

// The push of an incoming call, sent once the view is released.
void addCallPush(AfterRelease& after, const std::string& callerID, const CallParameter& param,
                 const fanout::NotifyTargets& targets, const json::object& ring) {
  after.Add([&pushes = after.Services().pushes, callerID, type = param.Type, targets,
             params = push::PushContextFromFrame(ring)] {
    pushes.Send(std::string(push::RequestCallKey), {callerID, type}, callerID, targets, params);
  });
}

// A new call of the caller replaces the caller's record. The party of the
// call it replaces would stay marked as rung by the caller for good: that
// call ends first, as if the caller had hung up.
void endReplacedCall(registry::WriteView& view, const CallParameter& param,
                     const std::string& callerID, AfterRelease& after) {
  const auto* caller = view.Find(callerID);
  if (!caller) return;
  const std::string previous = caller->WebRTC.TargetUserID;
  if (previous.empty() || previous == param.ReceiverID || !InCallWith(view, previous, callerID))
    return;
  (void)NotifyHungUp(view, HungUpParameter{param.SessionID, callerID, previous}, after);
}

struct CallSetUp {
  const CallParameter& param;
  const std::string& callerID;
  const std::string& connectState;               // the callee's, from the database
  const Result<fanout::NotifyTargets>& targets;  // the callee's; unused for screen shares
  bool wantPush;
  bool separation;
};

// The part of NotifyCall that runs under the write view: ring and record;
// the push is noted for after the view is released.
CallOutcome ringAndRecord(registry::WriteView& view, const CallSetUp& s, AfterRelease& after) {
  const auto& param = s.param;
  CallOutcome out;
  out.callerID = s.callerID;
  const registry::WebRTCInfo callerCall{param.SocketID, param.ReceiverID, param.Type, "",
                                        param.From};
  const registry::WebRTCInfo calleeCall{"", s.callerID, param.Type, "", ""};
  const json::object ring{{"action", "videoChat_notify_call"},
                          {"from_user_id", s.callerID},
                          {"from_user_name", param.CallerName},
                          {"from_user_photo", param.CallerPhoto},
                          {"type", param.Type},
                          {"contact_id", param.ContactID}};
  bool pushGoesOut = s.wantPush && !s.targets.err && hasPushTargets(s.targets.value) &&
                     federation::NeedSendPushNotification();
  auto pushTargetsFailed = [&] {
    return CreateOKResponseWithError(
        std::nullopt, s.targets.err.AddErrorTrace(
                          "failed to get information to be notified: userID:[{}]", s.callerID));
  };

  if (view.GetStateByUserID(param.ReceiverID) == "offline") {
    if (s.connectState == "offline") {
      out.result = CreateNGResponseWithError(
          KTError::Newf("Receiver is offline: ReceiverID:[{}]", param.ReceiverID),
          json::object{{"error_no", "rs_error_user_not_logged_in"}});
      return out;
    }
    if (s.wantPush) {
      if (s.targets.err) {
        out.result = pushTargetsFailed();
        return out;
      }
      addCallPush(after, s.callerID, param, s.targets.value, ring);
    }
    endReplacedCall(view, param, s.callerID, after);
    view.FindOrAdd(s.callerID).WebRTC = callerCall;
    view.FindOrAdd(param.ReceiverID).WebRTC = calleeCall;
    out.recorded = true;
    out.reachable = pushGoesOut;
    out.result = {CreateOKResponse(), {}};
    return out;
  }

  // The callee is connected here. Everything that could stop the call is
  // looked at before the first device rings, so that no device rings for
  // a call that was never recorded.
  const auto* callee = view.Find(param.ReceiverID);
  if (!callee && !s.separation) {
    out.result = CreateOKResponseWithError(
        std::nullopt,
        MissingUser(param.ReceiverID)
            .AddErrorTrace("unable to get peer user information: userID:[{}]", param.ReceiverID));
    return out;
  }
  if (callee && !callee->WebRTC.TargetUserID.empty()) {
    out.result = CreateNGResponseWithError(
        KTError::Newf("the other party is already on another call: the_other_party_userID:[{}]",
                      param.ReceiverID),
        json::object{{"error_no", "rs_error_user_busy"}});
    return out;
  }
  std::vector<registry::SocketPtr> ringing;
  if (callee) {
    for (const auto& [sessionID, session] : callee->Sessions) {
      if (!AcceptsCallType(session, param.Type)) continue;
      auto socket = pickSocket(view, session);
      if (!socket) {
        out.result = CreateOKResponseWithError(
            std::nullopt, KTError::Newf("WebSocket session is not present: id:[{}]", sessionID));
        return out;
      }
      ringing.push_back(std::move(socket));
    }
  }
  if (s.wantPush && s.targets.err) {
    out.result = pushTargetsFailed();
    return out;
  }
  if (!view.Find(s.callerID) && !s.separation) {
    out.result = CreateOKResponseWithError(
        std::nullopt,
        MissingUser(s.callerID)
            .AddErrorTrace("unable to get user information: userID:[{}]", s.callerID));
    return out;
  }
  auto frame = EncodeFrame(ring);
  if (frame.err) {
    out.result = CreateOKResponseWithError(
        std::nullopt, KTError::Newf("failed to parse send parameter: param:[{}] error:[{}]",
                                    support::PlusV(ring), frame.err.Error()));
    return out;
  }
  {
    fanout::SendBatch batch;
    for (const auto& socket : ringing) socket->Send(frame.value);
  }
  if (s.wantPush) addCallPush(after, s.callerID, param, s.targets.value, ring);
  endReplacedCall(view, param, s.callerID, after);
  view.FindOrAdd(s.callerID).WebRTC = callerCall;
  view.FindOrAdd(param.ReceiverID).WebRTC = calleeCall;
  out.recorded = true;
  out.reachable = !ringing.empty() || pushGoesOut;
  out.result = {CreateOKResponse(), {}};
  return out;
}

// Takes the call records back when the call reached nobody: nothing rang
// here, no push went out from here and no other server took the request.
// Only records that still hold this very call are cleared.
void withdrawCall(const CallParameter& param, const std::string& callerID) {
  {
    registry::WriteView view;
    const auto* caller = view.Find(callerID);
    if (caller && caller->WebRTC.SocketID == param.SocketID &&
        caller->WebRTC.TargetUserID == param.ReceiverID && caller->WebRTC.CallState.empty()) {
      ClearCall(view, callerID);
    }
    const auto* callee = view.Find(param.ReceiverID);
    if (callee && callee->WebRTC.TargetUserID == callerID && callee->WebRTC.SocketID.empty() &&
        callee->WebRTC.CallState.empty()) {
      ClearCall(view, param.ReceiverID);
    }
  }
  logging::Infof(SendCallAction,
                 "the call reached no device and no other real-time server and was withdrawn: "
                 "callerUserID:[{}] ReceiverID:[{}]",
                 callerID, param.ReceiverID);
}

// NotifyIncomingScreenDisplayed; with a connection and its frame, the
// forward to the other servers finishes the action later, from the
// forwarding pool.
ActionResult notifyIncomingScreenDisplayed(const services::Services& services,
                                           const IncomingScreenDisplayedParameter& param,
                                           const SocketPtr* connection,
                                           const json::object* payload);

// "is_displayed": the JSON boolean true, the number 1, or a text that reads
// as true; anything else (absent included) is false.
bool readDisplayed(const json::object& payload) {
  const auto* v = payload.if_contains("is_displayed");
  if (!v) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_int64()) return v->get_int64() == 1;
  if (v->is_uint64()) return v->get_uint64() == 1;
  if (v->is_double()) return v->get_double() == 1.0;
  if (v->is_string()) return support::ParseBool(v->get_string()).value_or(false);
  return false;
}

}  // namespace

namespace detail {

std::vector<std::size_t> staleIOSTargets(const std::vector<fanout::IOSNotifyTarget>& targets) {
  // The kept target of each VoIP token: the greatest SessionID10, compared
  // as text byte by byte, the later one winning a tie.
  std::map<std::string, std::size_t> kept;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& token = targets[i].DeviceTokenVoip;
    if (token.empty()) continue;
    auto [it, fresh] = kept.try_emplace(token, i);
    if (!fresh && targets[i].SessionID10 >= targets[it->second].SessionID10) it->second = i;
  }
  std::vector<std::size_t> stale;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& token = targets[i].DeviceTokenVoip;
    if (!token.empty() && kept[token] != i) stale.push_back(i);
  }
  return stale;
}

}  // namespace detail

Result<fanout::NotifyTargets> FetchCallNotifyTargets(const std::string& userID) {
  auto fetched = fanout::FetchNotifyTargets({userID}, true, {});
  if (fetched.err) return {fanout::NotifyTargets{}, fetched.err};
  auto targets = std::move(fetched.value);
  auto stale = detail::staleIOSTargets(targets.IOS);
  for (auto i : stale) {
    if (auto err = db::DeleteSession(targets.IOS[i].SessionID10, true)) {
      logging::Errorf("", err, "Faild to delete session: id[{}]", targets.IOS[i].SessionID10);
    }
  }
  std::vector<fanout::IOSNotifyTarget> kept;
  kept.reserve(targets.IOS.size() - stale.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < targets.IOS.size(); ++i) {
    if (next < stale.size() && stale[next] == i) {
      ++next;
      continue;
    }
    kept.push_back(std::move(targets.IOS[i]));
  }
  targets.IOS = std::move(kept);
  return {std::move(targets), {}};
}

CallOutcome NotifyCall(const services::Services& services, const CallParameter& param) {
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(param));
  auto session = handling::FetchSession(param.SessionID);
  if (session.err) return {SessionUnknown(session.err, param.SessionID), {}};
  const std::string callerID = session.value.UserID;
  // Ringing oneself would make one call record both ends of the call.
  if (callerID == param.ReceiverID) {
    return {CreateNGResponseWithError(KTError::Newf(
                "the caller and the receiver are the same user: userID:[{}]", callerID)),
            callerID};
  }
  // The database is asked before the view is taken: nothing waits on it
  // while the registry is held.
  auto connectState = db::FetchConnectState(param.ReceiverID);
  if (connectState.err) {
    auto err = connectState.err.AddErrorTrace("failed to fetch connect state: ReceiverID:[{}]",
                                              param.ReceiverID);
    return {CreateNGResponseWithError(err, json::object{{"error_no", "rs_error_receiver_deleted"}}),
            callerID};
  }
  bool wantPush = param.Type != "screen";
  Result<fanout::NotifyTargets> targets;
  if (wantPush) targets = FetchCallNotifyTargets(param.ReceiverID);

  CallSetUp setUp{param,   callerID, connectState.value,
                  targets, wantPush, config::IsUseNetworkSeparation()};
  AfterRelease after(services);
  CallOutcome out;
  {
    registry::WriteView view;
    out = ringAndRecord(view, setUp, after);
  }
  after.Run();
  return out;
}

ActionResult NotifyIncomingScreenDisplayed(const services::Services& services,
                                           const IncomingScreenDisplayedParameter& param) {
  return notifyIncomingScreenDisplayed(services, param, nullptr, nullptr);
}

namespace {

ActionResult forwardIncomingScreenDisplayed(const services::Services& services,
                                            const IncomingScreenDisplayedParameter& param,
                                            const KTError& notCalled) {
  const std::string path = IncomingScreenDisplayedRoute.ForwardPath();
  auto forwarded = federation::RequestToOthers(services.tasks, path,
                                               json::object{{"is_displayed", true},
                                                            {"caller_user_id", param.CallerUserID},
                                                            {"session_id", param.SessionID}});
  federation::LogForwardErrors(path, forwarded.errors);
  if (!forwarded.errors.empty())
    return CreateOKResponseWithError(std::nullopt, forwarded.errors.front());
  return {CreateOKResponse(), notCalled};
}

ActionResult notifyIncomingScreenDisplayed(const services::Services& services,
                                           const IncomingScreenDisplayedParameter& param,
                                           const SocketPtr* connection,
                                           const json::object* payload) {
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(param));
  if (!param.IsDisplayed) return {CreateOKResponse(), {}};
  auto session = handling::FetchSession(param.SessionID);
  if (session.err) return SessionUnknown(session.err, param.SessionID);
  const std::string& userID = session.value.UserID;

  const json::object frame{{"action", "videoChat_notify_receiver_displayed_incoming_screen"},
                           {"is_displayed", true}};
  KTError notCalled;
  fanout::VanishedSockets vanished;
  {
    registry::WriteView view;
    // Only the user the caller is ringing may say that the call shows.
    if (InCallWith(view, param.CallerUserID, userID)) {
      // Under this view, so that the caller's call cannot end in between;
      // the lines about vanished sockets carry no tag here.
      if (auto encoded = EncodeFrame(frame); !encoded.err) {
        (void)fanout::Deliver(fanout::OneUser(param.CallerUserID),
                              fanout::Frames::One(std::move(encoded.value), ""),
                              {.callersView = &view, .logLater = &vanished});
      }
    } else {
      notCalled =
          KTError::Newf("the caller is not calling this user: callerUserID:[{}] userID:[{}]",
                        param.CallerUserID, userID);
    }
  }
  vanished.Log();
  if (!federation::NeedRequestToOther(json::object{{"isForwarded", param.IsForwarded}})) {
    return {CreateOKResponse(), notCalled};
  }
  if (connection && payload) {
    // The other servers' answers are waited for on the forwarding pool.
    auto forward = [services, param, notCalled] {
      return forwardIncomingScreenDisplayed(services, param, notCalled);
    };
    return ReplyLater(services.tasks.Forwarding(), *connection, *payload,
                      std::string(IncomingScreenDisplayedAction), forward);
  }
  return forwardIncomingScreenDisplayed(services, param, notCalled);
}

}  // namespace

ActionResult Call(const services::Services& services, const SocketPtr& connection,
                  const json::object& payload) {
  std::string socketID = connection->Get("socketId");
  if (socketID.empty())
    return CreateOKResponseWithError(std::nullopt, KTError::New("unknown socket"));

  auto sessionID = GetStringFromMap("session_id", payload);
  if (sessionID.err)
    return CreateNGResponseWithError(FieldError("session_id", payload, sessionID.err));
  auto receiver = GetMapFromMap("receiver", payload);
  if (receiver.err) return CreateNGResponseWithError(FieldError("receiver", payload, receiver.err));
  auto receiverID = GetStringFromMap("id", receiver.value);
  if (receiverID.err) return CreateNGResponseWithError(FieldError("id", payload, receiverID.err));
  auto type = GetStringFromMap("type", payload);
  if (type.err) return CreateNGResponseWithError(FieldError("type", payload, type.err));
  auto caller = GetMapFromMap("caller", payload);
  if (caller.err) return CreateNGResponseWithError(FieldError("caller", payload, caller.err));
  auto callerName = GetStringFromMap("name", caller.value);
  if (callerName.err)
    return CreateNGResponseWithError(
        FieldError("caller.name", caller.value, callerName.err, "caller"));
  auto callerPhoto = GetStringFromMap("photo", caller.value);
  if (callerPhoto.err) {
    return CreateNGResponseWithError(
        FieldError("caller.photo", caller.value, callerPhoto.err, "caller"));
  }
  auto contactID = GetStringFromMap("contact_id", payload);
  if (contactID.err)
    return CreateNGResponseWithError(FieldError("contact_id", payload, contactID.err));

  CallParameter param{sessionID.value,
                      receiverID.value,
                      type.value,
                      callerName.value,
                      callerPhoto.value,
                      contactID.value,
                      GetWebSocketRequestURL(connection),
                      socketID};
  auto outcome = NotifyCall(services, param);
  if (!federation::NeedRequestToOther(payload)) return outcome.result;

  // The callee may be connected to another server: the request goes to all
  // of them, after this server's registry view has been let go, and their
  // answers are waited for on the forwarding pool.
  auto forward = [services, param, outcome]() -> ActionResult {
    const std::string path = SendCallRoute.ForwardPath();
    auto forwarded = federation::RequestToOthers(services.tasks, path, param);
    federation::LogForwardErrors(path, forwarded.errors);
    if (forwarded.errors.empty()) return {outcome.result.reply, {}};
    // Every server that was tried failed: if nothing here could reach the
    // callee either, nobody can ever answer this call, and its records
    // would only keep both users marked as ringing.
    if (outcome.recorded && !outcome.reachable &&
        forwarded.errors.size() >= forwarded.replies.size()) {
      withdrawCall(param, outcome.callerID);
    }
    return CreateOKResponseWithError(std::nullopt, forwarded.errors.front());
  };
  // Nobody else could be asked: as when every server failed.
  auto refused = [param, outcome]() -> ActionResult {
    if (outcome.recorded && !outcome.reachable) withdrawCall(param, outcome.callerID);
    return CreateOKResponseWithError(std::nullopt, KTError::New(tasks::BusyText));
  };
  return ReplyLater(services.tasks.Forwarding(), connection, payload, std::string(SendCallAction),
                    forward, refused);
}

ActionResult CheckIncomingCall(const SocketPtr& connection, const json::object& payload) {
  auto callerID = GetStringFromMap("caller_user_id", payload);
  if (callerID.err)
    return CreateNGResponseWithError(FieldError("caller_user_id", payload, callerID.err));
  std::string type = GetStringFromMap("type", payload).value;
  bool ready = false;
  {
    registry::ReadView view;
    if (const auto* caller = view.Find(callerID.value)) {
      ready = !caller->WebRTC.SocketID.empty() && caller->WebRTC.CallState != "calling";
    }
  }
  json::object frame{{"action", "videoChat_notify_call_ready"},
                     {"call_ready", ready},
                     {"from_user_id", callerID.value},
                     {"type", type}};
  if (const auto* msgID = payload.if_contains("_msgID")) frame["_msgID"] = *msgID;
  auto encoded = EncodeFrame(frame);
  if (encoded.err) {
    logging::Error(
        CheckIncomingCallAction, encoded.err,
        "failed to send a notification to the receiving user to check if they are still calling.");
  } else {
    connection->Send(encoded.value);
  }
  return {CreateOKResponse(), {}};
}

ActionResult RequestIncomingScreenDisplayed(const services::Services& services,
                                            const SocketPtr& connection,
                                            const json::object& payload) {
  bool displayed = readDisplayed(payload);
  auto sessionID = GetStringFromMap("session_id", payload);
  if (sessionID.err)
    return CreateNGResponseWithError(FieldError("session_id", payload, sessionID.err));
  auto callerID = GetStringFromMap("caller_user_id", payload);
  if (callerID.err)
    return CreateNGResponseWithError(FieldError("caller_user_id", payload, callerID.err));
  return notifyIncomingScreenDisplayed(
      services, {sessionID.value, callerID.value, displayed, false}, &connection, &payload);
}

void OnReceiveCall(const services::Services& services, const HttpRequest& req, HttpResponse& res) {
  const std::string path(SendCallRoute.path);
  CallParameter params;
  if (!BindCallRequest(req, res, SendCallRoute.name, path, params)) return;
  auto outcome = NotifyCall(services, params);
  if (outcome.result.err)
    logging::Error(path, outcome.result.err, "failed to send SDP information");
  res.JSON(200, outcome.result.reply.value_or(CreateOKResponse()));
}

void OnReceiveIncomingScreenDisplayed(const services::Services& services, const HttpRequest& req,
                                      HttpResponse& res) {
  const std::string path(IncomingScreenDisplayedRoute.path);
  IncomingScreenDisplayedParameter params;
  if (!BindCallRequest(req, res, IncomingScreenDisplayedRoute.name, path, params)) return;
  auto result = NotifyIncomingScreenDisplayed(services, params);
  if (result.err) {
    logging::Error(path, result.err,
                   "failed to send incoming screen display notification request notification");
    res.JSON(200, CreateOKResponse());
    return;
  }
  res.JSON(200, result.reply.value_or(CreateOKResponse()));
}

}  // namespace kestrova::calls
