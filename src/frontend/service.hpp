// The HTTP routes of the front end: the service checks, presence as this
// server knows it, the connect-state changes of the main application, and
// the receiving side of the cross-device self notifications.
#pragma once

#include <vector>

#include "handling/route.hpp"
#include "services/services.hpp"

namespace kestrova::frontend {

// The routes that this server also posts to the others.
inline constexpr handling::RouteName CommunicationCheckRoute{"/communication_check",
                                                             "onReceiveCommunicationCheck"};
inline constexpr handling::RouteName GetConnectStateRoute{"/get_connect_state",
                                                          "onReceiveGetConnectState"};
inline constexpr handling::RouteName ContactApprovalMyselfRoute{"/request_contact_approval_myself",
                                                                "onReceiveContactApprovalMyself"};
inline constexpr handling::RouteName MemberApprovalMyselfRoute{"/request_member_approval_myself",
                                                               "onReceiveMemberApprovalMyself"};
inline constexpr handling::RouteName MessageReadMyselfRoute{"/request_message_read_myself",
                                                            "onReceiveMessageReadMyself"};
inline constexpr handling::RouteName RoomInviteMyselfRoute{"/request_room_invite_myself",
                                                           "onReceiveRoomInviteMyself"};

std::vector<handling::HttpRoute> HttpRoutes(const services::Services& services);
// The development tools' routes, only with -use-dev-apis.
std::vector<handling::HttpRoute> DevRoutes();

// The version this server reports to its peers.
inline constexpr const char* ServerVersion = "6.8.1.1";

}  // namespace kestrova::frontend
