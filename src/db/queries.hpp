// The server's queries on the main application's database. Every value that
// comes from a request is bound as a parameter; lists go as one text-array
// parameter. All use the process-wide pool (pool.hpp) and may be called from
// any number of threads at once.
#pragma once

#include "db/records.hpp"
#include "support/kt_error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::db {

// --- Login sessions and settings ---------------------------------------------

// The login session and its user. An inactive user or an expired session is
// refused with an error; the returned session then holds only the user id
// and the fault. Handlers use handling::FetchSession, which also drops the
// stale registry entry.
Result<Session> FetchSession(const std::string& sessionID);
Result<SessionForAdmin> FetchSessionForAdministrator(const std::string& sessionID);
// fromDecimal: id is TT_SESSION.id written in decimal (as in sess_data).
KTError DeleteSession(const std::string& id, bool fromDecimal);
// The user's explicit connect state ("away", "offline", "busy" or empty).
Result<std::string> FetchConnectState(const std::string& userID);
Result<std::string> FetchDBVersion();
// The installation's base URL exactly as stored.
Result<std::string> FetchFullBrowserPath();
KTError UpdateDeviceToken(const std::string& targetDeviceToken, const std::string& newDeviceToken);
KTError DeleteDeviceToken(const std::string& deviceToken);
// The iOS badge: -1 whenever an error is returned.
Result<std::int64_t> FetchUnreadMessageCount(const std::string& userID);

// The connect-state name for a TM_USER.connect_state code.
std::string ConnectStateFromCode(const NullString& code);
// Decimal to base 36 (digits, then lower-case letters).
Result<std::string> DecimalToBase36(const std::string& decimal);

// --- Members to notify (one row per live login session) -----------------------

Result<std::vector<NotifyMember>> FetchChatMembersToNotify(const std::string& chatID,
                                                           const std::string& excludedUserID,
                                                           const std::vector<std::string>& mentionMemberIDs,
                                                           bool mentionToAll);
Result<std::vector<NotifyMemberMultiPost>> FetchChatMembersToMultiPostNotify(
    const std::vector<std::string>& chatIDs, const std::string& excludedUserID);
Result<std::vector<NotifyMember>> FetchChatManagerToNotify(const std::string& chatID);
Result<std::vector<NotifyMember>> FetchSessionNotifyMember(const std::vector<std::string>& userIDs);
Result<ReactionNotificationPrivSetting> FetchReactionUserSetting(const std::string& chatID,
                                                                 const std::string& messageUserID);
Result<std::string> FetchChatName(const std::string& chatID);

}  // namespace kestrova::db
