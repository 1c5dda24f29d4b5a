// /request_message_for_chatgpt on the real server: the main application's
// request, the fake AI service and the fake bot CGI on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ai/ai_fixture.hpp"
#include "support/text.hpp"
#include "testutil/fake_http_server.hpp"
#include "testutil/server.hpp"

namespace kestrova::ai::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeHttpServer;
using testutil::FakeRequest;
using testutil::FakeResponse;
using testutil::HttpReply;
using testutil::ServerOptions;
using testutil::TestServer;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A POST whose connection leaves from the given loopback address.
HttpReply postFrom(const std::string& source, int port, const std::string& target,
                   const std::string& body, const std::string& contentType) {
  // ok is set as the last step, so an exception anywhere leaves it unset. Callers check ok first
  // to tell a broken connection from an answer with a bad status.
  HttpReply reply;
  try {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    // The socket is opened by hand because it has to be bound before it connects. Port 0 lets the
    // system choose a free one, so only the address is fixed.
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    // The destination is the same for every source, so two calls can differ in nothing but the
    // address the server sees.
    socket.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req(http::verb::post, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, contentType);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    reply.status = static_cast<int>(res.result_int());
    reply.body = res.body();
    reply.ok = true;
  } catch (const std::exception&) {
  }
  return reply;
}

// Encodes the values only; keys are written as they are and must not need encoding. Anything but
// letters, digits, '-', '_' and '.' becomes a percent sign and two hex digits: a space gives %20
// and '[' gives %5B.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + "=";
    // Unsigned, because std::isalnum is undefined for negative values and a byte above 0x7F must
    // print as two hex digits.
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

// The request as the main application sends it: a URL-encoded form.
std::string chatGPTForm(const std::string& aiURL, const std::string& messageID,
                        bool forwarded = false,
                        const std::string& messages = ThreeMessagesNewestFirst()) {
  // The messages are JSON text inside a single form field. The empty bot_type together with a
  // loopback URL selects OpenAI's format, which is what the fake AI service answers in.
  std::vector<std::pair<std::string, std::string>> fields{{"access_token", BotAccessToken},
                                                          {"chat_type", "group"},
                                                          {"message_id", messageID},
                                                          {"created_by", "bot-user"},
                                                          {"chat_id", "chat-1"},
                                                          {"bot_type", ""},
                                                          {"chatgpt_url", aiURL},
                                                          {"chatgpt_apikey", ChatGPTApiKey},
                                                          {"chatgpt_model", "gpt-test"},
                                                          {"messages", messages}};
  // The field is left out for an original request, not sent as false.
  if (forwarded) fields.emplace_back("isForwarded", "true");
  return formEncode(fields);
}

// A URL-encoded form as the bot CGI reads it (one value per key).
std::map<std::string, std::string> formOf(const std::string& body) {
  // A plus sign is a space and %XX is one byte. The bound makes sure that two characters follow
  // the percent sign: for "%41" at i = 0 the test is 2 < 3 and the result is 'A', while in "%4"
  // the percent sign is copied as it stands.
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  std::string_view rest = body;
  // The text is split at '&' and '=' before decoding, so that an encoded '&' or '=' inside a value
  // is not taken for a separator.
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // A key without '=' gets an empty value, and a repeated key keeps its last one. For the final
    // pair amp is npos, substr then takes all that is left, and the loop ends with an empty rest.
    out[decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
  }
  return out;
}

class RelayTest : public ::testing::Test {
 protected:
  // Prepares the two fakes but not the server. Each test calls start() itself, after it has set
  // the handlers or the federation block it needs.
  void SetUp() override {
    KT_REQUIRE_TEST_PG();
    ASSERT_NE(ScratchDb(), nullptr);
    ai_ = std::make_unique<FakeHttpServer>([](const FakeRequest&) {
      return FakeResponse{200, "application/json", OpenAIAnswer("Hello from the AI")};
    });
    cgi_ = std::make_unique<FakeHttpServer>();
  }

  void start(std::optional<json::object> external = std::nullopt) {
    ServerOptions options;
    options.node = json::object{{"allowBatchHost", json::array{"127.0.0.1"}}};
    // The bot's posts do not go to this URL itself but to chatBot.cgi beside it, with these basic
    // credentials.
    options.server =
        json::object{{"url", cgi_->URL() + "/kestrova/index.cgi"},
                     {"basicauth", json::object{{"username", "webuser"}, {"password", "web-pw"}}}};
    options.chatGPT = json::object{{"timeout", 60}};
    options.external = std::move(external);
    // The tests read the debug log too, both for the response line and for the masked secrets.
    options.args = {"debug"};
    server_ = std::make_unique<TestServer>(ScratchDb()->Params(), options);
    ASSERT_TRUE(server_->Ready()) << server_->Stderr() << server_->Log("error");
  }

  HttpReply post(const std::string& body, const std::string& source = "127.0.0.1",
                 const std::string& contentType = "application/x-www-form-urlencoded") {
    return postFrom(source, server_->Port(), "/request_message_for_chatgpt", body, contentType);
  }

  // Built from the running fake, since its port is known only once it listens.
  std::string aiURL() const { return ai_->URL() + "/v1/chat/completions"; }

  // No log of the server names a secret.
  void expectNoSecretInLogs() {
    // Call this at the end of a test, after waiting for the posts or log lines it expects: it only
    // sees what has been written so far.
    for (const char* category : {"info", "error", "debug"}) {
      auto log = server_->Log(category);
      EXPECT_THAT(log, Not(HasSubstr(ChatGPTApiKey))) << category;
      EXPECT_THAT(log, Not(HasSubstr(BotAccessToken))) << category;
      EXPECT_THAT(log, Not(HasSubstr("web-pw"))) << category;
    }
  }

  // Members are destroyed in reverse order, so the server goes first, while the fakes it may still
  // be talking to exist.
  std::unique_ptr<FakeHttpServer> ai_;
  std::unique_ptr<FakeHttpServer> cgi_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(RelayTest, TheAnswerIsPostedIntoTheChat) {
  start();
  // The application is answered as soon as the request is accepted, so "ok" says nothing about the
  // relay. Its outcome has to be awaited at the bot CGI.
  auto reply = post(chatGPTForm(aiURL(), "msg-1"));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"result":"ok"})");
  ASSERT_TRUE(cgi_->WaitForRequests(1)) << server_->Log("error");

  auto aiReqs = ai_->Requests();
  ASSERT_EQ(aiReqs.size(), 1u);
  EXPECT_EQ(aiReqs[0].headers["authorization"], std::string("Bearer ") + ChatGPTApiKey);
  auto sent = support::Parse(aiReqs[0].body).value.as_object();
  // The form carried the newest message first; the service has to get "first" at index 0 and
  // "third" at index 2.
  auto& messages = sent["messages"].as_array();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].as_object()["content"].as_array()[0].as_object()["text"],
            json::value("first"));
  EXPECT_EQ(messages[2].as_object()["content"].as_array()[0].as_object()["text"],
            json::value("third"));

  auto cgiReqs = cgi_->Requests();
  ASSERT_EQ(cgiReqs.size(), 1u);
  EXPECT_EQ(cgiReqs[0].target, "/kestrova/chatBot.cgi");
  EXPECT_EQ(cgiReqs[0].headers["authorization"],
            "Basic " + support::Base64Encode("webuser:web-pw"));
  // Comparing the whole map also shows that no other field is sent. The reference_id is the
  // message_id of the request, which ties the answer to its question.
  EXPECT_EQ(formOf(cgiReqs[0].body),
            (std::map<std::string, std::string>{{"access_token", BotAccessToken},
                                                {"action", "send_message_to_room"},
                                                {"message", "Hello from the AI"},
                                                {"reference_id", "msg-1"},
                                                {"room_id", "chat-1"},
                                                {"user_id", "bot-user"}}));

  EXPECT_THAT(
      server_->Log("info"),
      HasSubstr("[onReceveRequestChatGPT] ----- action type:  /request_message_for_chatgpt -----"));
  // The debug line is waited for because it is written by the relay, not by the request that was
  // already answered. The lines after it check that the key is masked in both places where it is
  // printed.
  ASSERT_TRUE(server_->WaitForLog("debug", "response from ChatGPT. response_data:["));
  EXPECT_THAT(server_->Log("debug"), HasSubstr("api_key:[********]"));
  EXPECT_THAT(server_->Log("debug"), HasSubstr("ChatGPTApikey:********"));
  EXPECT_EQ(server_->Log("error"), "");
  expectNoSecretInLogs();
}

// Refused before anything is read: only the second request, from a listed
// address, reaches the AI service.
TEST_F(RelayTest, AnAddressOutsideAllowBatchHostIsRefused) {
  start();
  // There is no event to wait for when a request is dropped. The allowed request that follows
  // serves as the marker: once it has been relayed, a single AI request with its message_id shows
  // that the first was not.
  auto refused = post(chatGPTForm(aiURL(), "msg-refused"), "127.0.0.2");
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(
      refused.body,
      R"({"error":"not permitted request error: request_ip:[127.0.0.2] allowBatchHost:[[127.0.0.1]]","result":"ng"})");

  ASSERT_EQ(post(chatGPTForm(aiURL(), "msg-allowed")).status, 200);
  ASSERT_TRUE(cgi_->WaitForRequests(1));
  auto aiReqs = ai_->Requests();
  ASSERT_EQ(aiReqs.size(), 1u);
  EXPECT_EQ(formOf(cgi_->Requests()[0].body)["reference_id"], "msg-allowed");
  EXPECT_THAT(server_->Log("error"), HasSubstr("[/request_message_for_chatgpt]"));
  EXPECT_THAT(server_->Log("error"),
              HasSubstr("not permitted request error: request_ip:[127.0.0.2]"));
}

TEST_F(RelayTest, ABodyThatDoesNotBindIsAnsweredNgWithTheSecretsMasked) {
  start();
  // "yes" is not a JSON boolean, so binding isForwarded fails while the body also holds both
  // secrets. The error quotes the body, which makes this the path where they could leak.
  std::string body = std::string(R"({"chatgpt_apikey":")") + ChatGPTApiKey +
                     R"(","access_token":")" + BotAccessToken + R"(","isForwarded":"yes"})";
  auto reply = post(body, "127.0.0.1", "application/json");
  ASSERT_TRUE(reply.ok);
  // Unlike a refused address, which gets 403, a body that does not bind is answered with 200 and
  // result "ng".
  EXPECT_EQ(reply.status, 200);
  auto answer = support::Parse(reply.body).value.as_object();
  EXPECT_EQ(answer["result"], json::value("ng"));
  std::string error(answer["error"].as_string());
  EXPECT_THAT(error, HasSubstr("failed to parse request parameters: error:["));
  EXPECT_THAT(error, HasSubstr(R"("chatgpt_apikey":"********")"));
  EXPECT_THAT(error, Not(HasSubstr(ChatGPTApiKey)));
  EXPECT_THAT(error, Not(HasSubstr(BotAccessToken)));
  ASSERT_TRUE(server_->WaitForLog("error", "failed to parse request parameters"));
  expectNoSecretInLogs();
  EXPECT_EQ(ai_->Requests().size(), 0u);
}

// A service that never answers holds only its own request: the answer to
// the application comes at once, and later requests are relayed meanwhile.
TEST_F(RelayTest, ASlowServiceHoldsUpNothingElse) {
  // The handler decides by the text of the conversation, so one service can leave one request
  // hanging and answer another. It is set before start(), so no request meets the default handler.
  ai_->SetHandler([](const FakeRequest& r) {
    if (r.body.find("hang-me") != std::string::npos) {
      FakeResponse hang;
      hang.hang = true;
      return hang;
    }
    return FakeResponse{200, "application/json", OpenAIAnswer("quick answer")};
  });
  start();
  auto slow =
      post(chatGPTForm(aiURL(), "msg-slow", false,
                       R"([{"role":"user","content":[{"type":"text","text":"hang-me"}]}])"));
  ASSERT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, R"({"result":"ok"})");
  // Makes sure that the first request is already hanging at the service before the second is sent;
  // otherwise the test could pass without the two overlapping.
  ASSERT_TRUE(ai_->WaitForRequests(1));

  ASSERT_EQ(post(chatGPTForm(aiURL(), "msg-quick")).status, 200);
  ASSERT_TRUE(cgi_->WaitForRequests(1)) << server_->Log("error");
  // The first post belongs to the second request, which shows that the quick answer overtook the
  // slow one.
  auto first = formOf(cgi_->Requests()[0].body);
  EXPECT_EQ(first["reference_id"], "msg-quick");
  EXPECT_EQ(first["message"], "quick answer");

  // The service goes away without answering: the chat is told so.
  ai_->Stop();
  // The count includes the quick answer's post, so the second one is that of the hanging request.
  // The failure takes the normal path of an answer and ends up in the chat under its own
  // reference_id.
  ASSERT_TRUE(cgi_->WaitForRequests(2)) << server_->Log("error");
  auto second = formOf(cgi_->Requests()[1].body);
  EXPECT_EQ(second["reference_id"], "msg-slow");
  EXPECT_THAT(second["message"], HasSubstr("HTTP request failed: error:["));
  ASSERT_TRUE(server_->WaitForLog("error", "failed to communicate to ChatGPT"));
  EXPECT_THAT(server_->Log("error"), HasSubstr("[ChatGPT]"));
  expectNoSecretInLogs();
}

TEST_F(RelayTest, ABotCgiThatFailsIsLoggedAndTheNextRequestWorks) {
  cgi_->SetHandler([](const FakeRequest&) {
    return FakeResponse{500, "text/html", "<h1>down</h1>"};
  });
  start();
  ASSERT_EQ(post(chatGPTForm(aiURL(), "msg-lost")).status, 200);
  // Nothing more reaches the chat after a failed post, so the log is the only place to see the
  // outcome. It has to be awaited because the application was answered long before.
  ASSERT_TRUE(server_->WaitForLog("error", "failed to communicate to ChatBot API"))
      << server_->Log("error");
  EXPECT_THAT(server_->Log("error"), HasSubstr("request error. status_code:[500]"));
  EXPECT_THAT(server_->Log("error"), HasSubstr("access_token:[********]"));

  // The handler is exchanged while the server runs, so the same process has to recover. A default
  // FakeResponse counts as success here.
  cgi_->SetHandler([](const FakeRequest&) { return FakeResponse{}; });
  ASSERT_EQ(post(chatGPTForm(aiURL(), "msg-next")).status, 200);
  // The count covers the whole test: the failed post is number one and this is number two. That
  // index 1 holds msg-next also shows that msg-lost was not posted again.
  ASSERT_TRUE(cgi_->WaitForRequests(2));
  EXPECT_EQ(formOf(cgi_->Requests()[1].body)["reference_id"], "msg-next");
  EXPECT_EQ(ai_->Requests().size(), 2u);
  expectNoSecretInLogs();
}

// In a federation only the server that sends push notifications calls the
// AI service; the others forward the request to it, and a forwarded copy
// goes no further.
TEST_F(RelayTest, AServerThatDoesNotSendPushForwards) {
  FakeHttpServer peer;
  // With node_connections but without pushNotification this server is one that forwards. The peer
  // is a plain fake that records what it is sent.
  start(json::object{
      {"node_connections",
       json::array{json::object{{"url", "127.0.0.1"}, {"ssl", "off"}, {"port", peer.Port()}}}}});
  // The forwarded copy is sent before the original. If it were passed on, the peer would see two
  // requests; instead the only one it gets is msg-original.
  ASSERT_EQ(post(chatGPTForm(aiURL(), "msg-copy", true)).status, 200);
  ASSERT_EQ(post(chatGPTForm(aiURL(), "msg-original")).status, 200);
  ASSERT_TRUE(peer.WaitForRequests(1));
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/request_message_for_chatgpt");
  // The request arrives as a form but is forwarded as JSON, so isForwarded is a real boolean, set
  // to true on the way. The messages remain a string that holds JSON and are not parsed or
  // reordered here.
  auto body = support::Parse(reqs[0].body).value.as_object();
  EXPECT_EQ(body["isForwarded"], json::value(true));
  EXPECT_EQ(body["message_id"], json::value("msg-original"));
  // The server that relays needs the credentials as they are.
  EXPECT_EQ(body["chatgpt_apikey"], json::value(ChatGPTApiKey));
  EXPECT_EQ(body["access_token"], json::value(BotAccessToken));
  EXPECT_EQ(body["messages"], json::value(ThreeMessagesNewestFirst()));
  // Neither fake is touched, so the forwarding server leaves both the question and the post to its
  // peer.
  EXPECT_EQ(ai_->Requests().size(), 0u);
  EXPECT_EQ(cgi_->Requests().size(), 0u);
  expectNoSecretInLogs();
}

TEST_F(RelayTest, TheServerThatSendsPushRelaysItself) {
  FakeHttpServer peer;
  // The same connection as in the forwarding test with only pushNotification added, so the switch
  // alone decides who relays.
  start(json::object{
      {"pushNotification", "on"},
      {"node_connections",
       json::array{json::object{{"url", "127.0.0.1"}, {"ssl", "off"}, {"port", peer.Port()}}}}});
  ASSERT_EQ(post(chatGPTForm(aiURL(), "msg-1")).status, 200);
  ASSERT_TRUE(cgi_->WaitForRequests(1));
  EXPECT_EQ(formOf(cgi_->Requests()[0].body)["message"], "Hello from the AI");
  // Checked after the bot's post has arrived, when the relay is through and a forward would have
  // had its chance.
  EXPECT_EQ(peer.Requests().size(), 0u);
}

}  // namespace
}  // namespace kestrova::ai::test
