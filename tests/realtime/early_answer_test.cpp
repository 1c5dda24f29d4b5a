// Answers given before the work is done. A handler on a task that answers
// before it returns: the client has the answer while the handler still
// works, and the connection reads its next request only once the handler
// is done with the one before. An answer-then-process route: the client
// has "ok" while the work it handed back runs on a task, or the handler's
// own answer when it refused the request and handed back no work.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "realtime/server.hpp"
#include "support/json.hpp"
#include "testutil/server.hpp"
#include "testutil/services.hpp"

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
    server_ = Server::New(1, testutil::LastingPools());
    auto& router = server_->GetRouter();
    router.Handle("POST", "/early",
                  handling::RunOnTask([this](const HttpRequest& req, HttpResponse& res) {
                    res.JSON(200, support::json::object{{"result", "ok"}});
                    res.AnswerNow();
                    // Later writes change nothing: the answer stands.
                    res.JSON(500, support::json::object{{"result", "late"}});
                    res.Text(500, "late");
                    release_.get_future().wait_for(10s);
                    // The request is still whole while the handler works.
                    bodyAfterAnswer_ = req.Body;
                    firstDone_ = true;
                  }));
    router.Handle("POST", "/after", [this](const HttpRequest&, HttpResponse& res) {
      res.JSON(200, support::json::object{{"first_done", firstDone_.load()}});
    });
    router.Handle("POST", "/accepted",
                  handling::AnswerThenProcess([this](const HttpRequest& req, HttpResponse&) {
                    handling::EventWork work = [this, body = req.Body]() -> KTError {
                      auto deadline = std::chrono::steady_clock::now() + 10s;
                      while (!workMayEnd_ && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(1ms);
                      }
                      workBody_ = body;
                      workDone_ = true;
                      return {};
                    };
                    return work;
                  }));
    router.Handle("POST", "/refused",
                  handling::AnswerThenProcess([](const HttpRequest&, HttpResponse& res) {
                    res.JSON(400, support::json::object{{"result", "ng"}});
                    return handling::EventWork{};
                  }));
    router.Handle("POST", "/fault", handling::RunOnTask([](const HttpRequest&, HttpResponse& res) {
                    res.JSON(200, support::json::object{{"result", "ok"}});
                    res.AnswerNow();
                    throw std::runtime_error("after the answer");
                  }));
    runner_ = std::thread([this] { ran_ = server_->Run(); });
    for (int i = 0; i < 1000 && server_->Port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(server_->Port(), 0);
  }

  void TearDown() override {
    workMayEnd_ = true;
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

    explicit Client(int port) {
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void write(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }
    http::response<http::string_body> read() {
      http::response<http::string_body> res;
      http::read(socket, buffer, res);
      return res;
    }
  };

  static std::string post(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::unique_ptr<Server> server_;
  std::thread runner_;
  KTError ran_;
  std::promise<void> release_;
  std::atomic<bool> firstDone_{false};
  std::string bodyAfterAnswer_;
  std::atomic<bool> workMayEnd_{false};
  std::atomic<bool> workDone_{false};
  std::string workBody_;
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

TEST_F(EarlyAnswerTest, AnAcceptedEventIsAnsweredBeforeItsWorkRuns) {
  Client c(server_->Port());
  c.write(post("/accepted", R"({"a":2})"));
  auto answer = c.read();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), R"({"result":"ok"})");
  EXPECT_EQ(answer[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_FALSE(workDone_);
  // The connection serves the next request while the work waits.
  c.write(post("/after", "{}"));
  EXPECT_EQ(c.read().body(), R"({"first_done":false})");
  workMayEnd_ = true;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!workDone_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(workDone_);
  EXPECT_EQ(workBody_, R"({"a":2})");
}

TEST_F(EarlyAnswerTest, ARefusedEventKeepsItsHandlersAnswer) {
  Client c(server_->Port());
  c.write(post("/refused", "{}"));
  auto answer = c.read();
  EXPECT_EQ(answer.result_int(), 400);
  EXPECT_EQ(answer.body(), R"({"result":"ng"})");
  c.write(post("/after", "{}"));
  EXPECT_EQ(c.read().result_int(), 200);
}

}  // namespace
}  // namespace kestrova::realtime
