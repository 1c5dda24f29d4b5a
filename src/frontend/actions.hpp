// The WebSocket actions of the front end: authentication and presence, the
// self notifications a device reports, and the federation checks.
#pragma once

#include <vector>

#include "handling/action.hpp"
#include "services/services.hpp"

namespace kestrova::frontend {

// The actions whose handlers tag their log lines and late replies with the
// action's name.
inline constexpr std::string_view AuthAction = "connect_s";
inline constexpr std::string_view GetConnectAction = "get_connect";
inline constexpr std::string_view ModifyConnectAutoAction = "request_modify_connect_auto";
inline constexpr std::string_view CommunicationCheckToRealtimeServerAction =
    "communication_check_to_realtime_server";

std::vector<handling::WsAction> WsActions(const services::Services& services);

}  // namespace kestrova::frontend
