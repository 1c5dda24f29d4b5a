/*
 * Runs the outbound HTTP calls against fake servers on this machine and compares both sides: what
 * the peer received and what the caller got back. Most calls return a result map and an error
 * together, and the tests pin which failures still carry a map, since callers can read the peer's
 * reason from it. The fixture installs a configuration and then sets up the outbound clients, in
 * that order, and undoes both after each test. Further groups cover URL building, error maps,
 * masking of secrets in error texts and the choice of proxy.
 */
#include "outbound/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "config/config.hpp"
#include "support/text.hpp"
#include "testutil/fake_http_server.hpp"

namespace kestrova::outbound {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeHttpServer;
using testutil::FakeRequest;
using testutil::FakeResponse;

// The smallest configuration the tests share: no web server block and no proxy. A test that needs
// either changes its own copy and installs it again with SetForTest.
config::ConfigJSON baseConfig() {
  config::ConfigJSON root;
  root.Node = config::ConfigNode{};
  root.Node->Port = 3000;
  root.External = config::ConfigExternal{};
  root.ChatGPT = config::ConfigChatGPT{};
  root.ChatGPT->TimeOut = 60;
  return root;
}

class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration goes in before the clients are set up; the AI proxy test repeats the same
    // order after changing its proxy.
    config::SetForTest(baseConfig());
    outbound::SetUp();
  }
  void TearDown() override {
    // Puts back the 5 s deadline, which one test cuts to 300 ms. The clients are then set up again
    // on the reset configuration, so that a proxy belonging to a finished test is not carried into
    // the next one.
    SetFederationDeadline(std::chrono::seconds(5));
    config::ResetForTest();
    outbound::SetUp();
  }
  // The path is passed on as given, with or without a leading slash, so that tests can see Post
  // add a missing one. The final false selects plain http.
  static Setting settingFor(const FakeHttpServer& server, std::string path) {
    return Setting{server.Host(), server.Port(), std::move(path), false};
  }
};

// ---------------------------------------------------------------------------

struct URLCase {
  const char* name;
  Setting setting;
  const char* want;
};

class CreateURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(CreateURLTest, Renders) { EXPECT_EQ(CreateURL(GetParam().setting), GetParam().want); }

// The braces hold host, port, path and the TLS switch. An empty host gives an empty URL whatever
// else is set, port 0 is left out, and a missing leading slash is added unless the path is empty.
// The path is escaped as a whole: in "/a b?c" the question mark becomes %3F, so a path cannot
// start a query string.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateURLTest,
    ::testing::Values(
        URLCase{"EmptyHost", {"", 3000, "/x", true}, ""},
        URLCase{"PlainWithPort",
                {"10.0.0.1", 3000, "/communication_check", false},
                "http://10.0.0.1:3000/communication_check"},
        URLCase{"TlsWithoutPort", {"rt.example.com", 0, "/x", true}, "https://rt.example.com/x"},
        URLCase{"PathGetsSlash",
                {"h", 3100, "videoChat_send_call", false},
                "http://h:3100/videoChat_send_call"},
        URLCase{"NoPath", {"h", 0, "", false}, "http://h"},
        URLCase{"EscapedPath", {"h", 1, "/a b?c", false}, "http://h:1/a%20b%3Fc"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Post

TEST_F(OutboundTest, PostWithoutHostFailsBeforeAnyIO) {
  auto [result, err] = Post(json::object{{"a", 1}}, Setting{"", 3000, "/x", false});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Setting.Host is required");
  // No map at all here, unlike a request that was tried and timed out, which gives an empty map.
  EXPECT_FALSE(result.has_value());
}

TEST_F(OutboundTest, PostSendsJsonWithHeadersAndReturnsOkMap) {
  FakeHttpServer server([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"result":"ok","n":17})"};
  });
  // The keys are deliberately out of order: the body checked below has them sorted as a, b,
  // isForwarded.
  json::object params{{"isForwarded", true}, {"b", "x"}, {"a", 1}};
  auto [result, err] = Post(params, settingFor(server, "request_add_message"));
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("n").as_int64(), 17);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The setting's path had no leading slash; the request line has one.
  EXPECT_EQ(reqs[0].target, "/request_add_message");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json; charset=utf8");
  EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(reqs[0].body.size()));
  EXPECT_EQ(reqs[0].body, R"({"a":1,"b":"x","isForwarded":true})");
}

TEST_F(OutboundTest, PostWithoutParamsSendsNull) {
  FakeHttpServer server;
  auto [result, err] = Post(std::nullopt, settingFor(server, "/communication_check"));
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(server.Requests().size(), 1u);
  // Absent parameters are sent as the JSON text null, not as an empty body or an empty object.
  EXPECT_EQ(server.Requests()[0].body, "null");
}

TEST_F(OutboundTest, PostResultNgReturnsMapAndMasksSecrets) {
  FakeHttpServer server([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"result":"ng","error":"boom"})"};
  });
  json::object params{{"chatgpt_apikey", "sk-secret"}, {"access_token", "tok-secret"}, {"q", "hi"}};
  auto [result, err] = Post(params, settingFor(server, "/x"));
  ASSERT_TRUE(err);
  // An "ng" reply sets the error and still hands over the peer's map, so a caller can read the
  // reason from it.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("error").as_string(), "boom");
  // The reply is quoted as the peer sent it, with "result" before "error", not re-encoded with
  // sorted keys.
  EXPECT_THAT(err.Error(),
              HasSubstr("The result of the HTTP request, \"result: ng\" is included in "
                        "the response: body:[{\"result\":\"ng\",\"error\":\"boom\"}]"));
  // Masking replaces the value and keeps the key, so the log still shows which parameters were
  // sent.
  EXPECT_THAT(err.Error(), HasSubstr(R"("chatgpt_apikey":"********")"));
  EXPECT_THAT(err.Error(), Not(HasSubstr("sk-secret")));
  EXPECT_THAT(err.Error(), Not(HasSubstr("tok-secret")));
  // The peer still gets the real values.
  EXPECT_THAT(server.Requests()[0].body, HasSubstr("sk-secret"));
}

struct StatusCase {
  const char* name;
  int status;
  const char* message;
};

// OutboundTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class PostStatusTest : public OutboundTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PostStatusTest, NonSuccessBecomesNgMap) {
  const auto& c = GetParam();
  FakeHttpServer server([&](const FakeRequest&) {
    return FakeResponse{c.status, "text/plain", "denied here"};
  });
  auto [result, err] = Post(json::object{}, settingFor(server, "/get_connect_state"));
  ASSERT_TRUE(err);
  // The peer sent plain text, so this map is built on the calling side: result "ng", the status
  // code, a message and the peer's body under "error".
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("result").as_string(), "ng");
  EXPECT_EQ(result->at("statusCode").as_int64(), c.status);
  EXPECT_EQ(result->at("message").as_string(), c.message);
  EXPECT_EQ(result->at("error").as_string(), "denied here");
  EXPECT_EQ(err.Error(),
            fmt::format("HTTP status not a success: HttpStatus:[{}] path:[/get_connect_state] "
                        "response:[denied here] message:[{}]",
                        c.status, c.message));
}

// Only 403 has a message of its own; for the other statuses the field is present but empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostStatusTest,
    ::testing::Values(StatusCase{"Forbidden", 403, "the URL is not permitted to be accessed"},
                      StatusCase{"NotFound", 404, ""}, StatusCase{"ServerError", 500, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(OutboundTest, PostPlainTextBodyGivesDataAndResultFieldError) {
  FakeHttpServer server([](const FakeRequest&) {
    return FakeResponse{200, "text/plain", "hello"};
  });
  auto [result, err] = Post(json::object{}, settingFor(server, "/x"));
  ASSERT_TRUE(err);
  ASSERT_TRUE(result.has_value());
  // A body that is not JSON is wrapped as a single "data" entry. The map then has no "result",
  // which is what makes the call fail despite status 200.
  EXPECT_EQ(result->size(), 1u);
  EXPECT_EQ(result->at("data").as_string(), "hello");
  EXPECT_EQ(
      err.Error(),
      "\"result\" field not found: result:[map[data:hello]] error:[key [result] is not present]");
}

TEST_F(OutboundTest, PostResultThatIsNotTextIsAnError) {
  FakeHttpServer server([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"result":true})"};
  });
  auto [result, err] = Post(json::object{}, settingFor(server, "/x"));
  ASSERT_TRUE(err);
  // A "result" of the wrong type is reported differently from a missing one: true is present, but
  // it is not a string.
  EXPECT_THAT(err.Error(), HasSubstr("key [result] is not string"));
}

TEST_F(OutboundTest, PostPastTheDeadlineFails) {
  // Shortened so that the hanging server costs the test 300 ms instead of 5 s; TearDown restores
  // the usual value.
  SetFederationDeadline(std::chrono::milliseconds(300));
  FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r;
    r.hang = true;
    return r;
  });
  auto [result, err] = Post(json::object{}, settingFor(server, "/x"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), HasSubstr("HTTP request failed: error:["));
  EXPECT_THAT(err.Error(), HasSubstr("timed out"));
  // A request that failed on the way returns a map that is present but empty, so has_value() alone
  // does not mean that the peer replied.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

TEST_F(OutboundTest, PostToClosedPortFails) {
  // The inner block ends the server's life before the call: its port number is kept, but nothing
  // listens there any more.
  int port;
  {
    FakeHttpServer gone;
    port = gone.Port();
  }
  auto [result, err] = Post(json::object{}, Setting{"127.0.0.1", port, "/x", false});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), HasSubstr("HTTP request failed: error:["));
}

TEST_F(OutboundTest, PostsFromManyThreadsReuseConnections) {
  FakeHttpServer server;
  constexpr int threads = 4, perThread = 10;
  // The workers only count failures, in an atomic because they all write to it; the checks run on
  // the main thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        if (Post(json::object{{"i", i}}, settingFor(server, "/x")).err) ++failures;
      }
    });
  }
  // All workers must have ended before the counts are read and before the server they hold by
  // reference goes away.
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(threads * perThread));
  // 4 threads with 10 posts each make 40 requests, yet at most 4 connections may be opened: one
  // per thread, reused for its later posts.
  EXPECT_LE(server.Connections(), static_cast<std::size_t>(threads));
}

// ---------------------------------------------------------------------------
// PostToCgi

TEST_F(OutboundTest, PostToCgiEncodesFormSortedWithoutBasicAuth) {
  FakeHttpServer server;
  // Covers the encoding rules in one form: keys come out sorted, a key with two values is repeated
  // in their order, a space becomes +, & becomes %26, and é becomes its two UTF-8 bytes, %C3%A9.
  support::FormValues form{{"message", {"a b&c"}}, {"chat_id", {"1", "2"}}, {"bot", {"é"}}};
  auto [result, err] = PostToCgi(server.URL() + "/cgi-bin/bot.cgi", form);
  ASSERT_FALSE(err) << err.Error();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/cgi-bin/bot.cgi");
  EXPECT_EQ(reqs[0].body, "bot=%C3%A9&chat_id=1&chat_id=2&message=a+b%26c");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-www-form-urlencoded");
  // baseConfig has no web server block, so there are no credentials to send.
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
}

TEST_F(OutboundTest, PostToCgiSendsConfiguredBasicAuth) {
  auto root = baseConfig();
  root.Server =
      config::configWebServer{"http://app", config::ConfigBasicAuthorization{"web", "pw:1"}};
  // The clients are not set up again after this, so PostToCgi has to pick up the credentials from
  // the configuration now in force. The password holds a colon itself, which must reach the header
  // unchanged.
  config::SetForTest(root);
  FakeHttpServer server;
  auto [result, err] = PostToCgi(server.URL() + "/bot", {});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(server.Requests()[0].headers["authorization"],
            "Basic " + support::Base64Encode("web:pw:1"));
}

struct CgiFailureCase {
  const char* name;
  FakeResponse response;
  const char* wantPrefix;
  // Whether the caller gets a map along with the error.
  bool wantMap;
};

class PostToCgiFailureTest : public OutboundTest,
                             public ::testing::WithParamInterface<CgiFailureCase> {};

TEST_P(PostToCgiFailureTest, Fails) {
  const auto& c = GetParam();
  FakeHttpServer server([&](const FakeRequest&) { return c.response; });
  // Every case sends a token, so each kind of failure is also checked for leaking it.
  support::FormValues form{{"access_token", {"tok-secret"}}, {"x", {"1"}}};
  auto [result, err] = PostToCgi(server.URL() + "/bot", form);
  ASSERT_TRUE(err);
  // Only the start is compared, because the text may go on with parts that vary, such as the URL
  // with the fake server's port.
  EXPECT_THAT(err.Error(), ::testing::StartsWith(c.wantPrefix));
  EXPECT_THAT(err.Error(), Not(HasSubstr("tok-secret")));
  EXPECT_EQ(result.has_value(), c.wantMap);
}

// PostToCgi is stricter than Post about its map: a bad status, a body that is not JSON and a
// missing "result" all return none. Only a proper "ng" reply is handed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostToCgiFailureTest,
    ::testing::Values(
        CgiFailureCase{
            "Status", {500, "text/plain", "oops"}, "request error. status_code:[500] url:[", false},
        CgiFailureCase{"NotJson",
                       {200, "text/plain", "oops"},
                       "failed to convert response body map. response:[oops]",
                       false},
        CgiFailureCase{
            "NoResult",
            {200, "application/json", R"({"a":1})"},
            "\"result\" field not found. result:[map[a:1]] error:[key [result] is not present]",
            false},
        CgiFailureCase{
            "ResultNg",
            {200, "application/json", R"({"result":"ng"})"},
            "The result of the HTTP request, \"result: ng\" is included in the response. "
            "response:[map[result:ng]] request:[map[access_token:[********] x:[1]]]",
            true}),
    [](const auto& info) { return info.param.name; });

TEST_F(OutboundTest, PostToCgiInvalidURLFailsBeforeSending) {
  auto [result, err] = PostToCgi("not a url", {{"access_token", {"tok-secret"}}});
  ASSERT_TRUE(err);
  // The parameters are masked even though nothing was sent, as the error text lists them here too.
  EXPECT_EQ(
      err.Error(),
      "failed to prepare POST. url:[not a url] request_parameters:[map[access_token:[********]]]");
  EXPECT_FALSE(result.has_value());
}

// ---------------------------------------------------------------------------
// CreateError

TEST(CreateErrorTest, WithoutPeerReplyAndPortZero) {
  auto m = CreateError(std::nullopt, "the URL is not permitted to be accessed",
                       Setting{"h", 0, "x", false});
  // Port 0 is still written in the address, as h:0, whereas CreateURL drops it. Without a peer
  // reply there is no "error" key.
  EXPECT_EQ(
      support::EncodeMap(m),
      R"({"address":"h:0","message":"the URL is not permitted to be accessed","result":"ng"})");
}

TEST(CreateErrorTest, CarriesPeerReply) {
  auto m = CreateError(json::object{{"result", "ng"}, {"statusCode", 403}}, "m",
                       Setting{"h", 3000, "x", true});
  // The peer's reply is nested unchanged under "error", and the address shows host and port only,
  // even with TLS on.
  EXPECT_EQ(
      support::EncodeMap(m),
      R"({"address":"h:3000","error":{"result":"ng","statusCode":403},"message":"m","result":"ng"})");
}

// ---------------------------------------------------------------------------
// Proxy

TEST(ProxyHeaderTest, BasicCredentialsKeepTheColon) {
  auto h = AddProxyAuthorizationToHeader(std::nullopt, "user", "");
  // An empty password still leaves the colon after the user name, as Basic credentials require.
  ASSERT_EQ(h["Proxy-Authorization"].size(), 1u);
  EXPECT_EQ(h["Proxy-Authorization"][0], "Basic dXNlcjo=");
  // A header map that already has credentials gets a second value; the first is not replaced.
  auto again = AddProxyAuthorizationToHeader(h, "u", "p");
  EXPECT_EQ(again["Proxy-Authorization"].size(), 2u);
}

TEST(ProxyTransportTest, EmptyUserSetsNoCredentials) {
  // Without a user the password is dropped as well, so no half-filled credentials reach the proxy.
  auto t = ConfigureProxyTransport(std::nullopt, "proxy.local", 8080, "", "ignored");
  EXPECT_EQ(t.ProxyURL, "http://proxy.local:8080");
  EXPECT_TRUE(t.ProxyUser.empty());
  EXPECT_TRUE(t.ProxyPassword.empty());
}

TEST(ProxyTransportTest, FromNodeProxyOnlyWhenHostAndPortGiven) {
  auto root = baseConfig();
  // A host with port 0 counts as no proxy, so the transport keeps its empty ProxyURL.
  root.Node->Proxy = config::ConfigProxy{"proxy.local", 0, std::nullopt};
  config::SetForTest(root);
  Transport keep;
  keep.MaxIdleConnsPerHost = 3;
  EXPECT_TRUE(ConfigureProxyTransport(keep).ProxyURL.empty());
  root.Node->Proxy =
      config::ConfigProxy{"proxy.local", 3128, config::ConfigBasicAuthorization{"u", "p"}};
  config::SetForTest(root);
  auto t = ConfigureProxyTransport(keep);
  EXPECT_EQ(t.ProxyURL, "http://proxy.local:3128");
  EXPECT_EQ(t.ProxyUser, "u");
  EXPECT_EQ(t.ProxyPassword, "p");
  // The given transport is the base: the proxy fields are filled in and its other settings
  // survive.
  EXPECT_EQ(t.MaxIdleConnsPerHost, 3);
  config::ResetForTest();
}

// The AI client goes through ChatGPT.proxy with Basic credentials, both on
// requests the proxy forwards and on the tunnel it opens for https.
TEST_F(OutboundTest, AIClientSendsProxyCredentials) {
  FakeHttpServer proxy([](const FakeRequest& r) {
    // Refusing the tunnel is enough for this test: the CONNECT request and its credentials are
    // recorded before any TLS would begin.
    if (r.method == "CONNECT") return FakeResponse{403, "text/plain", "no tunnels here"};
    return FakeResponse{200, "application/json", R"({"choices":[]})"};
  });
  auto root = baseConfig();
  root.ChatGPT->Proxy = config::ConfigProxy{proxy.Host(), proxy.Port(),
                                            config::ConfigBasicAuthorization{"ai", "s3cret"}};
  config::SetForTest(root);
  // The fixture set up the clients before this proxy was configured, so they are set up again to
  // take it in.
  outbound::SetUp();
  const std::string want = "Basic " + support::Base64Encode("ai:s3cret");

  // Names under .invalid never resolve, so a 200 here can only have come through the proxy.
  auto plain = PostJSONWithAIClient("http://ai.invalid/v1/chat",
                                    {{"Content-Type", {"application/json"}}}, "{}");
  ASSERT_FALSE(plain.err) << plain.err.Error();
  EXPECT_EQ(plain.Status, 200);
  EXPECT_EQ(plain.Body, R"({"choices":[]})");

  auto tls = PostJSONWithAIClient("https://ai.invalid/v1/chat", {}, "{}");
  // The refused tunnel has to surface as an error; the request it left at the proxy is checked
  // below.
  EXPECT_TRUE(tls.err);

  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A proxy gets the full URL for plain http, but only host and port for a tunnel, with 443 filled
  // in as the https default.
  EXPECT_EQ(reqs[0].target, "http://ai.invalid/v1/chat");
  EXPECT_EQ(reqs[0].headers["proxy-authorization"], want);
  EXPECT_EQ(reqs[1].method, "CONNECT");
  EXPECT_EQ(reqs[1].target, "ai.invalid:443");
  EXPECT_EQ(reqs[1].headers["proxy-authorization"], want);
}

TEST_F(OutboundTest, FederationClientIgnoresDefaultProxy) {
  FakeHttpServer proxy;
  FakeHttpServer peer;
  SetDefaultTransport(ConfigureProxyTransport(std::nullopt, proxy.Host(), proxy.Port(), "u", "p"));
  auto [result, err] = Post(json::object{}, settingFor(peer, "/x"));
  // Put back before the first ASSERT, which would leave the test early on failure; TearDown does
  // not restore the default transport.
  SetDefaultTransport(Transport{});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests().size(), 0u);
}

}  // namespace
}  // namespace kestrova::outbound
