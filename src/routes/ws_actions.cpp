#include "routes/ws_actions.hpp"

#include "frontend/federation_checks.hpp"
#include "frontend/presence.hpp"
#include "frontend/self_notification.hpp"

namespace kestrova::routes {

const std::unordered_map<std::string, handling::ActionHandler>& ActionTable() {
  static const std::unordered_map<std::string, handling::ActionHandler> table = {
      {"connect_s", frontend::auth},
      {"get_connect", frontend::answerConnectState},
      {"request_modify_connect_auto", frontend::requestModifyConnectAuto},
      {"request_room_invite_myself", frontend::requestRoomInviteMyself},
      {"request_message_read_myself", frontend::requestMessageReadMyself},
      {"request_member_approval_myself", frontend::requestMemberApprovalMyself},
      {"request_contact_approval_myself", frontend::requestContactApprovalMyself},
      {"request_network_separate_server", frontend::RequestNetworkSeparateServer},
      {"communication_check_to_realtime_server", frontend::CommunicationCheckToRealtimeServer},
  };
  return table;
}

}  // namespace kestrova::routes
