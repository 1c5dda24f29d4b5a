// Telling a user's other sockets what the user just did on one of them.
#pragma once

#include <string>

#include "handling/action.hpp"
#include "registry/socket.hpp"
#include "services/services.hpp"
#include "support/json.hpp"

namespace kestrova::frontend {

namespace json = support::json;
using handling::ActionResult;
using registry::SocketPtr;

// Sends {"result":"ok","action":action, fields...} to every socket of the
// payload's session's user except socketID.
ActionResult SendNotifyMyself(const std::string& socketID, const json::object& payload,
                              const std::string& action, const json::object& fields);

ActionResult RequestRoomInviteMyself(const services::Services& services,
                                     const SocketPtr& connection, const json::object& payload);
ActionResult RequestMessageReadMyself(const services::Services& services,
                                      const SocketPtr& connection, const json::object& payload);
ActionResult RequestMemberApprovalMyself(const services::Services& services,
                                         const SocketPtr& connection, const json::object& payload);
ActionResult RequestContactApprovalMyself(const services::Services& services,
                                          const SocketPtr& connection, const json::object& payload);

}  // namespace kestrova::frontend
