// The WebSocket actions of the front end: authentication and presence, the
// self notifications a device reports, and the federation checks.
#pragma once

#include <vector>

#include "handling/action.hpp"

namespace kestrova::frontend {

std::vector<handling::WsAction> WsActions();

}  // namespace kestrova::frontend
