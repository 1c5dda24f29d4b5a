// A handler on a task that answers before it returns: the client has the
// answer while the handler still works, and the connection reads its next
// request only once the handler is done with the one before.
#include "config/config.hpp"
#include "realtime/server.hpp"
#include "support/json.hpp"
#include "testutil/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kestrova::realtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class EarlyAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = config::Defaults();
    if (!root.Node) root.Node.emplace();
    root.Node->Port.Value = testutil::FreePort();
    config::SetForTest(root);
    server_ = Server::New(1);
    auto& router = server_->GetRouter();
    router.Handle(
        "POST", "/early",
        [this](const HttpRequest& req, HttpResponse& res) {
          res.JSON(200, support::json::object{{"result", "ok"}});
          res.AnswerNow();
          // Later writes change nothing: the answer stands.
          res.JSON(500, support::json::object{{"result", "late"}});
          res.Text(500, "late");
          release_.get_future().wait_for(10s);
          // The request is still whole while the handler works.
          bodyAfterAnswer_ = req.Body;
          firstDone_ = true;
        },
        true);
    router.Handle(
        "POST", "/after",
        [this](const HttpRequest&, HttpResponse& res) {
          res.JSON(200, support::json::object{{"first_done", firstDone_.load()}});
        },
        false);
    router.Handle(
        "POST", "/fault",
        [](const HttpRequest&, HttpResponse& res) {
          res.JSON(200, support::json::object{{"result", "ok"}});
          res.AnswerNow();
          throw std::runtime_error("after the answer");
        },
        true);
    runner_ = std::thread([this] { ran_ = server_->Run(); });
    for (int i = 0; i < 1000 && server_->Port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(server_->Port(), 0);
  }

  void TearDown() override {
    release_.set_value();
    server_->Stop();
    runner_.join();
    // A handler's task holds its connection until the task has ended, which
    // may be after the server stopped; the connection's loop must outlive
    // it. A server is never destroyed in service, so the stopped ones are
    // kept until the process ends.
    static auto* stopped = new std::vector<std::unique_ptr<Server>>();
    stopped->push_back(std::move(server_));
    config::ResetForTest();
  }

  // A keep-alive connection on which requests are written and answers read.
  struct Client {
    asio::io_context ioc;
    tcp::socket socket{ioc};
    beast::flat_buffer buffer;

    explicit Client(int port) { socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
    void write(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }
    http::response<http::string_body> read() {
      http::response<http::string_body> res;
      http::read(socket, buffer, res);
      return res;
    }
  };

  static std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::unique_ptr<Server> server_;
  std::thread runner_;
  KTError ran_;
  std::promise<void> release_;
  std::atomic<bool> firstDone_{false};
  std::string bodyAfterAnswer_;
};

TEST_F(EarlyAnswerTest, AnswerArrivesWhileTheHandlerWorks) {
  Client c(server_->Port());
  // The second request is in before the first is answered.
  c.write(post("/early", R"({"a":1})") + post("/after", "{}"));
  auto first = c.read();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), R"({"result":"ok"})");
  EXPECT_FALSE(firstDone_);
  release_.set_value();
  release_ = std::promise<void>();
  auto second = c.read();
  EXPECT_EQ(second.body(), R"({"first_done":true})");
  EXPECT_EQ(bodyAfterAnswer_, R"({"a":1})");
}

TEST_F(EarlyAnswerTest, AFaultAfterTheAnswerLeavesTheAnswerAndTheConnection) {
  Client c(server_->Port());
  c.write(post("/fault", "{}"));
  auto first = c.read();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), R"({"result":"ok"})");
  c.write(post("/after", "{}"));
  EXPECT_EQ(c.read().body(), R"({"first_done":false})");
}

}  // namespace
}  // namespace kestrova::realtime
