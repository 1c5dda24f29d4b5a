// The closes the hub starts on an open WebSocket: the peer hears the close
// frame, with its code and reason, before the connection ends. The limits
// of a minute are crossed by running the loops' tickers ahead of the
// clock, on both write paths.
#include "config/config.hpp"
#include "realtime/io_loop.hpp"
#include "realtime/server.hpp"
#include "testutil/loopback.hpp"
#include "testutil/server.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

// A client on a bare socket that never sends a byte after its upgrade
// (no pong, no close answer) and reads only when told.
class SilentClient {
 public:
  SilentClient(int port, int receiveBuffer = 0) {
    fd_ = testutil::ConnectLoopback(port, receiveBuffer);
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ok_ = fd_ >= 0 && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    while (ok_ && in_.find("\r\n\r\n") == std::string::npos) ok_ = fill(Clock::now() + 10s) > 0;
    if (ok_) {
      ok_ = in_.rfind("HTTP/1.1 101", 0) == 0;
      in_.erase(0, in_.find("\r\n\r\n") + 4);
    }
  }
  ~SilentClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }

  struct Frame {
    int opcode;
    std::string payload;
  };
  struct Ending {
    std::vector<Frame> frames;  // every whole frame up to the end
    bool orderly = false;       // the end of stream, not a reset or the deadline
  };
  // Reads until the server ends the connection or the deadline passes.
  Ending ReadToEnd(Clock::duration wait = 30s) {
    Ending out;
    auto deadline = Clock::now() + wait;
    for (;;) {
      int n = fill(deadline);
      if (n <= 0) {
        out.orderly = n == 0;
        break;
      }
    }
    std::size_t at = 0;
    while (in_.size() - at >= 2) {
      std::size_t len = static_cast<std::uint8_t>(in_[at + 1]) & 0x7F, header = 2;
      if (len == 126) {
        if (in_.size() - at < 4) break;
        len = (static_cast<std::uint8_t>(in_[at + 2]) << 8) | static_cast<std::uint8_t>(in_[at + 3]);
        header = 4;
      } else if (len == 127) {
        if (in_.size() - at < 10) break;
        len = 0;
        for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(in_[at + i]);
        header = 10;
      }
      if (in_.size() - at < header + len) break;
      out.frames.push_back({static_cast<std::uint8_t>(in_[at]) & 0x0F, in_.substr(at + header, len)});
      at += header + len;
    }
    return out;
  }

 private:
  // Bytes read; 0 at the end of stream; -1 on a reset or at the deadline.
  int fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) return -1;
    in_.append(chunk, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

int closeCode(const std::string& payload) {
  if (payload.size() < 2) return 0;
  return (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
}

class WsCloseTest : public ::testing::TestWithParam<WritePath> {
 protected:
  void SetUp() override {
    auto root = config::Defaults();
    if (!root.Node) root.Node.emplace();
    root.Node->Port.Value = testutil::FreePort();
    root.Node->Limits.emplace();
    root.Node->Limits->IOUring = GetParam() == WritePath::Batched ? "" : "off";
    config::SetForTest(root);
    server_ = Server::New(1);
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
    Loop::SetTickClockOffsetForTest({});
    server_->Stop();
    if (runner_.joinable()) runner_.join();
    // Tasks still holding connections may outlive the run.
    static auto* stopped = new std::vector<std::unique_ptr<Server>>();
    stopped->push_back(std::move(server_));
    config::ResetForTest();
  }

  std::vector<registry::SocketPtr> waitSockets(std::size_t n) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, 20s, [&] { return shared_->sockets.size() >= n; });
    return shared_->sockets;
  }

  bool waitDisconnected(int n) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, 30s, [&] { return shared_->disconnected >= n; });
  }

  std::unique_ptr<Server> server_;
  std::thread runner_;
  KTError ran_;
  std::atomic<bool> ended_{false};
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<registry::SocketPtr> sockets;
    int disconnected = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct Limit {
  const char* name;
  Clock::duration ahead;  // how far past the upgrade the tickers look
  int code;
  std::string reason;
};

class WsTimeLimitTest : public WsCloseTest {
 public:
  static const std::vector<Limit>& Limits() {
    static const std::vector<Limit> limits{
        // Before the pong wait ends, the time to authenticate (30 s by
        // default) does.
        {"NotAuthenticated", 31s, 1008, "authentication timeout"},
        // Nothing heard for 60 s, the pings unanswered.
        {"Silent", 61s, 1001, "ping timeout"},
    };
    return limits;
  }
};

TEST_P(WsTimeLimitTest, ThePeerGetsTheCloseFrameBeforeTheEnd) {
  for (const auto& limit : Limits()) {
    SCOPED_TRACE(limit.name);
    auto before = waitSockets(0).size();
    SilentClient client(server_->Port());
    ASSERT_TRUE(client.Ok());
    ASSERT_EQ(waitSockets(before + 1).size(), before + 1);
    Loop::SetTickClockOffsetForTest(limit.ahead);
    auto ending = client.ReadToEnd();
    ASSERT_FALSE(ending.frames.empty()) << "the connection ended without a close frame";
    const auto& last = ending.frames.back();
    ASSERT_EQ(last.opcode, 0x8) << "the last frame is not a close frame";
    EXPECT_EQ(closeCode(last.payload), limit.code);
    EXPECT_EQ(last.payload.substr(2), limit.reason);
    EXPECT_TRUE(ending.orderly) << "the connection was reset or left open";
    EXPECT_TRUE(waitDisconnected(static_cast<int>(before) + 1));
    Loop::SetTickClockOffsetForTest({});
  }
}

TEST_P(WsCloseTest, APeerThatTakesNothingIsCutAtTheWriteLimit) {
  SilentClient client(server_->Port(), 4096);
  ASSERT_TRUE(client.Ok());
  auto sockets = waitSockets(1);
  ASSERT_EQ(sockets.size(), 1u);
  // More than the socket buffers hold, so that a frame waits for room.
  const auto frame = std::make_shared<const std::string>(std::string(1 << 20, 'x'));
  for (int i = 0; i < 16; ++i) sockets[0]->Send(frame);
  // Every tick from now on looks past the write limit, so the one after the
  // head frame first had to wait cuts the connection.
  Loop::SetTickClockOffsetForTest(11s);
  EXPECT_TRUE(waitDisconnected(1));
  EXPECT_TRUE(sockets[0]->IsClosed());
}

INSTANTIATE_TEST_SUITE_P(Paths, WsTimeLimitTest, ::testing::Values(WritePath::Batched, WritePath::Direct),
                         [](const auto& info) { return std::string(Name(info.param)) == "io_uring" ? "IOUring" : "Write"; });
INSTANTIATE_TEST_SUITE_P(Paths, WsCloseTest, ::testing::Values(WritePath::Batched, WritePath::Direct),
                         [](const auto& info) { return std::string(Name(info.param)) == "io_uring" ? "IOUring" : "Write"; });

}  // namespace
}  // namespace kestrova::realtime
