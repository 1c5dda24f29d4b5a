// WebSocket actions whose reply waits on another server. The handler does
// its local part on its worker and hands the rest here: the rest runs on
// the forwarding pool, whose workers may wait on peers, so the default
// pool's workers (authentication, presence, deliveries) never do. The
// connection reads its next frame only once this reply is written, as if
// the handler had waited itself.
#pragma once

#include <functional>
#include <string>

#include "handling/action.hpp"
#include "registry/socket.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::handling {

// Runs rest on forwarding (the forwarding pool), which finishes the action
// with its result (FinishAction); the handler returns what this returns.
// When that pool's queue is full, rest is dropped and the result is
// refused's (by default "ok" with the busy error). Outside a connection's
// task (a direct call, which holds no connection's reads) rest runs at once
// and its result is returned.
ActionResult ReplyLater(tasks::TaskPool& forwarding, const registry::SocketPtr& connection,
                        const support::json::object& payload, std::string action,
                        std::function<ActionResult()> rest,
                        std::function<ActionResult()> refused = {});

// What the dispatcher does with a handler's result: logs its error under
// the action's name and writes its reply, if any (SendReply). Returns the
// failure to write the reply.
KTError FinishAction(const registry::SocketPtr& connection, const support::json::object& payload,
                     const std::string& action, ActionResult result);

// Writes reply in the envelope, with the payload's "_msgID".
KTError SendReply(const registry::SocketPtr& connection, const support::json::object* payload,
                  support::json::object* reply);

}  // namespace kestrova::handling
