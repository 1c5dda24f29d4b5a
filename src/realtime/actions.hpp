// The WebSocket action handlers of the front end and the dispatch table
// that names every action.
#pragma once

#include "registry/socket.hpp"
#include "support/json.hpp"

#include <string>
#include <unordered_map>

namespace kestrova::realtime {

namespace json = support::json;
using registry::ActionResult;
using registry::SocketPtr;

// Authentication and presence.
ActionResult auth(const SocketPtr& connection, const json::object& payload);
ActionResult answerConnectState(const SocketPtr& connection, const json::object& payload);
ActionResult requestModifyConnectAuto(const SocketPtr& connection, const json::object& payload);
// Merges per-server states: online > busy > away > offline.
Result<json::object> mergeOnlineStatus(const json::object& local,
                                       const std::vector<json::object>& replies);

// Cross-device self notifications.
ActionResult requestRoomInviteMyself(const SocketPtr& connection, const json::object& payload);
ActionResult requestMessageReadMyself(const SocketPtr& connection, const json::object& payload);
ActionResult requestMemberApprovalMyself(const SocketPtr& connection, const json::object& payload);
ActionResult requestContactApprovalMyself(const SocketPtr& connection, const json::object& payload);

// Every action by its exact, case-sensitive name.
const std::unordered_map<std::string, registry::ActionHandler>& ActionTable();

}  // namespace kestrova::realtime
