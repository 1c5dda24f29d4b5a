#include "frontend/actions.hpp"

#include "frontend/federation_checks.hpp"
#include "frontend/presence.hpp"
#include "frontend/self_notification.hpp"

namespace kestrova::frontend {

std::vector<handling::WsAction> WsActions() {
  return {
      {AuthAction, &auth},
      {GetConnectAction, &answerConnectState},
      {ModifyConnectAutoAction, &requestModifyConnectAuto},
      {"request_room_invite_myself", &requestRoomInviteMyself},
      {"request_message_read_myself", &requestMessageReadMyself},
      {"request_member_approval_myself", &requestMemberApprovalMyself},
      {"request_contact_approval_myself", &requestContactApprovalMyself},
      {"request_network_separate_server", &RequestNetworkSeparateServer},
      {CommunicationCheckToRealtimeServerAction, &CommunicationCheckToRealtimeServer},
  };
}

}  // namespace kestrova::frontend
