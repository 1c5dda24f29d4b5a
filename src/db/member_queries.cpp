// Who is to hear of an event: the live sessions of chat members, managers
// and named users, and a member's reaction-notification settings.
//
// "Reachable" users throughout: TM_USER.user_state '0' and a connect_state
// other than 'o' (users who set themselves offline are never notified).
#include <map>

#include "db/queries.hpp"
#include "db/query_support.hpp"

namespace kestrova::db {

using detail::noRows;

namespace {

// Runs fixed SQL statements and turns their rows into per-session notification records, one user's
// reaction settings or a chat's name. The fetch functions refuse empty required ids before any
// query, and wrap a failed query in an error that quotes the statement and keeps the error's kind.
// Three of the fetches share readNotifyMembers for their rows; the multi-chat fetch instead runs
// two statements and joins them in memory by user id. Nothing is kept here between calls.
const std::string fetchChatMembersToNotifySQL =
    "SELECT TM_CHAT_MEMBER.sid_assign, TT_SESSION.device_token, TT_SESSION.sess_data, "
    "TT_SESSION.push_notification, TMPR_CHAT_SETTING.allow_push_message FROM TM_CHAT_MEMBER "
    "INNER JOIN TM_USER ON TM_CHAT_MEMBER.sid_assign = TM_USER.id "
    "INNER JOIN TT_SESSION ON TM_CHAT_MEMBER.sid_assign = TT_SESSION.user_id AND "
    "TT_SESSION.expiration_ > now() "
    "LEFT JOIN TMPR_CHAT_SETTING ON TM_CHAT_MEMBER.sid_assign = TMPR_CHAT_SETTING.user_id "
    "WHERE TM_CHAT_MEMBER.id = $1 AND TM_CHAT_MEMBER.state_ = 'a' AND TM_USER.user_state = '0' "
    "AND (TM_USER.connect_state IS NULL OR TM_USER.connect_state <> 'o') "
    "AND ($2 = '' OR TM_CHAT_MEMBER.sid_assign <> $2) "
    "AND (($4::boolean AND TM_CHAT_MEMBER.notice_by_real <> 'f') OR TM_CHAT_MEMBER.notice_by_real "
    "= 'o' "
    "OR (TM_CHAT_MEMBER.notice_by_real = 'm' AND TM_CHAT_MEMBER.sid_assign = ANY($3::text[]))) "
    "ORDER BY TM_CHAT_MEMBER.sid_assign ASC";

// chat_info: the user's memberships among the target chats as a JSON array
// of {"id", "type"} objects, in chat-id order.
const std::string fetchMultiPostMembersSQL =
    "SELECT TM_CHAT_MEMBER.sid_assign, TMPR_CHAT_SETTING.allow_push_message, "
    "'[' || string_agg(json_build_object('id', TM_CHAT_MEMBER.id, 'type', "
    "TM_CHAT.chat_type)::text, ',' "
    "ORDER BY TM_CHAT_MEMBER.id) || ']' AS chat_info FROM TM_CHAT_MEMBER "
    "LEFT JOIN TM_USER ON TM_CHAT_MEMBER.sid_assign = TM_USER.id "
    "LEFT JOIN TM_CHAT ON TM_CHAT_MEMBER.id = TM_CHAT.id "
    "LEFT JOIN TMPR_CHAT_SETTING ON TM_CHAT_MEMBER.sid_assign = TMPR_CHAT_SETTING.user_id "
    "WHERE TM_CHAT_MEMBER.id = ANY($1::text[]) AND TM_CHAT_MEMBER.notice_by_real = 'o' "
    "AND TM_CHAT_MEMBER.state_ = 'a' AND TM_USER.user_state = '0' "
    "AND (TM_USER.connect_state IS NULL OR TM_USER.connect_state <> 'o') "
    "AND ($2 = '' OR TM_CHAT_MEMBER.sid_assign <> $2) "
    "GROUP BY TM_CHAT_MEMBER.sid_assign, TMPR_CHAT_SETTING.allow_push_message "
    "ORDER BY TM_CHAT_MEMBER.sid_assign ASC";

// Second half of the multi-chat fetch. It repeats the user-state, offline and exclusion tests, so
// a user who goes offline between the two statements is dropped. An empty $2 switches the
// exclusion off. There is no ORDER BY, so callers must not rely on the order of the sessions.
const std::string fetchMultiPostSessionsSQL =
    "SELECT TT_SESSION.user_id, TT_SESSION.sess_data, TT_SESSION.device_token, "
    "TT_SESSION.push_notification "
    "FROM TT_SESSION INNER JOIN TM_USER ON TT_SESSION.user_id = TM_USER.id "
    "WHERE TT_SESSION.user_id = ANY($1::text[]) AND TT_SESSION.expiration_ > now() "
    "AND TM_USER.user_state = '0' AND (TM_USER.connect_state IS NULL OR TM_USER.connect_state <> "
    "'o') "
    "AND ($2 = '' OR TT_SESSION.user_id <> $2)";

// One row per live session of each manager whose notice setting is 'o'; a manager without a live
// session gives no row. No parameter leaves a user out, so a manager who caused the event is
// returned as well.
const std::string fetchChatManagerToNotifySQL =
    "SELECT TM_CHAT_MEMBER.sid_assign, TT_SESSION.device_token, TT_SESSION.sess_data, "
    "TT_SESSION.push_notification FROM TM_CHAT_MEMBER "
    "INNER JOIN TM_USER ON TM_CHAT_MEMBER.sid_assign = TM_USER.id "
    "INNER JOIN TT_SESSION ON TM_CHAT_MEMBER.sid_assign = TT_SESSION.user_id AND "
    "TT_SESSION.expiration_ > now() "
    "WHERE TM_CHAT_MEMBER.id = $1 AND TM_CHAT_MEMBER.permission_ = 'm' "
    "AND TM_CHAT_MEMBER.notice_by_real = 'o' AND TM_USER.user_state = '0' "
    "AND (TM_USER.connect_state IS NULL OR TM_USER.connect_state <> 'o')";

// The offline choice is not tested here: contact and invitation events
// reach users who set themselves offline too.
const std::string fetchSessionNotifyMemberSQL =
    "SELECT TT_SESSION.user_id AS sid_assign, TT_SESSION.device_token, TT_SESSION.sess_data, "
    "TT_SESSION.push_notification FROM TT_SESSION INNER JOIN TM_USER ON TT_SESSION.user_id = "
    "TM_USER.id "
    "WHERE TT_SESSION.user_id = ANY($1::text[]) AND TT_SESSION.expiration_ > now() "
    "AND TM_USER.user_state = '0'";

// The defaults table is on the left of the outer join, so its row comes back even when the inner
// select finds no reachable member; sid_assign is then NULL and the defaults apply. Each COALESCE
// falls back only on NULL: with a default show_icon of 1, a member's NULL gives 1 but a member's 0
// stays 0. allow_use_notification is the default's own value, whatever the member chose.
const std::string fetchReactionUserSettingSQL =
    "SELECT member.sid_assign AS sid_assign, "
    "defaults.use_notification AS allow_use_notification, "
    "COALESCE(member.use_notification, defaults.use_notification) AS use_notification, "
    "COALESCE(member.show_icon, defaults.show_icon) AS show_icon, "
    "COALESCE(member.show_chat_name, defaults.show_chat_name) AS show_chat_name, "
    "COALESCE(member.show_user_name, defaults.show_user_name) AS show_user_name "
    "FROM TM_REACTION_NOTICE_SETTING AS defaults LEFT OUTER JOIN ("
    "SELECT chat_member.sid_assign, TMPR_REACTION_NOTICE_SETTING.use_notification, "
    "TMPR_REACTION_NOTICE_SETTING.show_icon, TMPR_REACTION_NOTICE_SETTING.show_chat_name, "
    "TMPR_REACTION_NOTICE_SETTING.show_user_name FROM ("
    "SELECT TM_CHAT_MEMBER.sid_assign FROM TM_CHAT_MEMBER "
    "INNER JOIN TM_USER ON TM_CHAT_MEMBER.sid_assign = TM_USER.id "
    "WHERE TM_CHAT_MEMBER.id = $1 AND TM_USER.id = $2 AND TM_USER.user_state = '0' "
    "AND (TM_USER.connect_state IS NULL OR TM_USER.connect_state <> 'o') "
    "AND TM_CHAT_MEMBER.state_ = 'a') AS chat_member "
    "LEFT JOIN TMPR_REACTION_NOTICE_SETTING ON chat_member.sid_assign = "
    "TMPR_REACTION_NOTICE_SETTING.user_id"
    ") AS member ON member.sid_assign = $2";

const std::string fetchChatNameSQL = "SELECT name_ FROM TM_CHAT WHERE id = $1";

// The parameters of a statement as "map[name:value ...]" for messages.
std::string namedMap(std::initializer_list<std::pair<const char*, support::json::value>> params) {
  support::json::object o;
  for (const auto& [k, v] : params) o[k] = v;
  return support::PlusV(o);
}

// For error messages only; the statements themselves bind their lists through detail::textArray.
support::json::value textList(const std::vector<std::string>& values) {
  support::json::array a;
  for (const auto& v : values) a.emplace_back(v);
  return a;
}

KTError invalidSessionData(const std::string& userID, const std::string& raw) {
  return KTError::Newf("session data is invalid: userID:[{}] sessionData:[{}]", userID, raw);
}

// Reads session rows of the common shape (sid_assign, device_token,
// sess_data, push_notification[, allow_push_message]). A row that cannot
// be read ends the walk with "failed to parse fetched <scanned>"; a sess_data that is not a session
// object ends it with the "session data is invalid" error. Either way the
// rows read so far are returned with the error.
Result<std::vector<NotifyMember>> readNotifyMembers(const pqxx::result& rows, bool withAllowPush,
                                                    const char* scanned) {
  Result<std::vector<NotifyMember>> out;
  // No rows is an ordinary empty answer, and the column names are then not looked up.
  if (rows.empty()) return out;
  out.value.reserve(rows.size());
  // The columns are found by name once, not on every row of a large chat.
  pqxx::row::size_type userID = 0, deviceToken = 0, sessData = 0, push = 0, allowPush = 0;
  // column_number throws on a name the result lacks, so a reader that no longer matches its SELECT
  // list ends in an error value, not an escaping exception. This is also why allow_push_message is
  // looked up only when the caller says it was selected.
  try {
    userID = rows.column_number("sid_assign");
    deviceToken = rows.column_number("device_token");
    sessData = rows.column_number("sess_data");
    push = rows.column_number("push_notification");
    if (withAllowPush) allowPush = rows.column_number("allow_push_message");
  } catch (const std::exception& e) {
    out.err = KTError::Newf("failed to parse fetched {}: error:[{}]", scanned, e.what());
    return out;
  }
  for (const auto& row : rows) {
    // A NULL where text is required is read by name, which raises the
    // column's scan error.
    auto text = [&row](pqxx::row::size_type column, const char* name) {
      auto f = row[column];
      return f.is_null() ? detail::text(row, name) : std::string(f.c_str(), f.size());
    };
    // Keeps a NULL column apart from an empty string, which a plain std::string could not do.
    auto nullable = [&row](pqxx::row::size_type column) -> NullString {
      auto f = row[column];
      if (f.is_null()) return std::nullopt;
      return std::string(f.c_str(), f.size());
    };
    NotifyMember m;
    try {
      m.UserID = text(userID, "sid_assign");
      m.DeviceToken = nullable(deviceToken);
      m.DBSessionData = text(sessData, "sess_data");
      m.PushNotification = nullable(push);
      if (withAllowPush) m.AllowPushMessage = nullable(allowPush);
    } catch (const std::exception& e) {
      out.err = KTError::Newf("failed to parse fetched {}: error:[{}]", scanned, e.what());
      return out;
    }
    // A true result means decoding failed. The message is built from m, so this must come before m
    // is moved into the output.
    if (support::DecodeRecord(m.DBSessionData, m.SessionData)) {
      out.err = invalidSessionData(m.UserID, m.DBSessionData);
      return out;
    }
    out.value.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// Returns one record per live session, so a member with two sessions appears twice and one with
// none is absent. Notice setting 'o' always qualifies, and 'm' only when the member is mentioned.
// With mentionToAll, every setting but 'f' qualifies. For example, if u2 and u3 both have 'm' and
// only u2 is mentioned, u2 is returned; with mentionToAll both are. A member with 'f' is left out
// even when mentioned by id.
Result<std::vector<NotifyMember>> FetchChatMembersToNotify(
    const std::string& chatID, const std::string& excludedUserID,
    const std::vector<std::string>& mentionMemberIDs, bool mentionToAll) {
  if (chatID.empty()) return {{}, KTError::New("chat id is not present")};
  // Arguments bind by position: chat $1, excluded user $2, mentioned ids $3, mention-to-all $4.
  // Their order must follow the SQL, where $4 appears before $3.
  auto [rows, err] =
      detail::QueryPrepared("fetch_chat_members_to_notify", fetchChatMembersToNotifySQL, chatID,
                            excludedUserID, detail::textArray(mentionMemberIDs), mentionToAll);
  if (err) {
    // The wrapped message is a new error, so the kind is copied over by hand; without that, a
    // caller could not tell an unreachable database from a failed statement.
    return {{},
            KTError::Newf(
                "failed to get the chat members to be notified: sql:[{}] namedMap:[{}] error:[{}]",
                fetchChatMembersToNotifySQL,
                namedMap({{"chatID", support::json::value(chatID)},
                          {"excludedUserID", support::json::value(excludedUserID)},
                          {"mentionMemberIDs", textList(mentionMemberIDs)},
                          {"mentionToAll", support::json::value(mentionToAll)}}),
                err.Error())
                .WithKind(err.Kind())};
  }
  // A member without a settings row still comes through the LEFT JOIN, with a NULL
  // allow_push_message.
  return readNotifyMembers(rows, true, "chat member information");
}

// First collects each user's chats among the targets, then fetches those users' sessions and
// attaches the chats to every session. Only members with notice setting 'o' count, as mentions
// play no part here. An error while reading members returns no records, whereas one while reading
// sessions returns those already built.
Result<std::vector<NotifyMemberMultiPost>> FetchChatMembersToMultiPostNotify(
    const std::vector<std::string>& chatIDs, const std::string& excludedUserID) {
  if (chatIDs.empty()) return {{}, KTError::New("chat ids is not present")};

  auto [members, err] =
      detail::query(fetchMultiPostMembersSQL, detail::textArray(chatIDs), excludedUserID);
  if (err) {
    return {{},
            KTError::Newf(
                "failed to get the chat members to be notified: sql:[{}] namedMap:[{}] error:[{}]",
                fetchMultiPostMembersSQL,
                namedMap({{"chatIDs", textList(chatIDs)},
                          {"excludedUserID", support::json::value(excludedUserID)}}),
                err.Error())
                .WithKind(err.Kind())};
  }

  // Filled from the first statement and looked up by the second; userIDs holds the same users in
  // query order and becomes the second statement's parameter.
  std::map<std::string, UserAssignedChat> assigned;
  std::vector<std::string> userIDs;
  for (const auto& row : members) {
    std::string userID;
    NullString allowPush;
    std::string chatInfo;
    try {
      userID = detail::text(row, "sid_assign");
      allowPush = detail::nullableText(row, "allow_push_message");
      chatInfo = detail::text(row, "chat_info");
    } catch (const std::exception& e) {
      return {
          {},
          KTError::Newf("failed to parse fetched chat member information: error:[{}]", e.what())};
    }
    auto [parsed, perr] = support::Parse(chatInfo);
    std::vector<jsonChatInfo> chats;
    // The text must parse, be an array and convert to the record type; FromJson reports trouble as
    // text, so an empty result means success.
    if (perr || !parsed.is_array() || !support::FromJson(parsed, chats).empty()) {
      return {{},
              KTError::Newf("chat info is invalid: userID:[{}] chatInfo:[{}]", userID, chatInfo)};
    }
    UserAssignedChat a;
    a.AllowPushMessage = allowPush;
    // Splits the chats by type: [{"id":"c1","type":"g"},{"id":"c2","type":"u"}] puts c1 in
    // AssignRoomIDs and c2 in AssignContactIDs. A chat of another type goes in neither list, but
    // its user stays in the map.
    for (const auto& c : chats) {
      if (c.Type == "g")
        a.AssignRoomIDs.push_back(c.ID);
      else if (c.Type == "u")
        a.AssignContactIDs.push_back(c.ID);
    }
    assigned[userID] = std::move(a);
    userIDs.push_back(userID);
  }
  // Nobody to notify is a success with an empty list, and it saves the second query.
  if (userIDs.empty()) return {{}, {}};

  auto [sessions, serr] =
      detail::query(fetchMultiPostSessionsSQL, detail::textArray(userIDs), excludedUserID);
  if (serr) {
    return {{},
            KTError::Newf("failed to get the session of chat members to be notified: sql:[{}] "
                          "namedMap:[{}] error:[{}]",
                          fetchMultiPostSessionsSQL,
                          namedMap({{"excludedUserID", support::json::value(excludedUserID)},
                                    {"userIDs", textList(userIDs)}}),
                          serr.Error())
                .WithKind(serr.Kind())};
  }
  Result<std::vector<NotifyMemberMultiPost>> out;
  for (const auto& row : sessions) {
    NotifyMemberMultiPost m;
    std::string raw;
    try {
      m.UserID = detail::text(row, "user_id");
      m.DeviceToken = detail::nullableText(row, "device_token");
      raw = detail::text(row, "sess_data");
      m.PushNotification = detail::nullableText(row, "push_notification");
    } catch (const std::exception& e) {
      out.err = KTError::Newf("failed to parse fetched session: error:[{}]", e.what());
      return out;
    }
    // The raw text is kept in a local so that the error can quote it when decoding fails.
    if (support::DecodeRecord(raw, m.SessionData)) {
      out.err = invalidSessionData(m.UserID, raw);
      return out;
    }
    // The sessions were asked for by ids taken from this map, so a miss is not expected; the test
    // keeps the end iterator from being dereferenced.
    auto it = assigned.find(m.UserID);
    if (it == assigned.end()) continue;
    // Assigns only the UserAssignedChat base part, leaving the session fields just read untouched.
    // It copies rather than moves because the same user may have further sessions in later rows.
    static_cast<UserAssignedChat&>(m) = it->second;
    out.value.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<NotifyMember>> FetchChatManagerToNotify(const std::string& chatID) {
  if (chatID.empty()) return {{}, KTError::New("chat id is not present")};
  auto [rows, err] = detail::query(fetchChatManagerToNotifySQL, chatID);
  if (err) {
    return {
        {},
        KTError::Newf(
            "failed to get the chat administrator to be notified: sql:[{}] chatID:[{}] error:[{}]",
            fetchChatManagerToNotifySQL, chatID, err.Error())
            .WithKind(err.Kind())};
  }
  // This statement does not select allow_push_message, so the reader is told not to look for it
  // and AllowPushMessage stays as constructed.
  return readNotifyMembers(rows, false, "chat member information");
}

// Works from user ids alone, without chat membership or notice settings. An id listed twice does
// not double its rows, since ANY only tests for a match. Ids that are unknown or have no live
// session are simply missing from the result, with no error.
Result<std::vector<NotifyMember>> FetchSessionNotifyMember(
    const std::vector<std::string>& userIDs) {
  if (userIDs.empty()) return {{}, KTError::New("user id is not present")};
  auto [rows, err] = detail::query(fetchSessionNotifyMemberSQL, detail::textArray(userIDs));
  if (err) {
    return {{},
            KTError::Newf(
                "failed to get the chat members to be notified: sql:[{}] userIDs:[{}] error:[{}]",
                fetchSessionNotifyMemberSQL, support::PlusV(userIDs), err.Error())
                .WithKind(err.Kind())};
  }
  return readNotifyMembers(rows, false, "session");
}

Result<ReactionNotificationPrivSetting> FetchReactionUserSetting(const std::string& chatID,
                                                                 const std::string& messageUserID) {
  // Both ids are needed: the chat selects the membership, and the user selects both the member and
  // the personal settings.
  if (chatID.empty() || messageUserID.empty()) {
    return {{}, KTError::New("chat id or message user id is not present")};
  }
  // Builds the failure result in one place, carrying over both the text and the kind of the
  // reason.
  auto fail = [&](const detail::Why& why) {
    return Result<ReactionNotificationPrivSetting>{
        {},
        KTError::Newf(
            "failed to get Reaction Notification Setting information: sql:[{}] error:[{}]",
            fetchReactionUserSettingSQL, why.text)
            .WithKind(why.kind)};
  };
  // Without the installation's defaults row there is nothing to go by.
  auto [s, why] = detail::readFirstRow(
      detail::query(fetchReactionUserSettingSQL, chatID, messageUserID), [](const pqxx::row& row) {
        ReactionNotificationPrivSetting s;
        // NULL when the user is not an active, reachable member of the chat. The remaining fields
        // then hold the defaults, so UserID is what tells the two cases apart.
        s.UserID = detail::nullableText(row, "sid_assign");
        s.AllowUseNotification = detail::integer(row, "allow_use_notification");
        s.UseNotification = detail::integer(row, "use_notification");
        s.ShowIcon = detail::integer(row, "show_icon");
        s.ShowChatName = detail::integer(row, "show_chat_name");
        s.ShowUserName = detail::integer(row, "show_user_name");
        return s;
      });
  if (!why.empty()) return fail(why);
  return {s, {}};
}

Result<std::string> FetchChatName(const std::string& chatID) {
  if (chatID.empty()) return {"", KTError::New("chat id is not present")};
  auto fail = [&](const detail::Why& why) {
    return Result<std::string>{
        "", KTError::Newf("failed to get ChatName: sql:[{}] error:[{}]", fetchChatNameSQL, why.text)
                .WithKind(why.kind)};
  };
  // The name is read as required text, not as nullable text, so a NULL name_ is not passed off as
  // an empty name.
  auto [name, why] =
      detail::readFirstRow(detail::query(fetchChatNameSQL, chatID),
                           [](const pqxx::row& row) { return detail::text(row, "name_"); });
  // A non-empty reason means there is no usable name; the caller gets an empty string together
  // with the error, so the error must be checked first.
  if (!why.empty()) return fail(why);
  return {name, {}};
}

}  // namespace kestrova::db
