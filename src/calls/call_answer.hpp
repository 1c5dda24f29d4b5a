// Answering and hanging up: the caller hears the answer, the answering
// user's other devices hear that the call was taken or refused, both call
// records move on, and the other servers' copies of them follow.
#pragma once

#include <string>

#include "calls/after_release.hpp"
#include "calls/call_parameters.hpp"
#include "handling/action.hpp"
#include "handling/http.hpp"
#include "registry/registry.hpp"
#include "registry/socket.hpp"
#include "services/services.hpp"
#include "support/json.hpp"

namespace kestrova::calls {

namespace json = support::json;
using handling::ActionResult;
using handling::HttpRequest;
using handling::HttpResponse;
using registry::SocketPtr;

// Delivers an answer of answererID (whose session the caller has already
// checked, with no view held) and moves both call records on, under the
// caller's write view. forward: network separation is on and the answer
// is not itself a forwarded copy. Posts to other servers and log lines
// land in after, to run once the view is released.
ActionResult NotifyCallAnswer(registry::WriteView& view, const CallAnswerParameter& param,
                              const std::string& answererID, bool forward, AfterRelease& after);

// Ends the call between param.UserID and param.HungUpUserID: the other
// party's sockets hear of it and both records go idle. The first form
// takes the write view itself.
ActionResult NotifyHungUp(const services::Services& services, const HungUpParameter& param);
ActionResult NotifyHungUp(registry::WriteView& view, const HungUpParameter& param,
                          AfterRelease& after);

// WebSocket actions.
ActionResult CallAnswer(const services::Services& services, const SocketPtr& connection,
                        const json::object& payload);
ActionResult HungUp(const services::Services& services, const SocketPtr& connection,
                    const json::object& payload);

// HTTP routes, posted by the other servers.
void OnReceiveCallAnswer(const HttpRequest& req, HttpResponse& res);
void OnReceiveCallAnswerToSelf(const HttpRequest& req, HttpResponse& res);
void OnReceiveCallAnswerToSelfWhenDisconnected(const HttpRequest& req, HttpResponse& res);
void OnReceiveHungUp(const services::Services& services, const HttpRequest& req, HttpResponse& res);
void OnReceiveUpdateCallState(const HttpRequest& req, HttpResponse& res);
void OnReceiveDeleteCallState(const HttpRequest& req, HttpResponse& res);

}  // namespace kestrova::calls
