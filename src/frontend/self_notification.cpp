/*
 * Passes a report made on one socket to the same user's other sockets, on this server and on its
 * peers. Each Request function hands a constant set of names to one template, which checks the
 * payload, queues a copy for the peers when the payload calls for it, and then calls
 * SendNotifyMyself for the local delivery. The peers' HTTP handler enters at SendNotifyMyself
 * directly, so a forwarded report is not forwarded a second time.
 */
#include "frontend/self_notification.hpp"

#include "db/db.hpp"
#include "fanout/delivery.hpp"
#include "federation/forwarding.hpp"
#include "frontend/presence.hpp"
#include "frontend/service.hpp"
#include "handling/mapper.hpp"
#include "handling/reply.hpp"
#include "handling/requests.hpp"
#include "handling/sessions.hpp"
#include "logging/log.hpp"

namespace kestrova::frontend {

using namespace handling;

// Reads only session_id from the payload, so the peers' handler can pass an object holding just
// that key. That handler also inspects the returned err to decide whether to wait for the
// database, so look-up and delivery failures must stay in err.
handling::ActionResult SendNotifyMyself(const std::string& socketID, const json::object& payload,
                                        const std::string& action, const json::object& fields) {
  logging::Debugf("params:  {}", support::PlusV(fields));
  auto sessionID = GetStringFromMap("session_id", payload);
  if (sessionID.err) {
    return CreateNGResponseWithError(
        KTError::Newf("\"session_id\" field not found: payload:[{}], error:[{}]",
                      support::PlusV(payload), sessionID.err.Error()));
  }
  auto session = handling::FetchSession(sessionID.value);
  if (session.err) {
    auto err = session.err.AddErrorTrace("failed to fetch session information: sessionID:[{}]",
                                         sessionID.value);
    // Every failed look-up gets this error_no, whatever the cause; the cause itself stays in err
    // with the session id added.
    return CreateNGResponseWithError(err, json::object{{"error_no", "rs_error_session_unknown"}});
  }
  // Unlike the failures above, this one gives no reply, only an error.
  if (session.value.UserID.empty()) return {std::nullopt, KTError::New("user id is not present")};
  json::object notification{{"result", "ok"}, {"action", action}};
  // The fields are assigned last, so one named "result" or "action" would replace the value set
  // above.
  for (const auto& kv : fields) notification[kv.key()] = kv.value();
  const std::string& userID = session.value.UserID;
  if (logging::DebugEnabled()) {
    logging::Debugf("send params:  {}, userID: {}", support::PlusV(notification), userID);
  }
  // The user's other devices, whatever the user's presence.
  auto [frames, err] = fanout::Frames::Of(notification);
  // A notification that could not be turned into frames is not delivered; either failure leaves
  // through the same err.
  if (!err) {
    err =
        fanout::Deliver(fanout::OneUser(userID), frames,
                        {.offline = fanout::Policy::Offline::Reach, .excludedSocketID = socketID});
  }
  return CreateOKResponseWithError(std::nullopt, err);
}

namespace {

// The four actions differ only in the names below.
struct SelfKind {
  // The views own no text, so they must point at storage that outlives the static kinds, as string
  // literals do.
  std::string_view key;  // the required payload key
  std::string_view notifyAction;
  std::string_view notifyKey;  // the notification's key for the value
  handling::RouteName route;   // forwarded to the other servers under its name
};

// Param is the record posted to the peers, and it must have a SessionID, a SocketID and either an
// Id or a ChatID.
template <class Param>
handling::ActionResult selfNotification(const services::Services& services,
                                        const SocketPtr& connection, const json::object& payload,
                                        const SelfKind& kind) {
  std::string key(kind.key);
  auto value = GetStringFromMap(key, payload);
  if (value.err) {
    return CreateNGResponseWithError(KTError::Newf("failed to get \"{}\": payload:[{}] error:[{}]",
                                                   key, support::PlusV(payload),
                                                   value.err.Error()));
  }
  if (value.value.empty()) {
    return CreateNGResponseWithError(
        KTError::Newf("\"{}\" is required: payload:[{}]", key, support::PlusV(payload)));
  }
  // Checked here although SendNotifyMyself checks it again, because the peers' copy is filled from
  // it first.
  auto sessionID = GetStringFromMap("session_id", payload);
  if (sessionID.err) {
    return CreateNGResponseWithError(
        KTError::Newf("failed to get \"session_id\": payload:[{}] error:[{}]",
                      support::PlusV(payload), sessionID.err.Error()));
  }
  std::string socketID = connection->Get("socketId");
  // Stops before both the forwarding and the local delivery, since each uses this id to leave out
  // the reporting socket.
  if (socketID.empty())
    return CreateOKResponseWithError(std::nullopt, KTError::New("unknown socket"));
  // Runs before the local session look-up, so a failure there does not keep the report from the
  // peers.
  if (federation::NeedRequestToOther(payload)) {
    Param param;
    param.SessionID = sessionID.value;
    param.SocketID = socketID;
    // Settled at compile time for each Param: the branch naming the absent member is discarded,
    // which works only because param's type depends on the template.
    if constexpr (requires { param.Id; }) {
      param.Id = value.value;
    } else {
      param.ChatID = value.value;
    }
    federation::AsyncRequestToOthers(services.tasks, kind.route.ForwardPath(), std::move(param));
  }
  return SendNotifyMyself(socketID, payload, std::string(kind.notifyAction),
                          json::object{{kind.notifyKey, value.value}});
}

}  // namespace

ActionResult RequestContactApprovalMyself(const services::Services& services,
                                          const SocketPtr& connection,
                                          const json::object& payload) {
  static const SelfKind kind{"id", "notify_contact_approval_myself", "id",
                             ContactApprovalMyselfRoute};
  return selfNotification<ContactApprovalMySelfParameter>(services, connection, payload, kind);
}

ActionResult RequestMemberApprovalMyself(const services::Services& services,
                                         const SocketPtr& connection, const json::object& payload) {
  static const SelfKind kind{"chat_id", "notify_member_approval_myself", "chat_id",
                             MemberApprovalMyselfRoute};
  return selfNotification<MemberApprovalMyselfParameter>(services, connection, payload, kind);
}

ActionResult RequestMessageReadMyself(const services::Services& services,
                                      const SocketPtr& connection, const json::object& payload) {
  static const SelfKind kind{"chat_id", "notify_message_read_myself", "chat_id",
                             MessageReadMyselfRoute};
  return selfNotification<MessageReadMyselfParameter>(services, connection, payload, kind);
}

ActionResult RequestRoomInviteMyself(const services::Services& services,
                                     const SocketPtr& connection, const json::object& payload) {
  // The key changes on the way out: chat_id "42" in the payload is notified as id "42".
  static const SelfKind kind{"chat_id", "notify_room_invite_myself", "id", RoomInviteMyselfRoute};
  return selfNotification<RoomInviteMyselfParameter>(services, connection, payload, kind);
}

}  // namespace kestrova::frontend
