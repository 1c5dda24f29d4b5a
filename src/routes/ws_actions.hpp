// The WebSocket action table: the features' action tables joined.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "handling/action.hpp"

namespace kestrova::routes {

// Every feature's actions, in the order of the features.
std::vector<handling::WsAction> WsActions();

// Every action by its exact, case-sensitive name.
const std::unordered_map<std::string, handling::ActionHandler>& ActionTable();

}  // namespace kestrova::routes
