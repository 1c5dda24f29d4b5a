// The shape of every WebSocket action handler: the connection and the
// frame's JSON object in, a reply map or nothing and an error or nothing
// out. The dispatcher wraps the reply in the envelope and logs the error.
#pragma once

#include "registry/socket.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"

#include <functional>
#include <optional>

namespace kestrova::handling {

struct ActionResult {
  std::optional<support::json::object> reply;
  KTError err;
};
using ActionHandler = std::function<ActionResult(const registry::SocketPtr&, const support::json::object&)>;

}  // namespace kestrova::handling
