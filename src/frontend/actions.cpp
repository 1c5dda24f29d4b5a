/*
 * Builds the table that ties the front end's WebSocket action names to their handlers.
 */
#include "frontend/actions.hpp"

#include "frontend/federation_checks.hpp"
#include "frontend/presence.hpp"
#include "frontend/self_notification.hpp"

namespace kestrova::frontend {

// Handlers that take the services as their first argument go through services::Bind, which leaves
// the socket and payload as arguments; the others are listed directly. A new handler must fit one
// of these two forms.
std::vector<handling::WsAction> WsActions(const services::Services& services) {
  return {
      {AuthAction, &Auth},
      {GetConnectAction, services::Bind(services, &AnswerConnectState)},
      {ModifyConnectAutoAction, &RequestModifyConnectAuto},
      {"request_room_invite_myself", services::Bind(services, &RequestRoomInviteMyself)},
      {"request_message_read_myself", services::Bind(services, &RequestMessageReadMyself)},
      {"request_member_approval_myself", services::Bind(services, &RequestMemberApprovalMyself)},
      {"request_contact_approval_myself", services::Bind(services, &RequestContactApprovalMyself)},
      {"request_network_separate_server", &RequestNetworkSeparateServer},
      {CommunicationCheckToRealtimeServerAction,
       services::Bind(services, &CommunicationCheckToRealtimeServer)},
  };
}

}  // namespace kestrova::frontend
