// Request records of the presence and self-notification actions, shared
// with the HTTP endpoints that receive their forwarded copies.
#pragma once

#include "support/record.hpp"

#include <string>

namespace kestrova::handling {

using support::MaybeStringArray;

// Pairs the members of the request records with their external field names through KT_RECORD. The
// quoted names are what the actions and the HTTP endpoints share, so they must stay as spelled,
// even where "session_id" and "isForwarded" differ in style.
struct GetConnectStateRequestParameter {
  std::string SessionID;
  // The external name is the singular "user_id", although the member is plural.
  MaybeStringArray UserIDs;
  KT_RECORD(GetConnectStateRequestParameter, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(UserIDs, "user_id"))
};

// Carries "id" where the three records below carry "chat_id".
struct ContactApprovalMySelfParameter {
  std::string SessionID;
  std::string SocketID;
  std::string Id;
  // Starts false, so a record counts as an original until this is set.
  bool IsForwarded = false;
  KT_RECORD(ContactApprovalMySelfParameter, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(SocketID, "socket_id"), KT_FIELD(Id, "id"), KT_FIELD(IsForwarded, "isForwarded"))
};

struct MemberApprovalMyselfParameter {
  std::string SessionID;
  std::string SocketID;
  std::string ChatID;
  bool IsForwarded = false;
  KT_RECORD(MemberApprovalMyselfParameter, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(SocketID, "socket_id"), KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(IsForwarded, "isForwarded"))
};

// Same fields as MemberApprovalMyselfParameter, but a type of its own, so the compiler keeps the
// two requests apart.
struct MessageReadMyselfParameter {
  std::string SessionID;
  std::string SocketID;
  std::string ChatID;
  bool IsForwarded = false;
  KT_RECORD(MessageReadMyselfParameter, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(SocketID, "socket_id"), KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(IsForwarded, "isForwarded"))
};

struct RoomInviteMyselfParameter {
  std::string SessionID;
  std::string SocketID;
  std::string ChatID;
  bool IsForwarded = false;
  KT_RECORD(RoomInviteMyselfParameter, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(SocketID, "socket_id"), KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(IsForwarded, "isForwarded"))
};

}  // namespace kestrova::handling
