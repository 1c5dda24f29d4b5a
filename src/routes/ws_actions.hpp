// The WebSocket action table: the one place that lists the actions.
#pragma once

#include "handling/action.hpp"

#include <string>
#include <unordered_map>

namespace kestrova::routes {

// Every action by its exact, case-sensitive name.
const std::unordered_map<std::string, handling::ActionHandler>& ActionTable();

}  // namespace kestrova::routes
