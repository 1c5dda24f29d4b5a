// Telling a user's other sockets what the user just did on one of them.
#pragma once

#include "registry/socket.hpp"
#include "support/json.hpp"

#include <string>

namespace kestrova::realtime {

// Sends {"result":"ok","action":action, fields...} to every socket of the
// payload's session's user except socketID.
registry::ActionResult SendNotifyMyself(const std::string& socketID,
                                        const support::json::object& payload,
                                        const std::string& action,
                                        const support::json::object& fields);

}  // namespace kestrova::realtime
