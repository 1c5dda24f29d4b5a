// Login sessions, the installation's settings and device tokens.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

#include "db/queries.hpp"
#include "db/query_support.hpp"

namespace kestrova::db {

using detail::noRows;

namespace {

const std::string fetchSessionSQL =
    "SELECT TT_SESSION.expiration_, TM_USER.user_state, TT_SESSION.user_id, TM_USER.connect_state, "
    "TT_SESSION.sess_data, TT_SESSION.device_token FROM TT_SESSION INNER JOIN TM_USER ON "
    "TT_SESSION.user_id = TM_USER.id WHERE TT_SESSION.session_id = $1";

const std::string fetchSessionForAdminSQL =
    "SELECT TT_SESSION.expiration_, TM_USER.user_state, TT_SESSION.user_id, TM_USER.level_ "
    "FROM TT_SESSION INNER JOIN TM_USER ON TT_SESSION.user_id = TM_USER.id "
    "WHERE TT_SESSION.session_id = $1";

const std::string deleteSessionSQL = "DELETE FROM TT_SESSION WHERE id = $1";

const std::string fetchConnectStateSQL =
    "SELECT connect_state FROM TM_USER WHERE id = $1 AND user_state = '0'";

const std::string fetchDBVersionSQL = "SELECT db_version FROM TM_SETTING";

const std::string fetchFullBrowserPathSQL = "SELECT full_browser_path FROM TM_SETTING";

const std::string updateDeviceTokenSQL =
    "UPDATE TT_SESSION SET device_token = $1 WHERE device_token = $2";

const std::string deleteDeviceTokenSQL =
    "UPDATE TT_SESSION SET device_token = NULL WHERE device_token = $1";

const std::string fetchUnreadMessageCountSQL =
    "SELECT SUM(TM_CHAT_MEMBER.unread_count) + SUM(TM_CHAT_MEMBER.unread_system_count) + "
    "SUM(TM_CHAT_MEMBER.unread_contact_count) AS all_unread_count FROM TM_CHAT_MEMBER "
    "INNER JOIN TM_CHAT ON TM_CHAT_MEMBER.id = TM_CHAT.id WHERE TM_CHAT_MEMBER.sid_assign = $1 "
    "AND TM_CHAT_MEMBER.state_ = 'a' AND TM_CHAT.chat_state = '0'";

SessionForAdmin withErrorField(std::string code) {
  SessionForAdmin s;
  s.ErrorField = std::move(code);
  return s;
}

std::string trimSpace(const std::string& s) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(s.begin(), s.end(), isSpace);
  auto e = std::find_if_not(s.rbegin(), s.rend(), isSpace).base();
  return b < e ? std::string(b, e) : std::string();
}

}  // namespace

std::string ConnectStateFromCode(const NullString& code) {
  if (!code) return "";
  if (*code == "a") return "away";
  if (*code == "o") return "offline";
  if (*code == "busy") return "busy";
  return "";
}

Result<std::string> DecimalToBase36(const std::string& decimal) {
  auto bad = [&] {
    return Result<std::string>{
        "", KTError::Newf("strconv.ParseUint: parsing \"{}\": invalid syntax", decimal)};
  };
  if (decimal.empty()) return bad();
  std::uint64_t v = 0;
  for (char c : decimal) {
    if (c < '0' || c > '9') return bad();
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) {
      return {"", KTError::Newf("strconv.ParseUint: parsing \"{}\": value out of range", decimal)};
    }
    v = v * 10 + d;
  }
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.push_back(digits[v % 36]);
    v /= 36;
  } while (v != 0);
  std::reverse(out.begin(), out.end());
  return {out, {}};
}

Result<Session> FetchSession(const std::string& sessionID) {
  if (sessionID.empty()) return {Session{}, KTError::New("sessionID is not specified")};

  auto fail = [&](const detail::Why& why) {
    return Result<Session>{
        Session{},
        KTError::Newf("Failed to fetch session information: sql:[{}] sessionID:[{}] error:[{}]",
                      fetchSessionSQL, sessionID, why.text)
            .WithKind(why.kind)};
  };
  auto [s, why] = detail::readFirstRow(
      detail::QueryPrepared("fetch_session", fetchSessionSQL, sessionID), [](const pqxx::row& row) {
        Session s;
        s.Expiration = detail::timestamp(row, "expiration_");
        s.UserState = detail::text(row, "user_state");
        s.UserID = detail::text(row, "user_id");
        s.DBConnectState = detail::nullableText(row, "connect_state");
        s.DBSessionData = detail::text(row, "sess_data");
        s.DeviceToken = detail::nullableText(row, "device_token");
        return s;
      });
  if (!why.empty()) return fail(why);

  if (s.UserState != "0") {
    return {Session{.Fault = SessionFault::InactiveUser, .UserID = s.UserID},
            KTError::Newf("the user state corresponding to the session data is invalid: "
                          "userID:[{}] userState:[{}]",
                          s.UserID, s.UserState)};
  }
  if (s.Expiration < std::chrono::system_clock::now()) {
    return {Session{.Fault = SessionFault::Expired, .UserID = s.UserID},
            KTError::Newf("session data has expired: userID:[{}] expiration:[{}]", s.UserID,
                          detail::formatExpiry(s.Expiration))};
  }

  s.ConnectState = ConnectStateFromCode(s.DBConnectState);
  if (auto perr = support::DecodeRecord(s.DBSessionData, s.SessionData)) {
    return {s, KTError::Newf("session data is invalid: userID:[{}] sessionData:[{}]", s.UserID,
                             s.DBSessionData)};
  }
  return {s, {}};
}

Result<SessionForAdmin> FetchSessionForAdministrator(const std::string& sessionID) {
  if (sessionID.empty()) {
    return {withErrorField("rs_error_param_faild"), KTError::New("sessionID is not specified")};
  }
  auto pool = CurrentPool();
  if (!pool) return {withErrorField("rs_error_db_faild"), KTError::New("DB connection failed.")};
  if (auto pingErr = pool->Ping()) {
    return {withErrorField("rs_error_db_faild"),
            KTError::New("DB connection failed.").WithKind(pingErr.Kind())};
  }
  auto unknown = [](KTError err) {
    return Result<SessionForAdmin>{withErrorField("rs_error_session_unknown"), err};
  };
  auto fail = [&](const detail::Why& why) {
    return unknown(
        KTError::Newf("Failed to fetch session information: sql:[{}] sessionID:[{}] error:[{}]",
                      fetchSessionForAdminSQL, sessionID, why.text)
            .WithKind(why.kind));
  };
  auto [s, why] = detail::readFirstRow(detail::query(fetchSessionForAdminSQL, sessionID),
                                       [](const pqxx::row& row) {
                                         SessionForAdmin s;
                                         s.Expiration = detail::timestamp(row, "expiration_");
                                         s.UserState = detail::text(row, "user_state");
                                         s.UserID = detail::text(row, "user_id");
                                         s.Level = detail::text(row, "level_");
                                         return s;
                                       });
  if (!why.empty()) return fail(why);
  if (s.UserState != "0" || s.Level != "1") {
    return unknown(
        KTError::Newf("the user has no access rights: userID:[{}] userState:[{}] level:[{}]",
                      s.UserID, s.UserState, s.Level));
  }
  if (s.Expiration < std::chrono::system_clock::now()) {
    return unknown(KTError::Newf("session data has expired: userID:[{}] expiration:[{}]", s.UserID,
                                 detail::formatExpiry(s.Expiration)));
  }
  return {s, {}};
}

KTError DeleteSession(const std::string& id, bool fromDecimal) {
  std::string rowID = id;
  if (fromDecimal) {
    auto [converted, err] = DecimalToBase36(id);
    if (err) return err.AddErrorTrace("failed to convert the session id to base 36: id:[{}]", id);
    rowID = converted;
  }
  if (auto err = detail::execInTransaction(deleteSessionSQL, rowID)) {
    return err.AddErrorTrace("failed to delete session: sql:[{}] id:[{}]", deleteSessionSQL, rowID);
  }
  return {};
}

Result<std::string> FetchConnectState(const std::string& userID) {
  if (userID.empty()) return {"", KTError::New("userID is not specified")};
  auto fail = [&](const detail::Why& why) {
    return Result<std::string>{
        "", KTError::Newf("Failed to fetch connection state: sql:[{}] userID:[{}] error:[{}]",
                          fetchConnectStateSQL, userID, why.text)
                .WithKind(why.kind)};
  };
  auto [code, why] = detail::readFirstRow(
      detail::query(fetchConnectStateSQL, userID),
      [](const pqxx::row& row) { return detail::nullableText(row, "connect_state"); });
  if (!why.empty()) return fail(why);
  return {ConnectStateFromCode(code), {}};
}

Result<std::string> FetchDBVersion() {
  auto fail = [&](const detail::Why& why) {
    return Result<std::string>{
        "", KTError::Newf("failed to get DB version information: sql:[{}] error:[{}]",
                          fetchDBVersionSQL, why.text)
                .WithKind(why.kind)};
  };
  auto [version, why] =
      detail::readFirstRow(detail::query(fetchDBVersionSQL),
                           [](const pqxx::row& row) { return detail::text(row, "db_version"); });
  if (!why.empty()) return fail(why);
  return {trimSpace(version), {}};
}

Result<std::string> FetchFullBrowserPath() {
  auto [path, why] = detail::readFirstRow(
      detail::query(fetchFullBrowserPathSQL),
      [](const pqxx::row& row) { return detail::text(row, "full_browser_path"); });
  if (why == detail::noRows) return {"", KTError::New("Kestrova does not set the basic URL")};
  if (!why.empty()) {
    return {"", KTError::Newf("failed to get Kestrova basic URL: sql:[{}], error:[{}]",
                              fetchFullBrowserPathSQL, why.text)
                    .WithKind(why.kind)};
  }
  auto url = boost::urls::parse_uri_reference(path);
  if (!url) {
    return {"", KTError::Newf("failed to parse Kestrova basic URL: url:[{}] error:[{}]", path,
                              url.error().message())};
  }
  if (!url->has_scheme() || url->scheme().empty() || url->encoded_host().empty()) {
    return {"", KTError::Newf("the basic URL for Kestrova is invalid: url[{}]", path)};
  }
  return {path, {}};
}

KTError UpdateDeviceToken(const std::string& targetDeviceToken, const std::string& newDeviceToken) {
  if (targetDeviceToken.empty()) return KTError::New("targetDeviceToken is not specified.");
  if (auto err =
          detail::execInTransaction(updateDeviceTokenSQL, newDeviceToken, targetDeviceToken)) {
    // The tokens themselves stay out of the message: they address a device.
    return err.AddErrorTrace("failed to update device token: sql:[{}]", updateDeviceTokenSQL);
  }
  return {};
}

KTError DeleteDeviceToken(const std::string& deviceToken) {
  if (auto err = detail::execInTransaction(deleteDeviceTokenSQL, deviceToken)) {
    return err.AddErrorTrace("failed to delete device token: sql:[{}]", deleteDeviceTokenSQL);
  }
  return {};
}

Result<std::int64_t> FetchUnreadMessageCount(const std::string& userID) {
  if (userID.empty()) return {-1, KTError::New("userID is not specified.")};
  auto fail = [&](const detail::Why& why) {
    return Result<std::int64_t>{
        -1, KTError::Newf("failed to get unread count: sql:[{}] userID:[{}] error:[{}]",
                          fetchUnreadMessageCountSQL, userID, why.text)
                .WithKind(why.kind)};
  };
  auto [count, why] = detail::readFirstRow(
      detail::query(fetchUnreadMessageCountSQL, userID),
      [](const pqxx::row& row) { return detail::integer(row, "all_unread_count"); });
  if (why == detail::noRows) {
    return {-1, KTError::Newf("there was no record of unread counts: sql:[{}] userID:[{}]",
                              fetchUnreadMessageCountSQL, userID)};
  }
  if (!why.empty()) return fail(why);
  return {count, {}};
}

}  // namespace kestrova::db
