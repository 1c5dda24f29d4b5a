// The bot's post through the bot CGI: where the CGI is found (server.url,
// else the installation's base URL from the database, kept once read), what
// it receives, and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ai_fixture.hpp"
#include "ai/bot_cgi.hpp"
#include "db/db.hpp"
#include "outbound/client.hpp"
#include "support/text.hpp"
#include "testutil/fake_http_server.hpp"
#include "testutil/pg.hpp"

namespace kestrova::ai::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeHttpServer;
using testutil::FakeRequest;
using testutil::FakeResponse;

config::ConfigJSON withServer(const std::string& url, bool basicAuth = false) {
  auto root = BaseConfig();
  root.Server = config::configWebServer{};
  root.Server->Url = url;
  if (basicAuth) root.Server->BasicAuth = config::ConfigBasicAuthorization{"webuser", "web-pw"};
  return root;
}

// The blanks and the '&' in the text make the form encoding visible in the posted body. The other
// fields come from RequestFor, so its fixed ids are the ones the body check expects.
support::FormValues botForm() {
  ResponseChatGPTParameter response;
  response.Content = "the answer & more";
  return CreateParametersForSendingBotMessages(response, RequestFor("", ""));
}

// The database pool, the configuration and the kept base URL belong to the process, not to one
// test. SetUp therefore opens the pool if there is none yet and clears the settings table and the
// kept URL. TearDown resets the URL and the configuration but leaves the pool open for the next
// test.
class BotCgiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KT_REQUIRE_TEST_PG();
    ASSERT_NE(ScratchDb(), nullptr);
    if (!db::CurrentPool()) {
      const auto& p = ScratchDb()->Params();
      auto err = db::Open(p.host, p.port, p.user, p.password, p.dbname);
      ASSERT_FALSE(err) << err.Error();
    }
    ScratchDb()->Exec("DELETE FROM TM_SETTING");
    config::sharedData::SetBaseURL("");
  }
  void TearDown() override {
    config::sharedData::SetBaseURL("");
    config::ResetForTest();
    outbound::SetUp();
  }
  // The configuration is put in place before outbound::SetUp runs, the same order as in TearDown.
  // Tests call this before they send, so that requests go out under their own settings.
  static void use(const config::ConfigJSON& root) {
    config::SetForTest(root);
    outbound::SetUp();
  }
  // Deleting first leaves a single row, so a lookup cannot meet a base URL stored by an earlier
  // call.
  static void setBaseURL(const std::string& url) {
    ScratchDb()->Exec("DELETE FROM TM_SETTING");
    ScratchDb()->Exec("INSERT INTO TM_SETTING (db_version, full_browser_path) VALUES ('7.1', " +
                      testutil::SqlQuote(url) + ")");
  }
};

struct URLCase {
  const char* name;
  const char* serverURL;
  const char* want;  // the bot CGI's URL; empty when an error is expected
  const char* errHas;
};

class BotURLTest : public BotCgiTest, public ::testing::WithParamInterface<URLCase> {};

TEST_P(BotURLTest, FromServerURL) {
  const auto& c = GetParam();
  use(withServer(c.serverURL));
  auto [url, err] = BotCgiURL();
  if (std::string(c.want).empty()) {
    ASSERT_TRUE(err) << url;
    EXPECT_THAT(err.Error(), HasSubstr(c.errHas));
  } else {
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(url, c.want);
  }
  // server.url never consults nor fills the cache.
  EXPECT_EQ(config::sharedData::GetBaseURL(), "");
}

// What follows the last slash of the path gives way to chatBot.cgi, so /a/b/login.cgi becomes
// /a/b/chatBot.cgi, while a bare host gets the name appended. Errors show the URL after this
// replacement: "kestrova" is reported as [chatBot.cgi]. The last case lacks the closing bracket of
// its IPv6 host, and its expected text stops at "error:[" to leave the parser's wording open. The
// names become part of the gtest names, so they must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, BotURLTest,
    ::testing::Values(
        URLCase{"NamesAProgram", "https://chat.example.com/kestrova/index.cgi",
                "https://chat.example.com/kestrova/chatBot.cgi", ""},
        URLCase{"EndsWithSlash", "https://chat.example.com/kestrova/",
                "https://chat.example.com/kestrova/chatBot.cgi", ""},
        URLCase{"WithPort", "http://10.0.0.5:8080/a/b/login.cgi",
                "http://10.0.0.5:8080/a/b/chatBot.cgi", ""},
        URLCase{"HostOnly", "https://chat.example.com", "https://chat.example.com/chatBot.cgi", ""},
        URLCase{"HostWithPortOnly", "http://chat.example.com:8080",
                "http://chat.example.com:8080/chatBot.cgi", ""},
        URLCase{"NoScheme", "chat.example.com/kestrova/index.cgi", "",
                "invalid url. Check the value of server.url in default.json. "
                "server.url:[chat.example.com/kestrova/chatBot.cgi]"},
        URLCase{
            "NoSlashAtAll", "kestrova", "",
            "invalid url. Check the value of server.url in default.json. server.url:[chatBot.cgi]"},
        URLCase{"DoesNotParse", "http://[::1/kestrova/", "",
                "invalid url. Check the value of server.url in default.json. "
                "server.url:[http://[::1/kestrova/chatBot.cgi] error:["}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BotCgiTest, PostsTheFormWithBasicCredentials) {
  FakeHttpServer cgi;
  use(withServer(cgi.URL() + "/kestrova/index.cgi", true));
  auto [result, err] = RequestToBotCgi(botForm());
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["result"], json::value("ok"));
  auto reqs = cgi.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/kestrova/chatBot.cgi");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].headers["authorization"], "Basic " + support::Base64Encode("webuser:web-pw"));
  // The fields are expected in alphabetical order of their names. In the message a blank becomes
  // '+' and '&' becomes %26, without which the rest of the text would read as a further field.
  EXPECT_EQ(reqs[0].body,
            std::string("access_token=") + BotAccessToken +
                "&action=send_message_to_room&message=the+answer+%26+more&reference_id=msg-1"
                "&room_id=chat-1&user_id=bot-user");
}

TEST_F(BotCgiTest, WithoutServerURLTheBaseURLIsReadOnceAndKept) {
  FakeHttpServer cgi;
  FakeHttpServer other;
  use(withServer(""));
  // Both spellings must lead to the same kept URL, with one slash at its end, and so to the same
  // request target.
  for (const char* stored : {"/kestrova", "/kestrova/"}) {
    SCOPED_TRACE(stored);
    // Without this reset the second pass would reuse the URL kept by the first and not read its
    // own spelling.
    config::sharedData::SetBaseURL("");
    setBaseURL(cgi.URL() + stored);
    // The server's list of requests grows across the passes, so the checks count from here: before
    // is 0 in the first pass and 2 in the second.
    auto before = cgi.Requests().size();
    auto [result, err] = RequestToBotCgi(botForm());
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(config::sharedData::GetBaseURL(), cgi.URL() + "/kestrova/");
    // A later change of the database is not seen: the first answer is kept.
    setBaseURL(other.URL() + "/elsewhere/");
    auto [again, againErr] = RequestToBotCgi(botForm());
    ASSERT_FALSE(againErr) << againErr.Error();
    auto reqs = cgi.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].target, "/kestrova/chatBot.cgi");
    EXPECT_EQ(reqs[before + 1].target, "/kestrova/chatBot.cgi");
    EXPECT_EQ(reqs[before].headers.count("authorization"), 0u);
  }
  EXPECT_EQ(other.Requests().size(), 0u);
}

// SetUp has emptied the settings table and no row is added here, so the database has no base URL
// to offer.
TEST_F(BotCgiTest, WithoutAnyBaseURLNothingIsSentOrKept) {
  use(withServer(""));
  auto [result, err] = RequestToBotCgi(botForm());
  ASSERT_TRUE(err);
  EXPECT_FALSE(result);
  EXPECT_THAT(err.Error(),
              HasSubstr("failed to fetch Kestrova Basic URL\nKestrova does not set the basic URL"));
  // A failed lookup must leave nothing behind, or a later call could take it for the answer and
  // not read the database again.
  EXPECT_EQ(config::sharedData::GetBaseURL(), "");
}

TEST_F(BotCgiTest, FailuresOfTheCgiNameTheRequestWithTheTokenMasked) {
  FakeHttpServer down;
  // The address is taken while the server runs. After Stop nobody answers there, which gives a
  // failure without an HTTP status.
  std::string downURL = down.URL();
  down.Stop();
  // Here the HTTP exchange itself succeeds with status 200 and the failure is told in the body
  // alone.
  FakeHttpServer ng([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"result":"ng","reason":"bad token"})"};
  });
  FakeHttpServer broken([](const FakeRequest&) {
    return FakeResponse{500, "text/html", "<h1>Internal Server Error</h1>"};
  });

  struct Case {
    std::string name;
    std::string base;
    std::string errHas;
    // Whether a result comes back beside the error. The "ng" answer does, so a caller must look at
    // the error and not take a filled result for success.
    bool wantMap;
  };
  const Case cases[] = {
      {"Down", downURL, "failed HTTP request. error:[", false},
      {"AnswersNg", ng.URL(),
       "The result of the HTTP request, \"result: ng\" is included in the response.", true},
      {"ServerError", broken.URL(), "request error. status_code:[500]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(withServer(c.base + "/kestrova/index.cgi"));
    auto [result, err] = RequestToBotCgi(botForm());
    ASSERT_TRUE(err);
    EXPECT_EQ(static_cast<bool>(result), c.wantMap);
    // The posted fields are printed in name order, with eight asterisks in place of the token's
    // value.
    EXPECT_THAT(err.Error(),
                HasSubstr("failed CGI request. url:[" + c.base +
                          "/kestrova/chatBot.cgi] request_parameters:[map[access_token:[********] "
                          "action:[send_message_to_room]"));
    EXPECT_THAT(err.Error(), HasSubstr(c.errHas));
    // Searches the whole message, since the token could also slip in outside the parameter list,
    // for instance with the cause.
    EXPECT_THAT(err.Error(), Not(HasSubstr(BotAccessToken)));
  }
}

}  // namespace
}  // namespace kestrova::ai::test
