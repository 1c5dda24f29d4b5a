/*
 * Authenticates WebSocket connections and registers them under their user, answers which state
 * users are in, and stores the state a device reports. Auth writes socketId and session_id to the
 * connection, and RequestModifyConnectAuto reads them back to find its registry entry, so it has
 * to come after Auth. AnswerConnectState reads the registry and, when other servers must be asked,
 * leaves the reply to the forwarding pool, where MergeOnlineStatus joins their answers. Sessions
 * are fetched before a registry view is opened, and log lines are written after it closes.
 */
#include "frontend/presence.hpp"

#include "config/config.hpp"
#include "db/db.hpp"
#include "federation/forwarding.hpp"
#include "frontend/actions.hpp"
#include "frontend/service.hpp"
#include "handling/mapper.hpp"
#include "handling/reply.hpp"
#include "handling/reply_later.hpp"
#include "handling/requests.hpp"
#include "handling/sessions.hpp"
#include "logging/log.hpp"
#include "registry/registry.hpp"
#include "support/text.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::frontend {

using namespace handling;

namespace {

KTError sessionIDError(const json::object& payload, const KTError& err) {
  return KTError::Newf("failed to get \"session_id\": payload:[{}] error:[{}]",
                       support::PlusV(payload), err.Error());
}

// Any error from the session fetch is answered with the same error_no; the cause itself stays in
// the traced error.
handling::ActionResult sessionUnknown(const KTError& err, const std::string& sessionID) {
  auto traced = err.AddErrorTrace("failed to fetch session information: sessionID:[{}]", sessionID);
  return CreateNGResponseWithError(traced, json::object{{"error_no", "rs_error_session_unknown"}});
}

// The rank of a state when merging: only a higher rank replaces.
int stateRank(const json::value& v) {
  // The value -1 marks anything that is not one of the four states. MergeOnlineStatus tests for it
  // by its sign.
  if (!v.is_string()) return -1;
  const auto& s = v.get_string();
  if (s == "online") return 3;
  if (s == "busy") return 2;
  if (s == "away") return 1;
  if (s == "offline") return 0;
  return -1;
}

}  // namespace

ActionResult Auth(const SocketPtr& connection, const json::object& payload) {
  // A repeated authentication on one socket is answered with ok and changes nothing, even when its
  // payload names another session.
  if (auto existing = connection->Get("socketId"); !existing.empty()) {
    logging::Infof(AuthAction, "duplicate authentication: [{}]", existing);
    return {CreateOKResponse(), {}};
  }
  auto sessionID = GetStringFromMap("session_id", payload);
  if (sessionID.err) return CreateNGResponseWithError(sessionIDError(payload, sessionID.err));
  auto session = handling::FetchSession(sessionID.value);
  if (session.err) return sessionUnknown(session.err, sessionID.value);
  const auto& s = session.value;
  // This must stop before the keys are set, since the registry files every socket under its user
  // ID.
  if (s.UserID.empty()) return CreateNGResponseWithError(KTError::New("user id is not present"));

  std::string socketID = support::NewEventID();
  // The keys are set before the socket is registered, so that a disconnect from here on can find
  // the entry to remove. The IsClosed check at the end of the block covers a close that came
  // earlier.
  connection->Set("socketId", socketID);
  connection->Set("userId", s.UserID);
  connection->Set("session_id", sessionID.value);

  {
    // One write view spans the whole registration, so the entry is filled in, or removed again,
    // before other users of the registry see it.
    registry::WriteView view;
    auto& info = view.FindOrAdd(s.UserID);
    // A newly added record has no user ID yet. RequestModifyConnectAuto treats a record with an
    // empty one as no user.
    if (info.UserID.empty()) info.UserID = s.UserID;
    // A session without a stored state leaves the state in the registry as it was.
    if (!s.ConnectState.empty()) info.SetConnectState(s.ConnectState);

    auto webrtc = payload.find("webrtc");
    // The two defaults are opposite: without either key the socket is callable but cannot share
    // its screen. Only the string "on" counts as on, so a boolean true for webrtc makes it not
    // callable.
    bool callable = webrtc == payload.end() ||
                    (webrtc->value().is_string() && webrtc->value().get_string() == "on");
    auto screen = payload.find("screen");
    bool screenShareable = screen != payload.end() && screen->value().is_string() &&
                           screen->value().get_string() == "on";
    std::string deviceType;
    // When neither test matches, the device type stays empty.
    if (support::IsIOSUserAgent(s.SessionData.UserAgent))
      deviceType = "iOS";
    else if (support::IsAndroidUserAgent(s.SessionData.UserAgent))
      deviceType = "Android";

    // The session keeps the states of its other sockets; the rest of it
    // is what the database says now.
    auto& entry = view.AddSocket(s.UserID, sessionID.value, socketID, connection);
    entry.Expire = s.Expiration;
    entry.Callable = callable;
    entry.ScreenShareable = screenShareable;
    entry.SetDeviceType(std::move(deviceType));
    entry.DeviceToken = s.DeviceToken.value_or("");
    // A socket that closed before its keys were set was not removed by the
    // disconnect path; it must not stay registered.
    if (connection->IsClosed()) view.Delete(s.UserID, sessionID.value, socketID);
  }
  logging::Infof(AuthAction, "Authenticated. UserID: [{}]", s.UserID);
  return {CreateOKResponse(json::object{
              {"use_network_separate", config::IsUseNetworkSeparation() ? "on" : "off"},
              {"exist_relay_server", config::ValidateNodeConnection()}}),
          {}};
}

ActionResult AnswerConnectState(const services::Services& services, const SocketPtr& connection,
                                const json::object& payload) {
  auto sessionID = GetStringFromMap("session_id", payload);
  if (sessionID.err) return CreateNGResponseWithError(sessionIDError(payload, sessionID.err));
  auto session = handling::FetchSession(sessionID.value);
  if (session.err) return sessionUnknown(session.err, sessionID.value);
  if (session.value.UserID.empty())
    return CreateNGResponseWithError(KTError::New("user id is not present"));
  auto userIDs = GetStringArrayFromMap("user_id", payload);
  if (userIDs.err) {
    return CreateNGResponseWithError(
        KTError::Newf("failed to get user IDs: payload:[{}] error:[{}]", support::PlusV(payload),
                      userIDs.err.Error()));
  }
  json::object states;
  {
    registry::ReadView view;
    for (const auto& id : userIDs.value) {
      // A repeated ID is looked up once, though the request to other servers carries the list as
      // it was received.
      if (states.contains(id)) continue;
      states[id] = view.GetStateByUserID(id);
    }
  }
  if (!federation::NeedRequestToOther(payload)) {
    return {CreateOKResponse(json::object{{"connect_state", std::move(states)}}), {}};
  }
  GetConnectStateRequestParameter param;
  param.SessionID = sessionID.value;
  param.UserIDs.Values = userIDs.value;
  // The other servers' answers may take up to their deadline: they are
  // waited for on the forwarding pool, and the reply is written from there.
  auto merge = [&pools = services.tasks, states, param]() -> ActionResult {
    // This runs after AnswerConnectState may have returned, so the states and the parameters were
    // captured by copy. The pools are captured by reference and must outlive the task.
    auto forwarded = federation::RequestToOthers(pools, GetConnectStateRoute.ForwardPath(), param);
    json::object answered = states;
    if (!forwarded.replies.empty()) {
      auto merged = MergeOnlineStatus(answered, forwarded.replies);
      if (merged.err) {
        // A failed merge is only logged: the reply is still ok and carries this server's own
        // states.
        logging::Error(GetConnectAction, merged.err, "failed to merge online status");
      } else {
        answered = std::move(merged.value);
      }
    }
    return {CreateOKResponse(json::object{{"connect_state", std::move(answered)}}), {}};
  };
  // Too many replies wait on other servers already: this one says what this
  // server knows, as when the others do not answer.
  auto localOnly = [states]() -> ActionResult {
    // The client gets an ok reply, and the reason the other servers were left out travels beside
    // it as the error.
    return {CreateOKResponse(json::object{{"connect_state", states}}),
            KTError::Newf("the states of other servers were not asked: {}", tasks::BusyText)};
  };
  return ReplyLater(services.tasks.Forwarding(), connection, payload, std::string(GetConnectAction),
                    std::move(merge), std::move(localOnly));
}

// The local states go in first, then the replies in order, and an equal rank keeps the earlier
// value. Local u1 "away" with replies u1 "busy" and then u1 "offline", u2 "online" gives u1 "busy"
// and u2 "online".
Result<json::object> MergeOnlineStatus(const json::object& local,
                                       const std::vector<json::object>& replies) {
  std::vector<json::value> items;
  items.emplace_back(local);
  for (const auto& reply : replies) {
    auto result = reply.find("result");
    if (result == reply.end() || !result->value().is_string() ||
        result->value().get_string() != "ok") {
      continue;
    }
    auto states = reply.find("connect_state");
    // An ok reply without states becomes a null that the loop below skips. States of any other
    // kind than an object fail the whole merge.
    items.push_back(states == reply.end() ? json::value(nullptr) : states->value());
  }
  json::object merged;
  for (const auto& item : items) {
    if (item.is_null()) continue;
    if (!item.is_object()) {
      return {
          {},
          KTError::Newf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                        support::KindName(item))
              .AddErrorTrace("failed to convert online status information to map: item:[{}]",
                             support::PlusV(item))};
    }
    for (const auto& kv : item.get_object()) {
      auto it = merged.find(kv.key());
      if (it == merged.end()) {
        // The first value seen for a user is taken as it is, even when it is not a known state.
        merged[kv.key()] = kv.value();
        continue;
      }
      int current = stateRank(it->value());
      if (current < 0) continue;  // outside the vocabulary: kept
      int incoming = stateRank(kv.value());
      // "offline" gives way to anything but another "offline", even an unknown state: "offline"
      // then "lunch" gives "lunch". Any other known state yields only to a higher rank, so "away"
      // then "lunch" stays "away", as -1 is not above 1.
      bool replace = current == 0
                         ? !(kv.value().is_string() && kv.value().get_string() == "offline")
                         : incoming > current;
      if (replace) it->value() = kv.value();
    }
  }
  return {std::move(merged), {}};
}

// The payload's session decides the user, but the state is stored under the session the socket
// authenticated with. If that session is not among this user's sessions, nothing changes.
ActionResult RequestModifyConnectAuto(const SocketPtr& connection, const json::object& payload) {
  std::string socketID = connection->Get("socketId");
  if (socketID.empty())
    return CreateOKResponseWithError(std::nullopt, KTError::New("unknown socket"));
  auto sessionID = GetStringFromMap("session_id", payload);
  if (sessionID.err) return CreateNGResponseWithError(sessionIDError(payload, sessionID.err));
  auto connectState = GetStringFromMap("connect_state", payload);
  if (connectState.err) {
    return CreateNGResponseWithError(
        KTError::Newf("failed to get \"connect_state\": payload:[{}] error:[{}]",
                      support::PlusV(payload), connectState.err.Error()));
  }
  auto session = handling::FetchSession(sessionID.value);
  if (session.err) return sessionUnknown(session.err, sessionID.value);
  const std::string& userID = session.value.UserID;

  std::string ownSession = connection->Get("session_id");
  // The outcome is only noted while the registry is locked; logging and replying wait until the
  // view is gone.
  enum class Outcome { Changed, NoUser, NoSocket, NoSession } outcome = Outcome::Changed;
  {
    registry::WriteView view;
    auto* info = view.Find(userID);
    if (!info || info->UserID.empty()) {
      outcome = Outcome::NoUser;
    } else if (ownSession.empty()) {
      outcome = Outcome::NoSocket;
    } else if (auto it = info->Sessions.find(ownSession); it != info->Sessions.end()) {
      // The state is kept per socket, so two sockets of one session do not overwrite each other,
      // while a later report from the same socket replaces its earlier one.
      it->second.AutoState[socketID] = connectState.value;
    } else {
      outcome = Outcome::NoSession;
    }
  }
  // A missing user or session is logged and still answered with ok. Only the missing socket
  // session returns an error beside the reply.
  switch (outcome) {
    case Outcome::NoUser:
      logging::Infof(ModifyConnectAutoAction, "unable to get user information: userID:[{}]",
                     userID);
      break;
    case Outcome::NoSocket:
      return CreateOKResponseWithError(std::nullopt, KTError::New("unknown socket"));
    case Outcome::NoSession:
      logging::Infof(ModifyConnectAutoAction,
                     "unable to get user session information: userID:[{}] sessionID:[{}]", userID,
                     ownSession);
      break;
    case Outcome::Changed:
      break;
  }
  return {CreateOKResponse(), {}};
}

}  // namespace kestrova::frontend
