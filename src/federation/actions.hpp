// The administrator's WebSocket actions that show and test the federation
// set-up ("request_network_separate_server",
// "communication_check_to_realtime_server").
#pragma once

#include "registry/socket.hpp"
#include "support/json.hpp"

namespace kestrova::federation {

registry::ActionResult RequestNetworkSeparateServer(const registry::SocketPtr& socket,
                                                    const support::json::object& payload);

registry::ActionResult CommunicationCheckToRealtimeServer(const registry::SocketPtr& socket,
                                                          const support::json::object& payload);

}  // namespace kestrova::federation
