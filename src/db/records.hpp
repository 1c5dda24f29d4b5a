// Rows of the main application's database as the server reads them.
#pragma once

#include "support/record.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::db {

using Time = std::chrono::system_clock::time_point;
using NullString = std::optional<std::string>;

// The JSON object in TT_SESSION.sess_data.
struct SessionData {
  std::string Name;
  // The user agent of the client that logged in; the apps put their product
  // token ("KestrovaiOS", "KestrovaAOS") into it.
  std::string UserAgent;
  // TT_SESSION.id (base 36) written in decimal.
  std::string SessionId;

  KT_RECORD(SessionData, KT_FIELD(Name, "name"), KT_FIELD(UserAgent, "userAgent"),
            KT_FIELD(SessionId, "sessionId"))
};

// One login session with its user's state.
// Why a session that exists may not be used; its user's registry entry is
// then stale (the handlers' session look-up removes it).
enum class SessionFault { None, InactiveUser, Expired };

struct Session {
  SessionFault Fault = SessionFault::None;  // not a column
  std::string UserState;
  std::string UserID;
  NullString DBConnectState;
  std::string ConnectState;  // derived from DBConnectState: "away", "offline", "busy" or empty
  std::string DBSessionData;
  db::SessionData SessionData;
  Time Expiration{};
  NullString DeviceToken;

  KT_RECORD(Session, KT_FIELD(UserState, "UserState"), KT_FIELD(UserID, "UserID"),
            KT_FIELD(DBConnectState, "DBConnectState"), KT_FIELD(ConnectState, "ConnectState"),
            KT_FIELD(DBSessionData, "DBSessionData"), KT_FIELD(SessionData, "SessionData"),
            KT_FIELD(Expiration, "Expiration"), KT_FIELD(DeviceToken, "DeviceToken"))
};

struct SessionForAdmin {
  std::string UserState;
  std::string UserID;
  Time Expiration{};
  std::string Level;
  // The error_no a caller puts in its reply when the check fails; empty on
  // success.
  std::string ErrorField;

  KT_RECORD(SessionForAdmin, KT_FIELD(UserState, "UserState"), KT_FIELD(UserID, "UserID"),
            KT_FIELD(Expiration, "Expiration"), KT_FIELD(Level, "Level"),
            KT_FIELD(ErrorField, "ErrorField"))
};

// One live session of a member to notify.
struct NotifyMember {
  std::string UserID;
  NullString DeviceToken;
  std::string DBSessionData;
  db::SessionData SessionData;
  NullString PushNotification;
  // NULL where the query does not read it or the user has no setting row.
  NullString AllowPushMessage;

  KT_RECORD(NotifyMember, KT_FIELD(UserID, "UserID"), KT_FIELD(DeviceToken, "DeviceToken"),
            KT_FIELD(DBSessionData, "DBSessionData"), KT_FIELD(SessionData, "SessionData"),
            KT_FIELD(PushNotification, "PushNotification"),
            KT_FIELD(AllowPushMessage, "AllowPushMessage"))
};

// A user's share of a post to several chats.
struct UserAssignedChat {
  NullString AllowPushMessage;
  std::vector<std::string> AssignRoomIDs;     // target chats of type "g" the user is in
  std::vector<std::string> AssignContactIDs;  // the same for type "u"

  KT_RECORD(UserAssignedChat, KT_FIELD(AllowPushMessage, "AllowPushMessage"),
            KT_FIELD(AssignRoomIDs, "AssignRoomIDs"), KT_FIELD(AssignContactIDs, "AssignContactIDs"))
};

// One live session of a user to notify of a multi-chat post.
struct NotifyMemberMultiPost : UserAssignedChat {
  db::SessionData SessionData;
  NullString DeviceToken;
  NullString PushNotification;
  std::string UserID;

  KT_RECORD(NotifyMemberMultiPost, KT_FIELD(SessionData, "SessionData"),
            KT_FIELD(DeviceToken, "DeviceToken"), KT_FIELD(PushNotification, "PushNotification"),
            KT_FIELD(UserID, "UserID"), KT_FIELD(AllowPushMessage, "AllowPushMessage"),
            KT_FIELD(AssignRoomIDs, "AssignRoomIDs"), KT_FIELD(AssignContactIDs, "AssignContactIDs"))
};

// Whether and how the author of a message hears of a reaction to it.
struct ReactionNotificationPrivSetting {
  NullString UserID;  // NULL when the author is not an active, reachable member of the chat
  long long AllowUseNotification = 0;  // the installation-wide switch
  long long UseNotification = 0;
  long long ShowIcon = 0;
  long long ShowChatName = 0;
  long long ShowUserName = 0;

  KT_RECORD(ReactionNotificationPrivSetting, KT_FIELD(UserID, "UserID"),
            KT_FIELD(AllowUseNotification, "AllowUseNotification"),
            KT_FIELD(UseNotification, "UseNotification"), KT_FIELD(ShowIcon, "ShowIcon"),
            KT_FIELD(ShowChatName, "ShowChatName"), KT_FIELD(ShowUserName, "ShowUserName"))
};

// One entry of the chat_info array of a multi-chat post.
struct jsonChatInfo {
  std::string ID;
  std::string Type;

  KT_RECORD(jsonChatInfo, KT_FIELD(ID, "id"), KT_FIELD(Type, "type"))
};

}  // namespace kestrova::db
