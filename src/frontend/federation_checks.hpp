// The administrator's WebSocket actions that show and test the federation
// set-up ("request_network_separate_server",
// "communication_check_to_realtime_server").
#pragma once

#include "handling/action.hpp"
#include "services/services.hpp"
#include "support/json.hpp"

namespace kestrova::frontend {

handling::ActionResult RequestNetworkSeparateServer(const registry::SocketPtr& socket,
                                                    const support::json::object& payload);

handling::ActionResult CommunicationCheckToRealtimeServer(const services::Services& services,
                                                          const registry::SocketPtr& socket,
                                                          const support::json::object& payload);

}  // namespace kestrova::frontend
