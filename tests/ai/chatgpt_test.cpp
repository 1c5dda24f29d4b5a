// The exchange with the AI services against fake services on loopback: the
// request each service gets, and every way an answer can go wrong.
#include "ai/chatgpt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ai_fixture.hpp"
#include "ai/bot_cgi.hpp"
#include "outbound/client.hpp"
#include "support/text.hpp"
#include "testutil/fake_http_server.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::ai::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeHttpServer;
using testutil::FakeRequest;
using testutil::FakeResponse;

// Tests that send requests share this fixture. It keeps two pieces of global state in step: the
// configuration and the outbound client, which is set up again after each change of configuration.
class ChatGPTTest : public ::testing::Test {
 protected:
  void SetUp() override { use(BaseConfig()); }
  // Both globals outlive a test, so they are put back here. The order matters: outbound::SetUp
  // runs after the reset, so the next test does not inherit a proxy or time limit set by use().
  void TearDown() override {
    config::ResetForTest();
    outbound::SetUp();
  }
  // A test calls this a second time when BaseConfig does not suit it, for example to add a proxy
  // or a shorter time limit. The call has to come before the first CommunicateToChatGPT of that
  // test.
  static void use(const config::ConfigJSON& root) {
    config::SetForTest(root);
    outbound::SetUp();
  }
  static std::string url(const FakeHttpServer& ai) { return ai.URL() + "/v1/chat/completions"; }
  // A body that is not JSON is reported as a failure together with its text, and the test goes on
  // with an empty object, so the comparisons that follow fail as well instead of passing by
  // accident.
  static json::object bodyOf(const FakeRequest& r) {
    auto [v, err] = support::Parse(r.body);
    EXPECT_FALSE(err) << r.body;
    return v.is_object() ? v.get_object() : json::object{};
  }
  // The message the bot would post for this outcome.
  static std::string posted(const ResponseChatGPTParameter& response) {
    // The URL and messages of the request are left empty because the message is taken from the
    // response alone. Using at() makes a missing field or an empty value list throw, where
    // operator[] could hide it.
    return CreateParametersForSendingBotMessages(response, RequestFor("", "")).at("message").at(0);
  }
};

// ---------------------------------------------------------------------------
// Which service a URL names.

struct FormatCase {
  // Becomes the last part of the test's name, so it has to be unique within the table and made of
  // letters and digits.
  const char* name;
  const char* url;
  const char* botType;
  // The two expectations are independent: the first is about the format of the exchange, the
  // second about the header that carries the key. BotTypeUlmarOnAzureHost expects both to be true.
  bool ulmar;
  bool azureHeader;
};

// Selecting a format sends nothing, so only the configuration is installed and the outbound client
// is left alone.
class ServiceFormatTest : public ::testing::TestWithParam<FormatCase> {
 protected:
  void SetUp() override { config::SetForTest(BaseConfig()); }
  void TearDown() override { config::ResetForTest(); }
};

TEST_P(ServiceFormatTest, Selects) {
  const auto& c = GetParam();
  auto format = SelectServiceFormat(c.url, c.botType);
  EXPECT_EQ(format.Ulmar, c.ulmar);
  EXPECT_EQ(format.AzureHeader, c.azureHeader);
}

// The two domains are matched differently. Ulmar's has to be the whole host or its end after a
// dot, so api.ulmar-api.com matches and ulmar-api.com.example does not. Azure's may stand anywhere
// in the host, so openai.azure.com.internal.example matches. Port and letter case are ignored, and
// a domain in the path does not count. The bot type "ulmar" selects Ulmar for any host, even for a
// URL that cannot be parsed, but only in lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceFormatTest,
    ::testing::Values(
        FormatCase{"OpenAI", "https://api.openai.com/v1/chat/completions", "", false, false},
        FormatCase{
            "Azure",
            "https://res.openai.azure.com/openai/deployments/d/chat/completions?api-version=1", "",
            false, true},
        FormatCase{"AzureHostOnlyContainsDomain", "https://openai.azure.com.internal.example/x", "",
                   false, true},
        FormatCase{"UlmarHost", "https://api.ulmar-api.com/v1/chat", "", true, false},
        FormatCase{"UlmarDomainItself", "https://ulmar-api.com/v1/chat", "", true, false},
        FormatCase{"UlmarHostWithPort", "https://api.ulmar-api.com:8443/v1/chat", "", true, false},
        FormatCase{"HostNamesIgnoreCase", "https://API.Ulmar-API.com/v1/chat", "", true, false},
        FormatCase{"UlmarDomainNotAtTheEnd", "https://ulmar-api.com.example/v1/chat", "", false,
                   false},
        FormatCase{"UlmarDomainInThePathOnly", "https://api.openai.com/ulmar-api.com", "", false,
                   false},
        FormatCase{"BotTypeUlmarOnOpenAIHost", "https://api.openai.com/v1/chat/completions",
                   "ulmar", true, false},
        FormatCase{"BotTypeIsExact", "https://api.openai.com/v1/chat/completions", "Ulmar", false,
                   false},
        FormatCase{"BotTypeUlmarOnAzureHost", "https://res.openai.azure.com/x", "ulmar", true,
                   true},
        FormatCase{"UnparsableURL", "not a url", "", false, false},
        FormatCase{"UnparsableURLWithBotType", "not a url", "ulmar", true, false},
        FormatCase{"EmptyURL", "", "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One configuration object is changed in three steps and installed again after each, since
// SelectServiceFormat looks at the installed configuration and not at root.
TEST(ServiceDomainsTest, SettingsReplaceTheBuiltInDomains) {
  auto root = BaseConfig();
  root.ChatGPT->UlmarDomain = "llm.example.org";
  root.ChatGPT->AzureOpenAIDomain = "azure-proxy.example.net";
  config::SetForTest(root);
  EXPECT_TRUE(SelectServiceFormat("https://api.llm.example.org/chat", "").Ulmar);
  // A setting replaces the built-in domain and is not added to it, so the default host stops
  // matching.
  EXPECT_FALSE(SelectServiceFormat("https://api.ulmar-api.com/chat", "").Ulmar);
  EXPECT_TRUE(SelectServiceFormat("https://a.azure-proxy.example.net/chat", "").AzureHeader);
  EXPECT_FALSE(SelectServiceFormat("https://res.openai.azure.com/chat", "").AzureHeader);

  // An empty setting would match every host: it means the default.
  root.ChatGPT->UlmarDomain = "";
  root.ChatGPT->AzureOpenAIDomain = "";
  config::SetForTest(root);
  // Two checks are needed for the default: a foreign host must not match, and the built-in domain
  // must match again.
  EXPECT_FALSE(SelectServiceFormat("https://api.openai.com/chat", "").Ulmar);
  EXPECT_FALSE(SelectServiceFormat("https://api.openai.com/chat", "").AzureHeader);
  EXPECT_TRUE(SelectServiceFormat("https://api.ulmar-api.com/chat", "").Ulmar);

  // No ChatGPT block at all.
  root.ChatGPT.reset();
  config::SetForTest(root);
  EXPECT_TRUE(SelectServiceFormat("https://res.openai.azure.com/chat", "").AzureHeader);
  // This test has no fixture, so it clears the global configuration itself.
  config::ResetForTest();
}

// Covers the path from the JSON keys ulmar_domain and azure_openai_domain to the getters. The
// getters answer from the configuration loaded last, so the checks for each file have to stand
// before the next Load.
TEST(ServiceDomainsTest, ReadFromTheConfigurationFile) {
  testutil::TempDir dir;
  // Left without its closing brace on purpose: each file appends its own ChatGPT block and then
  // closes the object.
  const std::string head =
      R"({"DB":{"dbs":"db","dbport":5432,"dbname":"k","dbuser":"k","dbpwd":"p"},"node":{"port":3000})";
  dir.Write(
      "with.json",
      head +
          R"(,"ChatGPT":{"timeout":30,"ulmar_domain":"llm.example.org","azure_openai_domain":"az.example.net"}})");
  dir.Write("without.json", head + R"(,"ChatGPT":{"timeout":30}})");

  auto [with, err] = config::Load(dir.File("with.json"));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(config::GetUlmarDomain(), "llm.example.org");
  EXPECT_EQ(config::GetAzureOpenAIDomain(), "az.example.net");

  // Loading a second file in the same process also shows that the domains of the first do not
  // linger when the new file leaves them out.
  auto [without, err2] = config::Load(dir.File("without.json"));
  ASSERT_FALSE(err2) << err2.Error();
  EXPECT_EQ(config::GetUlmarDomain(), config::DefaultUlmarDomain);
  EXPECT_EQ(config::GetAzureOpenAIDomain(), config::DefaultAzureOpenAIDomain);
  config::ResetForTest();
}

// ---------------------------------------------------------------------------
// What the services receive.

TEST_F(ChatGPTTest, OpenAIGetsTheConversationOldestFirstWithBearerKey) {
  FakeHttpServer ai([](const FakeRequest&) {
    return FakeResponse{200, "application/json", OpenAIAnswer("Hello!")};
  });
  // The history goes in newest first, as the name of the fixture's function says, while the
  // expected body below starts with "first": the order is reversed on the way out.
  auto [response, err] = CommunicateToChatGPT(RequestFor(url(ai), ThreeMessagesNewestFirst()));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(posted(response), "Hello!");
  EXPECT_EQ(response.ID, "chatcmpl-1");
  EXPECT_EQ(response.Created, 1700000000);
  EXPECT_EQ(response.UsedToken.TotalTokens, 5);
  EXPECT_FALSE(response.ErrorInfo);

  // The fake records what it received, so the request can be examined after the call has returned.
  // The number of requests is asserted first because the lines below index into the list.
  auto reqs = ai.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["authorization"], std::string("Bearer ") + ChatGPTApiKey);
  // count() is used because operator[] would insert an empty header and could not tell a missing
  // one from a blank one.
  EXPECT_EQ(reqs[0].headers.count("api-key"), 0u);
  // Both sides are compared as parsed JSON, so spacing and the order of members do not matter, but
  // the order of the arrays does. Only the messages are reversed: inside the first one the parts
  // stay as "first", then " and more".
  auto want = support::Parse(R"({"model":"gpt-test","messages":[
      {"role":"user","content":[{"type":"text","text":"first"},{"type":"text","text":" and more"}]},
      {"role":"assistant","content":[{"type":"text","text":"second"}]},
      {"role":"user","content":[{"type":"text","text":"third"},{"type":"image_url","image_url":{"url":"https://img.example/x.png"}}]}],
      "stream":false})");
  EXPECT_EQ(json::value(bodyOf(reqs[0])), want.value) << reqs[0].body;
}

// Covers the histories for which reversing has nothing to do. An empty conversation is still sent,
// and null counts as an empty one, so the service receives "messages":[] in both cases.
TEST_F(ChatGPTTest, ShortHistoriesAreSentAsTheyAre) {
  FakeHttpServer ai([](const FakeRequest&) {
    return FakeResponse{200, "application/json", OpenAIAnswer("ok")};
  });
  struct Case {
    const char* messages;
    const char* wantMessages;
  };
  for (const Case& c : {Case{"[]", "[]"}, Case{"null", "[]"},
                        Case{R"([{"role":"user","content":[{"type":"text","text":"only"}]}])",
                             R"([{"role":"user","content":[{"type":"text","text":"only"}]}])"}}) {
    SCOPED_TRACE(c.messages);
    // All cases share one server and its record keeps growing, so each case checks that the count
    // rose by exactly one and then looks at the last request.
    auto before = ai.Requests().size();
    auto [response, err] = CommunicateToChatGPT(RequestFor(url(ai), c.messages));
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(posted(response), "ok");
    auto reqs = ai.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(bodyOf(reqs.back())["messages"], support::Parse(c.wantMessages).value);
  }
}

// The hosted services are reached by their real names through a proxy that
// plays them, which also shows the proxy's credentials on every request.
TEST_F(ChatGPTTest, HostedServicesThroughTheProxyGetTheirFormatAndHeader) {
  // For plain http a proxy is sent the whole URL as the target, so the fake can tell from it which
  // service to play.
  FakeHttpServer proxy([](const FakeRequest& r) {
    if (r.target.find("ulmar") != std::string::npos)
      return FakeResponse{200, "application/json", R"({"content":"from ulmar"})"};
    return FakeResponse{200, "application/json", OpenAIAnswer("from azure")};
  });
  auto root = BaseConfig();
  // The fake takes the place of the proxy, so the host names below are never resolved or contacted
  // by this process.
  root.ChatGPT->Proxy = config::ConfigProxy{proxy.Host(), proxy.Port(),
                                            config::ConfigBasicAuthorization{"aiuser", "proxy-pw"}};
  use(root);
  const std::string proxyAuth = "Basic " + support::Base64Encode("aiuser:proxy-pw");

  struct Case {
    const char* url;
    const char* botType;
    const char* wantAnswer;
    bool wantAzureHeader;
    bool wantPlainText;
  };
  // The URLs are http and not https, because https would be tunnelled and the fake would see a
  // CONNECT in place of the request. The last case takes Ulmar's format from the bot type alone;
  // its "?ulmar" is there only so that the fake's search of the target picks the Ulmar answer.
  const Case cases[] = {
      {"http://res.openai.azure.com/openai/deployments/d/chat/completions?api-version=2024-02-01",
       "", "from azure", true, false},
      {"http://api.ulmar-api.com/v1/chat", "", "from ulmar", false, true},
      {"http://api.openai.com/v1/chat/completions?ulmar", "ulmar", "from ulmar", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto before = proxy.Requests().size();
    auto [response, err] =
        CommunicateToChatGPT(RequestFor(c.url, ThreeMessagesNewestFirst(), c.botType));
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(posted(response), c.wantAnswer);
    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    auto& r = reqs.back();
    // The target is the full URL with its query, which shows that the request went through the
    // proxy and that api-version was kept.
    EXPECT_EQ(r.target, c.url);
    EXPECT_EQ(r.headers["proxy-authorization"], proxyAuth);
    if (c.wantAzureHeader) {
      // The key travels in exactly one header: Azure gets it bare in api-key, the others get it
      // after "Bearer " in authorization. Each branch also checks that the other header is absent.
      EXPECT_EQ(r.headers["api-key"], ChatGPTApiKey);
      EXPECT_EQ(r.headers.count("authorization"), 0u);
    } else {
      EXPECT_EQ(r.headers["authorization"], std::string("Bearer ") + ChatGPTApiKey);
      EXPECT_EQ(r.headers.count("api-key"), 0u);
    }
    auto body = bodyOf(r);
    if (c.wantPlainText) {
      // Ulmar's format has no model, and each content is one string. The text parts are joined
      // without a separator, "first" and " and more" giving "first and more", and the image of the
      // last message is dropped.
      EXPECT_EQ(json::value(body), support::Parse(R"({"messages":[
          {"role":"user","content":"first and more"},
          {"role":"assistant","content":"second"},
          {"role":"user","content":"third"}],"stream":false})")
                                       .value)
          << r.body;
    } else {
      // Azure gets the same body as OpenAI. The last message still has two parts, its text and its
      // image, so nothing was flattened.
      EXPECT_EQ(body["model"], json::value("gpt-test"));
      EXPECT_EQ(body["messages"].as_array().back().as_object().at("content").as_array().size(), 2u)
          << r.body;
    }
  }
}

// ---------------------------------------------------------------------------
// Answers that go wrong. Whatever happens, the chat gets a message, and no
// text names the API key.

struct AnswerCase {
  const char* name;
  const char* botType;  // "ulmar" for Ulmar's rules
  int status;
  const char* body;
  // Tells a failed exchange from an error the service itself reported. An error object in OpenAI's
  // JSON is a decoded answer: it is posted to the chat and err stays empty.
  bool wantErr;
  std::vector<std::string> errHas;  // substrings of the error text
  std::string wantPosted;  // exact; empty: the decoder's own text (checked to be non-empty)
};

// Joins the fixture's configuration and helpers with a table of cases, so each answer is tested
// against a fresh configuration.
class AnswerShapingTest : public ChatGPTTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerShapingTest, PostsWhatTheChatShouldSee) {
  const auto& c = GetParam();
  // The handler refers to the test's parameter, which outlives the server, so capturing by
  // reference is enough.
  FakeHttpServer ai([&](const FakeRequest&) {
    return FakeResponse{c.status, "application/json", c.body};
  });
  auto request = RequestFor(url(ai), ThreeMessagesNewestFirst(), c.botType);
  auto [response, err] = CommunicateToChatGPT(request);
  EXPECT_EQ(static_cast<bool>(err), c.wantErr) << (err ? err.Error() : "");
  // Without an error the text is empty, so a case may list substrings in errHas only if it also
  // sets wantErr.
  std::string text = err ? err.Error() : "";
  for (const auto& part : c.errHas) EXPECT_THAT(text, HasSubstr(part));
  std::string message = posted(response);
  // The wording of a decoding failure belongs to the JSON library, so it is not spelled out in the
  // table. The chat gets only that wording, while the error adds the URL, the status and the body
  // around it.
  if (c.wantPosted.empty()) {
    EXPECT_FALSE(message.empty());
    EXPECT_THAT(text, HasSubstr(message));  // the decoder's text, inside the logged error
    EXPECT_THAT(message, Not(HasSubstr("it could not be analysed")));
  } else {
    EXPECT_EQ(message, c.wantPosted);
  }
  EXPECT_THAT(text, Not(HasSubstr(ChatGPTApiKey)));
  EXPECT_THAT(message, Not(HasSubstr(ChatGPTApiKey)));
  // Exactly one request for every case: a bad answer is not asked for again.
  EXPECT_EQ(ai.Requests().size(), 1u);
}

// Parsing comes before the status. A body that is not JSON is a parse error for both services, so
// Ulmar's 503 with plain text is reported as one. After that Ulmar's 500 is an error even with
// valid JSON, while OpenAI's 500 with "{}" is just an answer with nothing in it and yields
// InvalidResponseMessage. An error object wins over choices in the same answer, as in
// ErrorBeforeChoices, where "partial" is posted and not "hi".
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerShapingTest,
    ::testing::Values(
        AnswerCase{
            "OpenAIErrorObjectIsPosted",
            "",
            401,
            R"({"error":{"message":"Incorrect API key provided: sk-te****","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
            false,
            {},
            "Incorrect API key provided: sk-te****"},
        AnswerCase{"AzureNumericErrorCode",
                   "",
                   429,
                   R"({"error":{"code":429,"message":"Rate limit reached"}})",
                   false,
                   {},
                   "Rate limit reached"},
        AnswerCase{
            "ErrorBeforeChoices",
            "",
            200,
            R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}],"error":{"message":"partial"}})",
            false,
            {},
            "partial"},
        AnswerCase{"UlmarServerError",
                   "ulmar",
                   500,
                   R"({"detail":"boom"})",
                   true,
                   {"An error from ulmar detected. url:[http://127.0.0.1:",
                    "api_key:[********] status:[500] response:[{\"detail\":\"boom\"}]"},
                   "server error detected. code:[500]"},
        AnswerCase{"UlmarAnswer",
                   "ulmar",
                   200,
                   R"({"content":"Ulmar says hi"})",
                   false,
                   {},
                   "Ulmar says hi"},
        AnswerCase{"UlmarNonJsonErrorIsAParseError",
                   "ulmar",
                   503,
                   "Service Unavailable",
                   true,
                   {"it could not be analysed as a response from ChatGPT.",
                    "status:[503] response:[Service Unavailable]"},
                   ""},
        AnswerCase{"NotJson",
                   "",
                   502,
                   "<html>Bad gateway</html>",
                   true,
                   {"it could not be analysed as a response from ChatGPT. url:[http://127.0.0.1:",
                    "api_key:[********] status:[502] response:[<html>Bad gateway</html>] error:["},
                   ""},
        AnswerCase{"EmptyBody",
                   "",
                   200,
                   "",
                   true,
                   {"it could not be analysed as a response from ChatGPT."},
                   ""},
        AnswerCase{"ChoicesOfTheWrongType",
                   "",
                   200,
                   R"({"choices":"none"})",
                   true,
                   {"it could not be analysed as a response from ChatGPT."},
                   ""},
        AnswerCase{"NothingUsable",
                   "",
                   200,
                   R"({"id":"x","choices":[]})",
                   false,
                   {},
                   InvalidResponseMessage},
        AnswerCase{"NullAnswer", "", 200, "null", false, {}, InvalidResponseMessage},
        AnswerCase{"OpenAIStatusAloneIsNoError", "", 500, "{}", false, {}, InvalidResponseMessage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatGPTTest, AConversationThatIsNotAListIsNeverSent) {
  // No handler is given because no request may arrive. The server is there to prove that by its
  // count, which is checked once after all the cases.
  FakeHttpServer ai;
  // The texts fail at different depths: empty, not JSON, an object in place of the list, a content
  // that is a string in place of a list of parts, and a list that is cut off. They are std::string
  // so that each can be joined into the expected error below.
  for (std::string messages :
       {"", "not json", R"({"role":"user"})", R"([{"role":"user","content":"plain"}])",
        R"([{"role":"user","content":[{"type":"text","text":"unterminated"])"}) {
    SCOPED_TRACE(messages);
    auto [response, err] = CommunicateToChatGPT(RequestFor(url(ai), messages));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Error(), HasSubstr("json parse error: Message:[" + messages + "] error:["));
    // The chat is told the same text that the caller gets as the error, so the failure shows up in
    // the conversation.
    EXPECT_EQ(posted(response), err.Error());
  }
  EXPECT_EQ(ai.Requests().size(), 0u);
}

TEST_F(ChatGPTTest, ASlowServiceFailsAtTheTimeLimit) {
  // Replaces the configuration from SetUp with one that has a short limit, so that the test does
  // not have to wait for the usual one.
  use(BaseConfig(1));
  FakeHttpServer ai([](const FakeRequest&) {
    FakeResponse r;
    // The fake accepts the request and then never answers, so only the client's own limit can end
    // the call.
    r.hang = true;
    return r;
  });
  auto [response, err] = CommunicateToChatGPT(RequestFor(url(ai), ThreeMessagesNewestFirst()));
  ASSERT_TRUE(err);
  // The error prints the parameters of the request, model and messages included. That is why the
  // check at the end that the API key is not among them matters.
  EXPECT_THAT(err.Error(),
              HasSubstr("failed to request ChatGPT request_parameter:[{Model:gpt-test Messages:["));
  EXPECT_THAT(err.Error(), HasSubstr("HTTP request failed: error:["));
  EXPECT_THAT(err.Error(), HasSubstr("timed out"));
  EXPECT_EQ(posted(response), err.Error());
  EXPECT_THAT(err.Error(), Not(HasSubstr(ChatGPTApiKey)));
}

TEST_F(ChatGPTTest, TransportFailuresBecomeTheAnswer) {
  // Started only to obtain a port, then stopped, so that nothing listens there when the request is
  // made.
  FakeHttpServer closed;
  std::string closedURL = url(closed);
  closed.Stop();
  TruncatingServer truncating;
  // One byte over the limit, the smallest body that must be refused. The expected error comes from
  // reading the content, so the size is judged before any attempt to parse the spaces as JSON.
  FakeHttpServer huge([](const FakeRequest&) {
    return FakeResponse{200, "application/json",
                        std::string(outbound::MaxAIResponseBytes + 1, ' ')};
  });

  // Holds std::string and not char pointers, since some of the URLs contain ports known only at
  // run time.
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> errHas;
  };
  // The expected texts show the stage that failed: preparing the request, sending it, or reading
  // the content. An empty URL or one without a scheme fails while preparing, whereas ftp has a
  // scheme, passes that stage and fails only on sending.
  const Case cases[] = {
      {"ServiceDown", closedURL, {"HTTP request failed: error:["}},
      {"BodyCutShort", truncating.URL(), {"failed to get the content of the response: error:["}},
      {"BodyTooLarge",
       url(huge),
       {"failed to get the content of the response: error:[the response body exceeds"}},
      {"EmptyURL", "", {"failed to prepare POST request: url:[] data:[{\"model\":\"gpt-test\""}},
      {"NoScheme",
       "api.openai.com/v1/chat",
       {"failed to prepare POST request: url:[api.openai.com/v1/chat]"}},
      {"NotHTTP", "ftp://127.0.0.1/chat", {"HTTP request failed: error:["}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [response, err] = CommunicateToChatGPT(RequestFor(c.url, ThreeMessagesNewestFirst()));
    ASSERT_TRUE(err);
    // Whatever the stage, the error is wrapped in the same outer text, so the log names the
    // request next to the cause.
    EXPECT_THAT(err.Error(), HasSubstr("failed to request ChatGPT request_parameter:["));
    for (const auto& part : c.errHas) EXPECT_THAT(err.Error(), HasSubstr(part));
    EXPECT_EQ(posted(response), err.Error());
    EXPECT_THAT(err.Error(), Not(HasSubstr(ChatGPTApiKey)));
  }
}

// A proxy that refuses: the tunnel for https fails the request; for plain
// http its refusal is the only answer there is, and it is not the service's.
TEST_F(ChatGPTTest, ARefusingProxy) {
  // The same refusal is given to both kinds of request, so the difference in the results below
  // comes from the client alone.
  FakeHttpServer proxy([](const FakeRequest&) {
    return FakeResponse{407, "text/plain", "Proxy Authentication Required"};
  });
  auto root = BaseConfig();
  root.ChatGPT->Proxy = config::ConfigProxy{proxy.Host(), proxy.Port(),
                                            config::ConfigBasicAuthorization{"aiuser", "wrong"}};
  use(root);

  // An https request first asks the proxy for a tunnel. With that refused, the service is never
  // reached and the call fails like any other broken connection.
  auto [tunnelled, terr] =
      CommunicateToChatGPT(RequestFor("https://api.openai.com/v1/chat/completions", "[]"));
  ASSERT_TRUE(terr);
  EXPECT_THAT(terr.Error(), HasSubstr("HTTP request failed: error:["));
  EXPECT_EQ(posted(tunnelled), terr.Error());

  // Without a tunnel the 407 looks like an ordinary answer. Its text is not JSON, so it ends as a
  // parse error that shows the proxy's status and body.
  auto [plain, perr] =
      CommunicateToChatGPT(RequestFor("http://api.openai.com/v1/chat/completions", "[]"));
  ASSERT_TRUE(perr);
  EXPECT_THAT(perr.Error(), HasSubstr("status:[407] response:[Proxy Authentication Required]"));

  auto reqs = proxy.Requests();
  // At least two and not exactly two, so the test does not depend on how many times the tunnel is
  // tried. Only the first request is known to be the CONNECT.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  for (const auto& r : reqs)
    EXPECT_EQ(r.headers.at("proxy-authorization"),
              "Basic " + support::Base64Encode("aiuser:wrong"));
  // The password was sent to the proxy on each request, but must not turn up in either error.
  EXPECT_THAT(terr.Error() + perr.Error(), Not(HasSubstr("wrong")));
}

// ---------------------------------------------------------------------------
// The bot's post.

struct BotFormCase {
  const char* name;
  std::string chatType;
  // An empty string is a case of its own: ErrorInfo is present but has no text.
  std::string errorMessage;  // ErrorInfo.Message; "-" for no ErrorInfo
  std::vector<std::string> choices;
  std::string content;
  std::string wantAction;
  std::string wantMessage;
};

// Building the form needs neither configuration nor network, so there is no set-up.
class BotFormTest : public ::testing::TestWithParam<BotFormCase> {};

TEST_P(BotFormTest, Builds) {
  const auto& c = GetParam();
  ResponseChatGPTParameter response;
  if (c.errorMessage != "-") {
    response.ErrorInfo.emplace();
    response.ErrorInfo->Message = c.errorMessage;
  }
  // Only the text of a choice differs between cases; the other values are filler.
  for (const auto& text : c.choices)
    response.AnswerList.push_back({0, {"assistant", text}, "stop"});
  response.Content = c.content;
  auto request = RequestFor("", "");
  request.ChatType = c.chatType;
  auto form = CreateParametersForSendingBotMessages(response, request);
  // The whole form is compared, so a field too many fails as surely as one that is missing or
  // wrong. Each field holds a list of values, here always with one entry.
  support::FormValues want{{"action", {c.wantAction}}, {"access_token", {BotAccessToken}},
                           {"room_id", {"chat-1"}},    {"message", {c.wantMessage}},
                           {"user_id", {"bot-user"}},  {"reference_id", {"msg-1"}}};
  EXPECT_EQ(form, want);
}

// The message is the first of these that is not empty: the error's text, the first choice,
// Content, and at last InvalidResponseMessage. Later choices are never used: with "" and "second"
// as choices and "ulmar text" as Content, "ulmar text" is posted. The action is the room's only
// for the exact chat type "group"; "Group" and an empty type go to the contact.
INSTANTIATE_TEST_SUITE_P(
    Cases, BotFormTest,
    ::testing::Values(
        BotFormCase{"GroupAnswer",
                    "group",
                    "-",
                    {"answer", "second"},
                    "",
                    "send_message_to_room",
                    "answer"},
        BotFormCase{"UserChatGoesToContact",
                    "user",
                    "-",
                    {"answer"},
                    "",
                    "send_message_to_contact",
                    "answer"},
        BotFormCase{
            "ChatTypeIsExact", "Group", "-", {"answer"}, "", "send_message_to_contact", "answer"},
        BotFormCase{"ErrorFirst",
                    "group",
                    "failed",
                    {"answer"},
                    "content",
                    "send_message_to_room",
                    "failed"},
        BotFormCase{
            "EmptyErrorIsSkipped", "group", "", {"answer"}, "", "send_message_to_room", "answer"},
        BotFormCase{"EmptyFirstChoiceFallsToContent",
                    "group",
                    "-",
                    {"", "second"},
                    "ulmar text",
                    "send_message_to_room",
                    "ulmar text"},
        BotFormCase{
            "ContentOnly", "", "-", {}, "ulmar text", "send_message_to_contact", "ulmar text"},
        BotFormCase{
            "Nothing", "group", "", {}, "", "send_message_to_room", InvalidResponseMessage}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::ai::test
