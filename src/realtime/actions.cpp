/*
 * Maps action names to their handlers, most of them from this namespace and two from federation. A
 * new action needs its entry here to be found.
 */
#include "realtime/actions.hpp"

#include "federation/actions.hpp"

namespace kestrova::realtime {

const std::unordered_map<std::string, registry::ActionHandler>& ActionTable() {
  // Built once, on the first call, even when threads race for it; callers share this one read-only
  // map.
  static const std::unordered_map<std::string, registry::ActionHandler> table = {
      {"connect_s", auth},
      {"get_connect", answerConnectState},
      {"request_modify_connect_auto", requestModifyConnectAuto},
      {"request_room_invite_myself", requestRoomInviteMyself},
      {"request_message_read_myself", requestMessageReadMyself},
      {"request_member_approval_myself", requestMemberApprovalMyself},
      {"request_contact_approval_myself", requestContactApprovalMyself},
      {"request_network_separate_server", federation::RequestNetworkSeparateServer},
      {"communication_check_to_realtime_server", federation::CommunicationCheckToRealtimeServer},
  };
  return table;
}

}  // namespace kestrova::realtime
