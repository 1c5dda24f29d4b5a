// The HTTP routes of the front end: the service checks, presence as this
// server knows it, the connect-state changes of the main application, and
// the receiving side of the cross-device self notifications.
#pragma once

#include <vector>

#include "handling/route.hpp"

namespace kestrova::frontend {

// Also the check that the federation tools post to another server.
inline constexpr handling::RouteName CommunicationCheckRoute{"/communication_check",
                                                             "onReceiveCommunicationCheck"};

std::vector<handling::HttpRoute> HttpRoutes();
// The development tools' routes, only with -use-dev-apis.
std::vector<handling::HttpRoute> DevRoutes();

// The version this server reports to its peers.
inline constexpr const char* ServerVersion = "6.8.1.1";

}  // namespace kestrova::frontend
