// The shape of every WebSocket action handler: the connection and the
// frame's JSON object in, a reply map or nothing and an error or nothing
// out. The dispatcher wraps the reply in the envelope and logs the error.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "registry/socket.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"

namespace kestrova::handling {

struct ActionResult {
  std::optional<support::json::object> reply;
  KTError err;
};
using ActionHandler =
    std::function<ActionResult(const registry::SocketPtr&, const support::json::object&)>;

// One entry of a feature's action table: the action's exact, case-sensitive
// name, which also tags the dispatcher's log lines about it, and its
// handler (on a task, one frame of a connection at a time).
struct WsAction {
  std::string_view name;
  ActionHandler handler;
};

}  // namespace kestrova::handling
