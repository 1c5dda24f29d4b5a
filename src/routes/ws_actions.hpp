// The WebSocket action table: the features' action tables joined.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "handling/action.hpp"
#include "services/services.hpp"

namespace kestrova::routes {

// Every feature's actions, in the order of the features, their handlers on
// the services.
std::vector<handling::WsAction> WsActions(const services::Services& services);

// Every action by its exact, case-sensitive name.
using ActionTable = std::unordered_map<std::string, handling::ActionHandler>;
ActionTable ActionsByName(const services::Services& services);

}  // namespace kestrova::routes
