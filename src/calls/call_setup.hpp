// Ringing: a call request rings the callee's devices, pushes to its phones
// and records the call on both parties; a callee's app asks whether a
// caller still rings; a callee's device reports that it shows the
// incoming-call screen.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "calls/call_parameters.hpp"
#include "fanout/notification_targets.hpp"
#include "handling/action.hpp"
#include "handling/http.hpp"
#include "registry/socket.hpp"
#include "services/services.hpp"
#include "support/json.hpp"

namespace kestrova::calls {

namespace json = support::json;
using handling::ActionResult;
using handling::HttpRequest;
using handling::HttpResponse;
using registry::SocketPtr;

// NotifyCall's reply, and what the call set-up left behind on this server.
struct CallOutcome {
  ActionResult result;
  std::string callerID;    // the session's user, once known
  bool recorded = false;   // both parties' call records were written here
  bool reachable = false;  // a socket here rang, or a push to the callee went out from here
};

// Checks the caller's session, rings the callee's devices here, pushes to
// its phones and records the call. Takes the registry's write view itself,
// after every database look-up; the push starts once it is released.
CallOutcome NotifyCall(const services::Services& services, const CallParameter& param);

// The callee's push targets. An iOS phone on which the user logged in more
// than once shows one VoIP token in several sessions: only the newest
// session of each such group is kept, and the others are deleted from the
// database.
Result<fanout::NotifyTargets> FetchCallNotifyTargets(const std::string& userID);

// Tells the caller's sockets that the callee's device shows the incoming
// call, and the other servers unless this is a forwarded copy.
ActionResult NotifyIncomingScreenDisplayed(const services::Services& services,
                                           const IncomingScreenDisplayedParameter& param);

// WebSocket actions.
ActionResult Call(const services::Services& services, const SocketPtr& connection,
                  const json::object& payload);
ActionResult CheckIncomingCall(const SocketPtr& connection, const json::object& payload);
ActionResult RequestIncomingScreenDisplayed(const services::Services& services,
                                            const SocketPtr& connection,
                                            const json::object& payload);

// HTTP routes, posted by the other servers.
void OnReceiveCall(const services::Services& services, const HttpRequest& req, HttpResponse& res);
void OnReceiveIncomingScreenDisplayed(const services::Services& services, const HttpRequest& req,
                                      HttpResponse& res);

namespace detail {

// Positions of the iOS targets that an older session of the same phone
// makes stale: of the targets sharing one non-empty VoIP token, all but the
// one whose SessionID10 is greatest as text (the later one on a tie).
std::vector<std::size_t> staleIOSTargets(const std::vector<fanout::IOSNotifyTarget>& targets);

}  // namespace detail

}  // namespace kestrova::calls
