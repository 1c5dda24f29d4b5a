/*
 * Moves the slow remainder of a WebSocket action to another pool and writes its reply from there.
 * ReplyLater takes the current hold and posts a task, which runs rest and passes the result to
 * FinishAction; that logs the error and has SendReply encode and send the reply. When nothing is
 * posted, the result goes back to the caller instead.
 */
#include "handling/reply_later.hpp"

#include <exception>
#include <memory>

#include "handling/reply.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "support/record.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::handling {

namespace json = support::json;

ActionResult ReplyLater(tasks::TaskPool& forwarding, const registry::SocketPtr& connection,
                        const json::object& payload, std::string action,
                        std::function<ActionResult()> rest, std::function<ActionResult()> refused) {
  auto hold = tasks::TakeHold();
  if (!hold) return rest();
  // The task may run after this call has returned, so it needs its own copy of the payload to read
  // "_msgID" from.
  auto frame = std::make_shared<const json::object>(payload);
  bool posted = forwarding.TryPost([connection, frame, action = std::move(action),
                                    rest = std::move(rest), hold = std::move(hold)] {
    logging::FlushScope flushAtEnd;  // the rest's log lines in one write
    ActionResult result;
    try {
      result = rest();
    } catch (const std::exception& e) {
      // The reply is lost with the fault; the connection reads on when the
      // hold goes with this task.
      logging::Error("panic", KTError::New(e.what()), "recovered from a fault in a task");
      return;
    }
    if (auto err = FinishAction(connection, *frame, action, std::move(result))) {
      logging::Infof(action, "[{}] {}", action, err.Error());
    }
  });
  // The task writes the reply from here on; returning one as well would answer the frame twice.
  // After a refused post, rest is already moved from and cannot be run here.
  if (posted) return {};
  if (refused) return refused();
  return CreateOKResponseWithError(std::nullopt, KTError::New(tasks::BusyText));
}

KTError FinishAction(const registry::SocketPtr& connection, const json::object& payload,
                     const std::string& action, ActionResult result) {
  // An error does not hold back the reply: a result with both is logged and sent.
  if (result.err) logging::Error(action, result.err, "an error occurred in the WebSocket API");
  if (result.reply) return SendReply(connection, &payload, &*result.reply);
  return {};
}

KTError SendReply(const registry::SocketPtr& connection, const json::object* payload,
                  json::object* reply) {
  if (!connection) return KTError::New("session is nil");
  if (!payload) return KTError::New("payload is nil");
  if (!reply) return KTError::New("response is nil");
  // The id is copied with its JSON type, so 7 comes back as 7 and not "7". A payload without one
  // leaves the reply as it is.
  if (auto it = payload->find("_msgID"); it != payload->end()) (*reply)["_msgID"] = it->value();
  std::string text;
  try {
    text = support::EncodeMap(*reply);
  } catch (const std::exception& e) {
    return KTError::Newf("failed to convert response message to JSON: response:[{}] error:[{}]",
                         support::PlusV(*reply), e.what());
  }
  connection->Send(std::make_shared<const std::string>(std::move(text)));
  return {};
}

}  // namespace kestrova::handling
