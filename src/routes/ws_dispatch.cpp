/*
 * Carries a WebSocket connection from its opening to its end. Each frame is parsed, matched by its
 * "action" text against one shared table and given to that handler, whose result goes through
 * FinishAction. Malformed frames and unknown actions end in a log line without a reply. At the
 * close, the keys stored on the connection tell which registry entry to remove.
 */
#include "routes/ws_dispatch.hpp"

#include "calls/call_termination.hpp"
#include "handling/reply.hpp"
#include "handling/reply_later.hpp"
#include "logging/log.hpp"
#include "realtime/connection.hpp"
#include "registry/registry.hpp"
#include "routes/ws_actions.hpp"
#include "support/record.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::routes {

realtime::WsHandlers WebSocketHandlers(const services::Services& services) {
  // Copies of the callback share this one table; being const, it can be read for several
  // connections at once without a lock.
  auto actions = std::make_shared<const ActionTable>(ActionsByName(services));
  return {OnConnect,
          [actions](const registry::SocketPtr& connection, std::string_view message) {
            OnMessage(*actions, connection, message);
          },
          [services](const registry::SocketPtr& connection) { OnDisconnect(services, connection); },
          BusyReply};
}

void OnConnect(const registry::SocketPtr& connection, std::string_view userAgent) {
  logging::Infof("", "Connected. RemoteAddr: [{}], UserAgent: [{}]",
                 realtime::RemoteAddrOf(connection), userAgent);
}

void OnMessage(const ActionTable& actions, const registry::SocketPtr& connection,
               std::string_view message) {
  auto [value, err] = support::Parse(message);
  // Valid JSON of another kind, such as [1, 2], becomes an error here, so get_object below is
  // reached only with an object.
  if (!err && !value.is_object()) {
    err = KTError::Newf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                        support::KindName(value));
  }
  if (err) {
    logging::Errorf("", err, "message parse error: message:[{}] remoteAddr:[{}]", message,
                    realtime::RemoteAddrOf(connection));
    return;
  }
  const auto& payload = value.get_object();
  auto it = payload.find("action");
  if (it == payload.end() || !it->value().is_string()) {
    logging::Error(
        "", KTError::Newf("message parse error(cast type to string): message:[{}] remoteAddr:[{}]",
                          message, realtime::RemoteAddrOf(connection)));
    return;
  }
  std::string action(it->value().get_string());
  if (auto actionErr = Action(actions, connection, payload, action)) {
    logging::Infof(action, "[{}] {}", action, actionErr.Error());
  }
}

std::string BusyReply(std::string_view message) {
  auto reply = handling::CreateNGResponse(KTError::New(tasks::BusyText));
  // The frame is parsed just for its "_msgID", copied as the JSON value it is: 7 stays a number,
  // "7" a text. A frame that does not parse still gets the busy reply, without an id.
  auto [value, err] = support::Parse(message);
  if (!err && value.is_object()) {
    if (auto it = value.get_object().find("_msgID"); it != value.get_object().end())
      reply["_msgID"] = it->value();
  }
  return support::EncodeMap(reply);
}

KTError Action(const ActionTable& actions, const registry::SocketPtr& connection,
               const json::object& payload, const std::string& action) {
  logging::Infof("Action", "----- action type:  {} -----", action);
  auto it = actions.find(action);
  if (it == actions.end()) {
    logging::Infof(action, "type {} is not found. remoteAddr: {}", action,
                   realtime::RemoteAddrOf(connection));
    // An empty error, so OnMessage adds no second log line for an unknown action.
    return {};
  }
  // A handler whose reply waits on another server returns nothing here and
  // finishes the same way later (handling::ReplyLater).
  return handling::FinishAction(connection, payload, action, it->second(connection, payload));
}

KTError Response(const registry::SocketPtr& connection, const json::object* payload,
                 json::object* reply) {
  return handling::SendReply(connection, payload, reply);
}

void OnDisconnect(const services::Services& services, const registry::SocketPtr& connection) {
  std::string userID = connection->Get("userId");
  std::string sessionID = connection->Get("session_id");
  std::string socketID = connection->Get("socketId");
  logging::Infof("", "Disconnected. RemoteAddr: [{}], UserID[{}]",
                 realtime::RemoteAddrOf(connection),
                 userID.empty() ? std::string("<nil>") : userID);
  // Delete needs all three ids; a connection that lacks one has only its log line written.
  if (userID.empty() || sessionID.empty() || socketID.empty()) return;
  // The call the socket carried ends under the same write view that
  // removes the socket, so that nothing can reach the socket's call
  // between the two. The sequence may first need database look-ups, made
  // with the view let go; then it runs again under a new one. Its log
  // lines and posts wait until the view is released.
  calls::CallTermination termination(services);
  // Keeps the exception's text until the view is gone, because nothing may be logged while the
  // registry is locked.
  std::string fault;
  for (bool done = false; !done;) {
    {
      // The inner block ends the view before PrepareCallTermination runs: its database look-ups
      // must not hold up the registry's other users.
      registry::WriteView view;
      try {
        done = calls::TerminateCallSequence(view, connection, termination);
      } catch (const std::exception& e) {
        fault = e.what();
        done = true;
      }
      // Only the last round deletes, so the socket is still listed when the sequence runs again.
      // After an exception done is true as well, and the closed socket does not stay behind in the
      // registry.
      if (done) view.Delete(userID, sessionID, socketID);
    }
    if (!done) calls::PrepareCallTermination(connection, termination);
  }
  // Reached after an exception too, with whatever termination.after holds by then.
  termination.after.Run();
  if (!fault.empty()) logging::Error("panic", KTError::New(fault), "call termination failed");
}

}  // namespace kestrova::routes
