// The WebSocket dispatcher: what happens to a connection when it opens, for
// each text frame, and when it closes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "realtime/ws_handlers.hpp"
#include "registry/socket.hpp"
#include "routes/ws_actions.hpp"
#include "services/services.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"

namespace kestrova::routes {

namespace json = support::json;

// The callbacks that the server hands its WebSocket events to, with the
// action table on the services.
realtime::WsHandlers WebSocketHandlers(const services::Services& services);

void OnConnect(const registry::SocketPtr& connection, std::string_view userAgent);
// One text frame; runs on the task pool, one frame of a connection at a time.
void OnMessage(const ActionTable& actions, const registry::SocketPtr& connection,
               std::string_view message);
// Runs on the task pool after the connection has closed: ends the call the
// socket carried and removes the socket from the registry.
void OnDisconnect(const services::Services& services, const registry::SocketPtr& connection);

// The error reply to a frame that could not be handed to a worker because
// too many wait: the envelope with the frame's "_msgID" when it has one.
std::string BusyReply(std::string_view message);

// Dispatches a decoded frame by its action; returns the reply's error.
KTError Action(const ActionTable& actions, const registry::SocketPtr& connection,
               const json::object& payload, const std::string& action);
// Sends reply in the envelope, with the payload's "_msgID".
KTError Response(const registry::SocketPtr& connection, const json::object* payload,
                 json::object* reply);

}  // namespace kestrova::routes
