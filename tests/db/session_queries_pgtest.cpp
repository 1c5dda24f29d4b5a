#include <gtest/gtest.h>

#include <regex>

#include "db/db_fixture.hpp"
#include "handling/sessions.hpp"
#include "testutil/recording_socket.hpp"
#include "testutil/registry_seed.hpp"

namespace kestrova::db::test {
namespace {

using namespace std::chrono_literals;

class SessionQueries : public DbTest {
 protected:
  // Registers a socket of the user in the registry under the session id.
  std::shared_ptr<testutil::RecordingSocket> registerSocket(const std::string& user,
                                                            const std::string& session,
                                                            const std::string& socket,
                                                            registry::Time expire) {
    registry::WriteView view;
    return testutil::SeedSocket(
        view, {.user = user, .session = session, .socket = socket, .expire = expire});
  }
  bool registered(const std::string& user) { return registry::ReadView().Find(user) != nullptr; }
};

TEST_F(SessionQueries, FetchSessionNeedsAnID) {
  auto [s, err] = FetchSession("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "sessionID is not specified");
}

TEST_F(SessionQueries, FetchSessionOfUnknownSession) {
  auto [s, err] = FetchSession(Id("nope"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "Failed to fetch session information: sql:[SELECT TT_SESSION.expiration_, "
            "TM_USER.user_state, TT_SESSION.user_id, TM_USER.connect_state, TT_SESSION.sess_data, "
            "TT_SESSION.device_token FROM TT_SESSION INNER JOIN TM_USER ON TT_SESSION.user_id = "
            "TM_USER.id WHERE TT_SESSION.session_id = $1] sessionID:[" +
                Id("nope") + "] error:[sql: no rows in result set]");
}

TEST_F(SessionQueries, FetchSessionReadsTheSessionAndItsUser) {
  AddUser(Id("u"), "0", "busy");
  AddSession({.userID = Id("u"),
              .sessionID = Id("s"),
              .expiresInSeconds = 3600,
              .sessData = SessData("KestrovaiOS/6.8", "1297"),
              .deviceToken = "tok,voip"});
  auto [s, err] = FetchSession(Id("s"));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(s.UserID, Id("u"));
  EXPECT_EQ(s.UserState, "0");
  EXPECT_EQ(s.DBConnectState, "busy");
  EXPECT_EQ(s.ConnectState, "busy");
  EXPECT_EQ(s.SessionData.UserAgent, "KestrovaiOS/6.8");
  EXPECT_EQ(s.SessionData.SessionId, "1297");
  EXPECT_EQ(s.DeviceToken, "tok,voip");
  auto left = s.Expiration - std::chrono::system_clock::now();
  EXPECT_GT(left, 3500s);
  EXPECT_LT(left, 3700s);
}

TEST_F(SessionQueries, SessionIDWithQuoteIsMatchedLiterally) {
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("it's")});
  auto [s, err] = FetchSession(Id("it's"));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(s.UserID, Id("u"));
  EXPECT_TRUE(FetchSession(Id("it") + "' OR '1'='1").err);
}

struct ConnectStateCase {
  std::string name;
  std::optional<std::string> code;
  std::string want;
};

class ConnectStateMapping : public SessionQueries,
                            public ::testing::WithParamInterface<ConnectStateCase> {};

TEST_P(ConnectStateMapping, FetchSessionAndFetchConnectStateAgree) {
  AddUser(Id("u"), "0", GetParam().code);
  AddSession({.userID = Id("u"), .sessionID = Id("s")});
  auto [s, err] = FetchSession(Id("s"));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(s.ConnectState, GetParam().want);
  EXPECT_EQ(s.DBConnectState, GetParam().code);
  auto [state, serr] = FetchConnectState(Id("u"));
  ASSERT_FALSE(serr) << serr.Error();
  EXPECT_EQ(state, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Db, ConnectStateMapping,
                         ::testing::Values(ConnectStateCase{"Null", std::nullopt, ""},
                                           ConnectStateCase{"Away", "a", "away"},
                                           ConnectStateCase{"Offline", "o", "offline"},
                                           ConnectStateCase{"Busy", "busy", "busy"},
                                           ConnectStateCase{"Unknown", "x", ""},
                                           ConnectStateCase{"Empty", "", ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SessionQueries, InactiveUserIsRefusedAndLeavesTheRegistry) {
  AddUser(Id("u"), "9");
  AddSession({.userID = Id("u"), .sessionID = Id("s")});
  auto now = std::chrono::system_clock::now();
  auto sock1 = registerSocket(Id("u"), Id("s"), Id("k1"), now + 1h);
  auto sock2 = registerSocket(Id("u"), Id("other"), Id("k2"), now + 1h);

  auto [s, err] = handling::FetchSession(Id("s"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "the user state corresponding to the session data is invalid: userID:[" +
                             Id("u") + "] userState:[9]");
  EXPECT_TRUE(s.UserID.empty());
  EXPECT_FALSE(registered(Id("u")));
  EXPECT_TRUE(sock1->IsClosed());
  EXPECT_TRUE(sock2->IsClosed());
  EXPECT_EQ(registry::ReadView().GetSocketCount(), 0u);
}

TEST_F(SessionQueries, ExpiredSessionIsRefusedAndOnlyExpiredRegistrySessionsGo) {
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("s"), .expiresInSeconds = -1});
  auto now = std::chrono::system_clock::now();
  auto expired = registerSocket(Id("u"), Id("s"), Id("k1"), now - 1s);
  auto valid = registerSocket(Id("u"), Id("live"), Id("k2"), now + 1h);

  auto [s, err] = handling::FetchSession(Id("s"));
  ASSERT_TRUE(err);
  std::regex want("session data has expired: userID:\\[" + Id("u") +
                  "\\] expiration:\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\]");
  EXPECT_TRUE(std::regex_match(err.Error(), want)) << err.Error();
  EXPECT_TRUE(s.UserID.empty());
  EXPECT_TRUE(expired->IsClosed());
  EXPECT_FALSE(valid->IsClosed());
  {
    registry::ReadView view;
    ASSERT_NE(view.Find(Id("u")), nullptr);
    EXPECT_EQ(view.Find(Id("u"))->Sessions.size(), 1u);
    EXPECT_EQ(view.Find(Id("u"))->Sessions.count(Id("live")), 1u);
  }
  // The row itself stays.
  EXPECT_EQ(QueryValue("SELECT count(*) FROM TT_SESSION WHERE session_id = " +
                       testutil::SqlQuote(Id("s"))),
            "1");
}

TEST_F(SessionQueries, ExpiryIsPrintedAsStored) {
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("s")});
  Exec("UPDATE TT_SESSION SET expiration_ = '2001-02-03 04:05:06.789+00' WHERE session_id = " +
       testutil::SqlQuote(Id("s")));
  setenv("TZ", "UTC", 1);
  tzset();
  auto [s, err] = FetchSession(Id("s"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "session data has expired: userID:[" + Id("u") + "] expiration:[2001-02-03 04:05:06]");
}

TEST_F(SessionQueries, MalformedSessionDataGivesTheRecordAndAnError) {
  AddUser(Id("u"), "0", "a");
  AddSession({.userID = Id("u"), .sessionID = Id("s"), .sessData = "{not json"});
  auto [s, err] = FetchSession(Id("s"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "session data is invalid: userID:[" + Id("u") + "] sessionData:[{not json]");
  EXPECT_EQ(s.UserID, Id("u"));
  EXPECT_EQ(s.ConnectState, "away");
  EXPECT_EQ(s.DBSessionData, "{not json");

  AddSession({.userID = Id("u"), .sessionID = Id("s2"), .sessData = R"({"userAgent": 5})"});
  EXPECT_EQ(FetchSession(Id("s2")).err.Error(),
            "session data is invalid: userID:[" + Id("u") + "] sessionData:[{\"userAgent\": 5}]");
}

TEST_F(SessionQueries, NullSessionDataIsAReadFailure) {
  AddUser(Id("u"));
  Exec("ALTER TABLE TT_SESSION ALTER COLUMN sess_data DROP NOT NULL");
  AddSession({.userID = Id("u"), .sessionID = Id("s")});
  Exec("UPDATE TT_SESSION SET sess_data = NULL WHERE session_id = " + testutil::SqlQuote(Id("s")));
  auto [s, err] = FetchSession(Id("s"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("Failed to fetch session information"), std::string::npos);
  EXPECT_NE(err.Error().find("converting NULL to string is unsupported"), std::string::npos)
      << err.Error();
}

TEST_F(SessionQueries, SessionWithoutUserRowIsUnknown) {
  AddSession({.userID = Id("ghost"), .sessionID = Id("s")});
  EXPECT_NE(FetchSession(Id("s")).err.Error().find("sql: no rows in result set"),
            std::string::npos);
}

// --- administrator check --------------------------------------------------------

struct AdminCase {
  std::string name;
  std::string userState;
  std::string level;
  long long expiresIn;
  std::string wantPrefix;  // empty: success
};

class AdministratorCheck : public SessionQueries,
                           public ::testing::WithParamInterface<AdminCase> {};

TEST_P(AdministratorCheck, Outcome) {
  const auto& c = GetParam();
  AddUser(Id("u"), c.userState, std::nullopt, c.level);
  AddSession({.userID = Id("u"), .sessionID = Id("s"), .expiresInSeconds = c.expiresIn});
  auto [s, err] = FetchSessionForAdministrator(Id("s"));
  if (c.wantPrefix.empty()) {
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(s.UserID, Id("u"));
    EXPECT_EQ(s.Level, "1");
    EXPECT_EQ(s.ErrorField, "");
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().rfind(c.wantPrefix, 0), 0u) << err.Error();
  EXPECT_EQ(s.ErrorField, "rs_error_session_unknown");
  EXPECT_TRUE(s.UserID.empty());
}

INSTANTIATE_TEST_SUITE_P(Db, AdministratorCheck,
                         ::testing::Values(AdminCase{"ActiveAdministrator", "0", "1", 3600, ""},
                                           AdminCase{"InactiveAdministrator", "9", "1", 3600,
                                                     "the user has no access rights: userID:["},
                                           AdminCase{"OrdinaryUser", "0", "0", 3600,
                                                     "the user has no access rights: userID:["},
                                           AdminCase{"Expired", "0", "1", -5,
                                                     "session data has expired: userID:["}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SessionQueries, AdministratorCheckMessagesAndCodes) {
  auto [empty, eerr] = FetchSessionForAdministrator("");
  EXPECT_EQ(eerr.Error(), "sessionID is not specified");
  EXPECT_EQ(empty.ErrorField, "rs_error_param_faild");

  auto [unknown, uerr] = FetchSessionForAdministrator(Id("nope"));
  EXPECT_EQ(uerr.Error().rfind("Failed to fetch session information: sql:[", 0), 0u);
  EXPECT_EQ(unknown.ErrorField, "rs_error_session_unknown");

  AddUser(Id("u"), "9", std::nullopt, "1");
  AddSession({.userID = Id("u"), .sessionID = Id("s")});
  EXPECT_EQ(FetchSessionForAdministrator(Id("s")).err.Error(),
            "the user has no access rights: userID:[" + Id("u") + "] userState:[9] level:[1]");
}

TEST_F(SessionQueries, AdministratorCheckLeavesTheRegistryAlone) {
  AddUser(Id("u"), "0", std::nullopt, "1");
  AddSession({.userID = Id("u"), .sessionID = Id("s"), .expiresInSeconds = -5});
  auto sock = registerSocket(Id("u"), Id("s"), Id("k"), std::chrono::system_clock::now() - 1s);
  EXPECT_TRUE(FetchSessionForAdministrator(Id("s")).err);
  EXPECT_FALSE(sock->IsClosed());
  EXPECT_TRUE(registered(Id("u")));
}

// --- writes ----------------------------------------------------------------------

TEST_F(SessionQueries, DeleteSessionByDecimalOrBase36Id) {
  AddUser(Id("u"));
  // Row ids are global; free the two we need first.
  Exec("DELETE FROM TT_SESSION WHERE id IN ('z', '10')");
  AddSession({.userID = Id("u"), .sessionID = Id("s1"), .rowID = "z"});
  AddSession({.userID = Id("u"), .sessionID = Id("s2"), .rowID = "10"});

  ASSERT_FALSE(DeleteSession("35", true));
  EXPECT_EQ(QueryValue("SELECT count(*) FROM TT_SESSION WHERE id = 'z'"), "0");
  EXPECT_EQ(QueryValue("SELECT count(*) FROM TT_SESSION WHERE id = '10'"), "1");

  ASSERT_FALSE(DeleteSession("10", false));
  EXPECT_EQ(QueryValue("SELECT count(*) FROM TT_SESSION WHERE id = '10'"), "0");

  // Nothing to delete is not an error.
  EXPECT_FALSE(DeleteSession("z", false));
}

struct Base36Case {
  std::string decimal;
  std::string want;  // empty: an error
};

class Base36 : public ::testing::TestWithParam<Base36Case> {};

TEST_P(Base36, Conversion) {
  auto [out, err] = DecimalToBase36(GetParam().decimal);
  if (GetParam().want.empty()) {
    EXPECT_TRUE(err) << out;
  } else {
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(out, GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(Db, Base36,
                         ::testing::Values(Base36Case{"0", "0"}, Base36Case{"35", "z"},
                                           Base36Case{"36", "10"}, Base36Case{"1297", "101"},
                                           Base36Case{"18446744073709551615", "3w5e11264sgsf"},
                                           Base36Case{"18446744073709551616", ""},
                                           Base36Case{"", ""}, Base36Case{"-1", ""},
                                           Base36Case{"1a", ""}, Base36Case{" 1", ""}));

TEST_F(SessionQueries, DeleteSessionWithUnreadableDecimalFails) {
  auto err = DeleteSession("abc", true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("strconv.ParseUint: parsing \"abc\": invalid syntax"),
            std::string::npos);
}

TEST_F(SessionQueries, UpdateAndDeleteDeviceToken) {
  AddUser(Id("u"));
  AddSession({.userID = Id("u"), .sessionID = Id("s1"), .deviceToken = Id("old")});
  AddSession({.userID = Id("u"), .sessionID = Id("s2"), .deviceToken = Id("old")});
  AddSession({.userID = Id("u"), .sessionID = Id("s3"), .deviceToken = Id("other")});
  auto count = [&](const std::string& token) {
    return QueryValue("SELECT count(*) FROM TT_SESSION WHERE device_token = " +
                      testutil::SqlQuote(token));
  };

  EXPECT_EQ(UpdateDeviceToken("", "x").Error(), "targetDeviceToken is not specified.");
  ASSERT_FALSE(UpdateDeviceToken(Id("old"), Id("new")));
  EXPECT_EQ(count(Id("old")), "0");
  EXPECT_EQ(count(Id("new")), "2");
  EXPECT_EQ(count(Id("other")), "1");

  ASSERT_FALSE(DeleteDeviceToken(Id("new")));
  EXPECT_EQ(count(Id("new")), "0");
  EXPECT_EQ(QueryValue("SELECT count(*) FROM TT_SESSION WHERE device_token IS NULL AND user_id = " +
                       testutil::SqlQuote(Id("u"))),
            "2");
  EXPECT_EQ(count(Id("other")), "1");
}

// --- settings ----------------------------------------------------------------------

TEST_F(SessionQueries, SettingsRow) {
  Exec("DELETE FROM TM_SETTING");
  auto [v0, e0] = FetchDBVersion();
  ASSERT_TRUE(e0);
  EXPECT_EQ(e0.Error().rfind(
                "failed to get DB version information: sql:[SELECT db_version FROM TM_SETTING]", 0),
            0u);
  auto [p0, pe0] = FetchFullBrowserPath();
  EXPECT_EQ(pe0.Error(), "Kestrova does not set the basic URL");

  Exec(
      "INSERT INTO TM_SETTING (db_version, full_browser_path) VALUES ('  6.8.1.1 \n', "
      "'https://chat.example/kestrova')");
  auto [v, e] = FetchDBVersion();
  ASSERT_FALSE(e) << e.Error();
  EXPECT_EQ(v, "6.8.1.1");
  auto [p, pe] = FetchFullBrowserPath();
  ASSERT_FALSE(pe) << pe.Error();
  EXPECT_EQ(p, "https://chat.example/kestrova");
  Exec("DELETE FROM TM_SETTING");
}

struct BasePathCase {
  std::string name;
  std::optional<std::string> stored;
  std::string wantErr;  // empty: the stored value comes back
};

class BasePath : public SessionQueries, public ::testing::WithParamInterface<BasePathCase> {};

TEST_P(BasePath, Validation) {
  Exec("DELETE FROM TM_SETTING");
  Exec("INSERT INTO TM_SETTING (db_version, full_browser_path) VALUES ('1', " +
       Lit(GetParam().stored) + ")");
  auto [path, err] = FetchFullBrowserPath();
  Exec("DELETE FROM TM_SETTING");
  if (GetParam().wantErr.empty()) {
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(path, *GetParam().stored);
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error().rfind(GetParam().wantErr, 0), 0u) << err.Error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Db, BasePath,
    ::testing::Values(BasePathCase{"WithSlash", "http://host:8080/kestrova/", ""},
                      BasePathCase{"Untrimmed", " https://host/k",
                                   "failed to parse Kestrova basic URL: url:[ https://host/k]"},
                      BasePathCase{"BarePath", "/kestrova/",
                                   "the basic URL for Kestrova is invalid: url[/kestrova/]"},
                      BasePathCase{"NoHost", "file:///tmp",
                                   "the basic URL for Kestrova is invalid: url[file:///tmp]"},
                      BasePathCase{"Empty", "", "the basic URL for Kestrova is invalid: url[]"},
                      BasePathCase{"Null", std::nullopt,
                                   "failed to get Kestrova basic URL: sql:[SELECT "
                                   "full_browser_path FROM TM_SETTING], error:["}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionQueries, DBVersionNullIsAnError) {
  Exec("DELETE FROM TM_SETTING");
  Exec("INSERT INTO TM_SETTING (db_version, full_browser_path) VALUES (NULL, NULL)");
  EXPECT_TRUE(FetchDBVersion().err);
  Exec("DELETE FROM TM_SETTING");
}

TEST_F(SessionQueries, FetchConnectStateErrors) {
  EXPECT_EQ(FetchConnectState("").err.Error(), "userID is not specified");
  AddUser(Id("gone"), "9", "a");
  auto [state, err] = FetchConnectState(Id("gone"));
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Error(),
      "Failed to fetch connection state: sql:[SELECT connect_state FROM TM_USER WHERE id = $1 "
      "AND user_state = '0'] userID:[" +
          Id("gone") + "] error:[sql: no rows in result set]");
}

// --- unread count --------------------------------------------------------------------

TEST_F(SessionQueries, UnreadCountSumsActiveMembershipsOfNormalChats) {
  AddUser(Id("u"));
  AddChat(Id("c1"));
  AddChat(Id("c2"), "u");
  AddChat(Id("closed"), "g", "9");
  AddChat(Id("left"));
  Exec(fmt::format(
      "INSERT INTO TM_CHAT_MEMBER (id, sid_assign, state_, unread_count, unread_system_count, "
      "unread_contact_count) "
      "VALUES ({0}, {4}, 'a', 1, 2, 3), ({1}, {4}, 'a', 10, 0, 5), ({2}, {4}, 'a', 100, 100, 100), "
      "({3}, {4}, 'x', 1000, 0, 0)",
      Lit(Id("c1")), Lit(Id("c2")), Lit(Id("closed")), Lit(Id("left")), Lit(Id("u"))));
  auto [count, err] = FetchUnreadMessageCount(Id("u"));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(count, 21);
}

TEST_F(SessionQueries, UnreadCountErrors) {
  auto [c0, e0] = FetchUnreadMessageCount("");
  EXPECT_EQ(c0, -1);
  EXPECT_EQ(e0.Error(), "userID is not specified.");

  AddUser(Id("u"));
  auto [count, err] = FetchUnreadMessageCount(Id("u"));
  EXPECT_EQ(count, -1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().rfind("failed to get unread count: sql:[", 0), 0u) << err.Error();
  EXPECT_NE(err.Error().find("userID:[" + Id("u") + "]"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::db::test
