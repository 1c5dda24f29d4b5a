#include "calls/call_termination.hpp"

#include "calls/call_answer.hpp"
#include "calls/call_delivery.hpp"
#include "calls/call_routes.hpp"
#include "calls/replies.hpp"
#include "config/config.hpp"
#include "db/queries.hpp"
#include "fanout/delivery.hpp"
#include "federation/forwarding.hpp"
#include "federation/server_identity.hpp"
#include "logging/log.hpp"

namespace kestrova::calls {

namespace {

// How often the look-ups are made again when the caller's call changes
// between them and the view; after that the caller counts as local.
constexpr int maxPreparations = 3;

}  // namespace

bool TerminateCallSequence(registry::WriteView& view, const registry::SocketPtr& socket,
                           CallTermination& state) {
  const std::string userID = socket->Get("userId");
  const std::string sessionID = socket->Get("session_id");
  const std::string socketID = socket->Get("socketId");
  auto& after = state.after;

  const auto* user = view.Find(userID);
  if (!user) {
    after.LogError("", MissingUser(userID).AddErrorTrace(
                           "unable to get user information: userID:[{}]", userID));
    return true;
  }
  const registry::WebRTCInfo call = user->WebRTC;
  const std::string& target = call.TargetUserID;
  const std::string peerURL =
      target.empty() ? std::string() : federation::GetUrlToCall(view, target).value;
  // The call belongs to another socket of the user.
  if (!call.SocketID.empty() && call.SocketID != socketID) return true;

  const bool separation = config::IsUseNetworkSeparation();
  if (!target.empty()) {
    if (call.SocketID == socketID) {
      // Ringing out or in a call from this socket: as if the user hung up.
      HungUpParameter hangUp{sessionID, userID, target};
      auto result = NotifyHungUp(view, hangUp, after);
      if (result.err) after.LogError("", result.err);
      // The other servers hold copies of the call, and the other party may
      // be connected to one of them: without the hang-up it would stay
      // marked as in this call for good.
      if (separation) {
        after.Add([&pools = after.Services().tasks, hangUp] {
          federation::AsyncRequestToOthers(pools, HungUpRoute.ForwardPath(), hangUp);
        });
      }
    } else {
      // Ringing in, never answered: the call is declined in this session's
      // name.
      if (!state.prepared || state.callerURL != peerURL) {
        if (state.preparations < maxPreparations) {
          state.prepared = false;
          state.callerURL = peerURL;
          return false;
        }
        state.callerIsLocal = true;
      }
      // A closed socket ends the call whatever its session's state: an
      // expired session is only logged, so that the caller is not left
      // ringing.
      if (state.sessionErr) {
        after.LogError("", state.sessionErr.AddErrorTrace(
                               "failed to fetch session information: sessionID:[{}]", sessionID));
      }
      CallAnswerParameter decline;
      decline.SessionID = sessionID;
      decline.AnswerUserID = target;
      decline.AnswerStatus = "decline";
      decline.AnswerFrom = peerURL;
      decline.IsInternal = state.callerIsLocal;
      decline.From = call.From;
      decline.SocketID = socketID;
      decline.ErrorNo = "rs_error_not_response";
      auto result = NotifyCallAnswer(view, decline, userID, separation, after);
      if (result.err) after.LogError("", result.err);
    }
  }

  // The user's other sockets drop whatever call screen they show.
  const auto cancel = AnswerStatusFrame(target, "cancel");
  auto encoded = EncodeFrame(cancel);
  if (encoded.err) {
    after.LogError("", KTError::Newf("failed to parse request parameters: params:[{}] error:[{}]",
                                     support::PlusV(cancel), encoded.err.Error()));
  } else if (!view.Find(userID)) {
    after.LogError(
        "",
        MissingUser(userID).AddErrorTrace(
            "unable to get socket ID due to failure to get user information"),
        "failed to get the socket ID of the destination of the call cancellation notification");
  } else {
    fanout::VanishedSockets vanished;
    (void)fanout::Deliver(fanout::OneUser(userID),
                          fanout::Frames::One(std::move(encoded.value), ""),
                          {.offline = fanout::Policy::Offline::Reach,
                           .expired = fanout::Policy::Expired::Reach,
                           .excludedSocketID = socketID,
                           .callersView = &view,
                           .logLater = &vanished});
    if (!vanished.sockets.empty()) after.Add([vanished = std::move(vanished)] { vanished.Log(); });
  }

  if (!peerURL.empty()) {
    after.Add([&pools = after.Services().tasks, peerURL, target, userID, socketID, separation] {
      auto local = federation::MatchLocalCall(peerURL);
      if (local.err) {
        logging::Error("", local.err,
                       "Unable to determine if the call is coming from within the local network");
      }
      if (local.value || !separation) return;
      federation::AsyncRequestToOthers(pools, CallAnswerToSelfWhenDisconnectedRoute.ForwardPath(),
                                       json::object{{"from_user_id", target},
                                                    {"answer_status", "cancel"},
                                                    {"message", ""},
                                                    {"user_id", userID},
                                                    {"socket_id", socketID}});
    });
  }
  return true;
}

void PrepareCallTermination(const registry::SocketPtr& socket, CallTermination& state) {
  state.prepared = true;
  ++state.preparations;
  state.sessionErr = {};
  state.callerIsLocal = true;
  try {
    // A look-up that leaves the registry alone: this socket's entry is the
    // hook's to remove, and removing the user here would lose the call.
    state.sessionErr = db::FetchSession(socket->Get("session_id")).err;
    if (config::IsUseNetworkSeparation()) {
      auto local = federation::MatchLocalCall(state.callerURL);
      if (local.err) {
        logging::Error("", local.err,
                       "Unable to determine if the call is coming from within the local network");
      }
      // A caller whose place cannot be told counts as connected here.
      state.callerIsLocal = local.value || local.err;
    }
  } catch (const std::exception& e) {
    state.sessionErr = KTError::New(e.what());
  }
}

}  // namespace kestrova::calls
