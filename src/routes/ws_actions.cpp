#include "routes/ws_actions.hpp"

#include "calls/call_answer.hpp"
#include "calls/call_setup.hpp"
#include "calls/negotiation.hpp"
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
      {"videoChat_send_call", calls::call},
      {"videoChat_check_incoming_call", calls::checkIncomingCall},
      {"videoChat_notify_incoming_screen_displayed", calls::requestIncomingScreenDisplayed},
      {"videoChat_send_answer", calls::callAnswer},
      {"videoChat_send_hungup", calls::hungUp},
      {"webrtc_send_sdp",
       [](const registry::SocketPtr& c, const support::json::object& p) { return calls::sendSDP("offer", c, p); }},
      {"webrtc_send_sdp_answer",
       [](const registry::SocketPtr& c, const support::json::object& p) { return calls::sendSDP("answer", c, p); }},
      {"webrtc_send_candidate", calls::sendCandidate},
      {"request_network_separate_server", frontend::RequestNetworkSeparateServer},
      {"communication_check_to_realtime_server", frontend::CommunicationCheckToRealtimeServer},
  };
  return table;
}

}  // namespace kestrova::routes
