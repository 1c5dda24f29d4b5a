// Authentication and presence: the WebSocket actions that log a socket in
// and report or ask connect states.
#pragma once

#include <vector>

#include "handling/action.hpp"
#include "registry/socket.hpp"
#include "services/services.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"

namespace kestrova::frontend {

namespace json = support::json;
using handling::ActionResult;
using registry::SocketPtr;

ActionResult Auth(const SocketPtr& connection, const json::object& payload);
ActionResult AnswerConnectState(const services::Services& services, const SocketPtr& connection,
                                const json::object& payload);
ActionResult RequestModifyConnectAuto(const SocketPtr& connection, const json::object& payload);
// Merges per-server states: online > busy > away > offline.
Result<json::object> MergeOnlineStatus(const json::object& local,
                                       const std::vector<json::object>& replies);

}  // namespace kestrova::frontend
