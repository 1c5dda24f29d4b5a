#include "frontend/actions.hpp"

#include "frontend/federation_checks.hpp"
#include "frontend/presence.hpp"
#include "frontend/self_notification.hpp"

namespace kestrova::frontend {

std::vector<handling::WsAction> WsActions(const services::Services& services) {
  return {
      {AuthAction, &auth},
      {GetConnectAction, services::Bind(services, &answerConnectState)},
      {ModifyConnectAutoAction, &requestModifyConnectAuto},
      {"request_room_invite_myself", services::Bind(services, &requestRoomInviteMyself)},
      {"request_message_read_myself", services::Bind(services, &requestMessageReadMyself)},
      {"request_member_approval_myself", services::Bind(services, &requestMemberApprovalMyself)},
      {"request_contact_approval_myself", services::Bind(services, &requestContactApprovalMyself)},
      {"request_network_separate_server", &RequestNetworkSeparateServer},
      {CommunicationCheckToRealtimeServerAction,
       services::Bind(services, &CommunicationCheckToRealtimeServer)},
  };
}

}  // namespace kestrova::frontend
