// Frames reach WebSocket clients the same way whichever path the loops
// write by: gathered through io_uring, or one system call per write. Every
// case runs on both paths.
#include "config/config.hpp"
#include "fanout/send_batch.hpp"
#include "realtime/server.hpp"
#include "testutil/loopback.hpp"
#include "testutil/server.hpp"
#include "testutil/ws_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::realtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's limit on frames waiting behind the one being written.
constexpr int QueueLimit = 256;

std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// A WebSocket client on a bare socket, so that a test decides when it
// reads and how little the kernel may buffer for it.
class RawClient {
 public:
  RawClient(int port, int receiveBuffer) {
    fd_ = testutil::ConnectLoopback(port, receiveBuffer);
    ok_ = fd_ >= 0;
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "User-Agent: raw\r\n\r\n";
    ok_ = ok_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    // The answer's header; what follows it is frames.
    while (ok_ && buffer_.find("\r\n\r\n") == std::string::npos) ok_ = fill(Clock::now() + 10s);
    if (ok_) {
      ok_ = buffer_.rfind("HTTP/1.1 101", 0) == 0;
      buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }

  // The next text frame's payload; nothing at the deadline or the end.
  std::optional<std::string> Read(Clock::duration wait = 10s) {
    auto deadline = Clock::now() + wait;
    for (;;) {
      if (buffer_.size() >= 2) {
        auto len = static_cast<std::size_t>(static_cast<std::uint8_t>(buffer_[1]) & 0x7f);
        std::size_t at = 2;
        if (len == 126 && buffer_.size() >= 4) {
          len = (static_cast<std::uint8_t>(buffer_[2]) << 8) | static_cast<std::uint8_t>(buffer_[3]);
          at = 4;
        } else if (len == 127 && buffer_.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(buffer_[i]);
          at = 10;
        } else if (len >= 126) {
          at = 0;  // the length is not in yet
        }
        if (at > 0 && buffer_.size() >= at + len) {
          int opcode = static_cast<std::uint8_t>(buffer_[0]) & 0x0f;
          std::string payload = buffer_.substr(at, len);
          buffer_.erase(0, at + len);
          if (opcode == 1) return payload;
          continue;  // pings and the like
        }
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Ends the connection with a reset, as a client that vanishes does.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

class WritePathTest : public ::testing::TestWithParam<WritePath> {
 protected:
  void SetUp() override {
    auto root = config::Defaults();
    if (!root.Node) root.Node.emplace();
    root.Node->Port.Value = testutil::FreePort();
    root.Node->Limits.emplace();
    root.Node->Limits->IOUring = GetParam() == WritePath::Batched ? "" : "off";
    config::SetForTest(root);
    server_ = Server::New(2);
    WsHandlers handlers;
    handlers.onConnect = [shared = shared_](const registry::SocketPtr& socket, std::string_view) {
      std::lock_guard lock(shared->mutex);
      shared->sockets.push_back(socket);
      shared->changed.notify_all();
    };
    handlers.onDisconnect = [shared = shared_](const registry::SocketPtr&) {
      std::lock_guard lock(shared->mutex);
      ++shared->disconnected;
      shared->changed.notify_all();
    };
    server_->SetWsHandlers(std::move(handlers));
    runner_ = std::thread([this] {
      ran_ = server_->Run();
      ended_ = true;
    });
    for (int i = 0; i < 1000 && server_->Port() == 0 && !ended_; ++i) std::this_thread::sleep_for(10ms);
    if (ended_) runner_.join();
    ASSERT_NE(server_->Port(), 0) << (ended_ ? ran_.Error() : "no port after 10 s");
  }

  void TearDown() override {
    server_->Stop();
    if (runner_.joinable()) runner_.join();
    // Tasks still holding connections may outlive the run; stopped servers
    // stay until the process ends, as in service.
    static auto* stopped = new std::vector<std::unique_ptr<Server>>();
    stopped->push_back(std::move(server_));
    config::ResetForTest();
  }

  // The server's side of the first n connections, in the order they came.
  std::vector<registry::SocketPtr> waitSockets(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return sockets_.size() >= n; });
    return sockets_;
  }

  bool waitDisconnected(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return disconnected_ >= n; });
  }

  std::unique_ptr<Server> server_;
  std::thread runner_;
  KTError ran_;
  std::atomic<bool> ended_{false};
  // What the server's handlers touch; they may still run on the task pool
  // after the test has ended, so they hold it by a shared pointer.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<registry::SocketPtr> sockets;
    int disconnected = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex& mutex_ = shared_->mutex;
  std::condition_variable& changed_ = shared_->changed;
  std::vector<registry::SocketPtr>& sockets_ = shared_->sockets;
  int& disconnected_ = shared_->disconnected;
};

TEST_P(WritePathTest, TheLoopsWriteByTheChosenPath) { EXPECT_EQ(server_->Writes(), GetParam()); }

TEST_P(WritePathTest, EverySocketGetsEveryFrameInOrder) {
  constexpr int Clients = 40;
  constexpr int Rounds = 30;
  std::vector<std::unique_ptr<testutil::WsClient>> clients;
  for (int i = 0; i < Clients; ++i) {
    clients.push_back(std::make_unique<testutil::WsClient>());
    ASSERT_TRUE(clients.back()->Connect(server_->Port())) << clients.back()->Error();
    // One at a time, so that the server's list follows the clients' order.
    ASSERT_EQ(waitSockets(i + 1).size(), static_cast<std::size_t>(i + 1));
  }
  auto sockets = waitSockets(Clients);
  // Rounds alternate between a fan-out batch (frames held back, then handed
  // over in chunks) and single sends; each round sends 1,200 frames.
  for (int r = 0; r < Rounds; ++r) {
    std::optional<fanout::SendBatch> batch;
    if (r % 2 == 0) batch.emplace();
    for (int i = 0; i < Clients; ++i) sockets[i]->Send(text("r" + std::to_string(r) + "-c" + std::to_string(i)));
  }
  for (int i = 0; i < Clients; ++i) {
    for (int r = 0; r < Rounds; ++r) {
      auto frame = clients[i]->Read();
      ASSERT_TRUE(frame) << "client " << i << " round " << r;
      ASSERT_EQ(*frame, "r" + std::to_string(r) + "-c" + std::to_string(i));
    }
  }
}

TEST_P(WritePathTest, AFrameTheKernelTakesInPartsArrivesWholeAndInOrder) {
  RawClient slow(server_->Port(), 4096);
  ASSERT_TRUE(slow.Ok());
  auto sockets = waitSockets(1);
  // Far more than the socket buffers hold: the kernel takes each frame in
  // parts, while the client reads nothing yet.
  constexpr int Frames = 12;
  std::vector<std::string> sent;
  {
    fanout::SendBatch batch;
    for (int i = 0; i < Frames; ++i) {
      sent.push_back(std::to_string(i) + ":" + std::string(300000 + i, static_cast<char>('a' + i)));
      sockets[0]->Send(text(sent.back()));
    }
  }
  for (int i = 0; i < Frames; ++i) {
    auto frame = slow.Read();
    ASSERT_TRUE(frame) << "frame " << i;
    ASSERT_EQ(frame->size(), sent[i].size()) << "frame " << i;
    ASSERT_TRUE(*frame == sent[i]) << "frame " << i << " differs";
  }
}

TEST_P(WritePathTest, AFullQueueDropsTheFramesBeyondItsLimitAndKeepsTheRest) {
  RawClient slow(server_->Port(), 4096);
  ASSERT_TRUE(slow.Ok());
  auto sockets = waitSockets(1);
  // More than the kernel's buffers and the queue hold together.
  constexpr int Frames = QueueLimit + 200;
  const std::string padding(64 * 1024, 'x');
  {
    fanout::SendBatch batch;
    for (int i = 0; i < Frames; ++i) sockets[0]->Send(text(std::to_string(i) + ":" + padding));
  }
  std::vector<int> got;
  for (int i = 0; i < QueueLimit; ++i) {
    auto frame = slow.Read();
    ASSERT_TRUE(frame) << "after " << got.size() << " frames";
    got.push_back(std::stoi(frame->substr(0, frame->find(':'))));
  }
  // The queue has room again: a marker now ends the stream.
  sockets[0]->Send(text("end"));
  for (;;) {
    auto frame = slow.Read();
    ASSERT_TRUE(frame) << "after " << got.size() << " frames";
    if (*frame == "end") break;
    got.push_back(std::stoi(frame->substr(0, frame->find(':'))));
  }
  // What arrived is the first frames, in order, with none missing between.
  ASSERT_LT(got.size(), static_cast<std::size_t>(Frames));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i));
}

TEST_P(WritePathTest, SocketsResetBeforeAFanOutEndAndTheOthersStillGetTheirFrames) {
  constexpr int Clients = 20;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < Clients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_->Port(), 0));
    ASSERT_TRUE(clients.back()->Ok());
    ASSERT_EQ(waitSockets(i + 1).size(), static_cast<std::size_t>(i + 1));
  }
  auto sockets = waitSockets(Clients);
  // Every other client vanishes; the server learns of it only when it
  // writes, mostly in the middle of the fan-out below.
  for (int i = 0; i < Clients; i += 2) clients[i]->Reset();
  for (int round = 0; round < 5; ++round) {
    fanout::SendBatch batch;
    for (int i = 0; i < Clients; ++i) sockets[i]->Send(text("f" + std::to_string(round)));
  }
  for (int i = 1; i < Clients; i += 2) {
    for (int round = 0; round < 5; ++round) {
      auto frame = clients[i]->Read();
      ASSERT_TRUE(frame) << "client " << i;
      EXPECT_EQ(*frame, "f" + std::to_string(round));
    }
  }
  EXPECT_TRUE(waitDisconnected(Clients / 2));
  for (int i = 0; i < Clients; i += 2) EXPECT_TRUE(sockets[i]->IsClosed()) << "client " << i;
}

TEST_P(WritePathTest, AConnectionClosedByTheServerAmidItsFramesEndsCleanly) {
  testutil::WsClient client;
  ASSERT_TRUE(client.Connect(server_->Port())) << client.Error();
  auto sockets = waitSockets(1);
  {
    fanout::SendBatch batch;
    sockets[0]->Send(text("before"));
    sockets[0]->Close();
    sockets[0]->Send(text("after"));
  }
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(waitDisconnected(1));
}

INSTANTIATE_TEST_SUITE_P(Paths, WritePathTest, ::testing::Values(WritePath::Batched, WritePath::Direct),
                         [](const auto& info) { return std::string(Name(info.param)) == "io_uring" ? "IOUring" : "Write"; });

}  // namespace
}  // namespace kestrova::realtime
