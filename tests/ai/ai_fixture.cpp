/*
 * Supplies the AI relay tests with ready-made configuration, request, conversation and answer
 * values, a shared scratch database and a loopback server that cuts its answers short. The
 * database is made by the first ScratchDb call that finds a cluster, and a gtest environment drops
 * it after the tests. TruncatingServer runs a blocking accept loop on its own thread from
 * construction to destruction, one connection at a time, and tests reach it through URL().
 */
#include "ai/ai_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace kestrova::ai::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
std::unique_ptr<testutil::ScratchDatabase>& scratch() {
  static std::unique_ptr<testutil::ScratchDatabase> db;
  return db;
}
// Dropped while libpq can still connect: OpenSSL is gone by static
// destruction.
class DropScratchAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { scratch().reset(); }
};
// Registered during static initialisation, before the tests run. gtest takes ownership of the
// environment; the pointer is there just to make the call happen.
[[maybe_unused]] const auto* dropScratchAtEnd =
    ::testing::AddGlobalTestEnvironment(new DropScratchAtEnd);
}  // namespace

testutil::ScratchDatabase* ScratchDb() {
  if (!scratch()) {
    // Without a cluster nothing is stored, so the caller gets null and a later call asks again.
    auto cluster = testutil::TestPgFromEnv();
    if (!cluster) return nullptr;
    scratch() = std::make_unique<testutil::ScratchDatabase>(*cluster, "kt_ai");
  }
  return scratch().get();
}

config::ConfigJSON BaseConfig(std::int64_t timeoutSeconds) {
  config::ConfigJSON root;
  root.Node = config::ConfigNode{};
  root.Node->Port = 3000;
  root.External = config::ConfigExternal{};
  root.ChatGPT = config::ConfigChatGPT{};
  root.ChatGPT->TimeOut = timeoutSeconds;
  return root;
}

std::string ThreeMessagesNewestFirst() {
  return R"([
    {"role":"user","content":[{"type":"text","text":"third"},{"type":"image_url","image_url":{"url":"https://img.example/x.png"}}]},
    {"role":"assistant","content":[{"type":"text","text":"second"}]},
    {"role":"user","content":[{"type":"text","text":"first"},{"type":"text","text":" and more"}]}
  ])";
}

RequestParameterWithChatGPT RequestFor(const std::string& url, const std::string& messages,
                                       const std::string& botType) {
  RequestParameterWithChatGPT r;
  r.AccessToken = BotAccessToken;
  r.ChatType = "group";
  r.MessageID = "msg-1";
  r.CreatedBy = "bot-user";
  r.ChatID = "chat-1";
  r.BotType = botType;
  r.ChatGPTUrl = url;
  r.ChatGPTApikey = ChatGPTApiKey;
  r.ChatGPTModel = "gpt-test";
  r.Messages = messages;
  return r;
}

std::string OpenAIAnswer(const std::string& text) {
  json::object answer{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", "gpt-test"},
      {"choices",
       json::array{json::object{{"index", 0},
                                {"message", json::object{{"role", "assistant"}, {"content", text}}},
                                {"finish_reason", "stop"}}}},
      {"usage", json::object{{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}};
  return support::Encode(answer);
}

// acceptor is built from io, so io has to be declared first. Port 0 lets the system pick a free
// port, which URL() reads back.
struct TruncatingServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void serve() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // stopping is looked at after accept returns, since the destructor's own connection is what
      // ends the wait.
      if (ec || stopping) return;
      asio::streambuf in;
      std::size_t headerEnd = asio::read_until(socket, in, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + headerEnd);
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      // read_until may have taken part of the body along with the headers, so just the rest is
      // read: with 50 bytes announced and 20 already in, 30 more. Closing with unread input could
      // reset the connection and lose the answer.
      if (in.size() - headerEnd < length)
        asio::read(socket, in, asio::transfer_exactly(length - (in.size() - headerEnd)), ec);
      // Announces 1000 body bytes and sends 11, so the client sees the connection end in the
      // middle of the JSON.
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
          "1000\r\n\r\n{\"content\":";
      asio::write(socket, asio::buffer(answer), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
};

TruncatingServer::TruncatingServer() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] { impl_->serve(); });
}

TruncatingServer::~TruncatingServer() {
  // Set before the connection below, so that the woken loop sees it and returns; in the other
  // order the loop could go back to accept and join would wait on.
  impl_->stopping = true;
  boost::system::error_code ec;
  // Wake the accept with a connection of our own, then join.
  tcp::socket poke(impl_->io);
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->thread.join();
}

std::string TruncatingServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/v1/chat";
}

}  // namespace kestrova::ai::test
