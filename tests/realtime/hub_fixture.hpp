// A real server of one test on a free port, writing by the path of the
// test's parameter and recording the WebSockets it accepts and loses; and
// a WebSocket client on a bare socket, so that a test decides when it
// reads and how little the kernel may buffer for it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "realtime/io_loop.hpp"
#include "realtime/server.hpp"
#include "testutil/loopback.hpp"
#include "testutil/server.hpp"
#include "testutil/services.hpp"

namespace kestrova::realtime {

// Both write paths, named for the test's name.
inline auto BothWritePaths() { return ::testing::Values(WritePath::Batched, WritePath::Direct); }
inline std::string WritePathName(const ::testing::TestParamInfo<WritePath>& info) {
  return std::string(Name(info.param)) == "io_uring" ? "IOUring" : "Write";
}

class HubTest : public ::testing::TestWithParam<WritePath> {
 protected:
  using Clock = std::chrono::steady_clock;

  explicit HubTest(int loops) : loops_(loops) {}

  void SetUp() override {
    auto root = config::Defaults();
    if (!root.Node) root.Node.emplace();
    root.Node->Port.Value = testutil::FreePort();
    root.Node->Limits.emplace();
    root.Node->Limits->IOUring = GetParam() == WritePath::Batched ? "" : "off";
    config::SetForTest(root);
    server_ = Server::New(loops_, testutil::LastingPools());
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
    for (int i = 0; i < 1000 && server_->Port() == 0 && !ended_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended_) runner_.join();
    ASSERT_NE(server_->Port(), 0) << (ended_ ? ran_.Error() : "no port after 10 s");
  }

  void TearDown() override {
    Loop::SetTickClockOffsetForTest({});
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
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return shared_->sockets.size() >= n; });
    return shared_->sockets;
  }

  bool waitDisconnected(int n) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return shared_->disconnected >= n; });
  }

  std::unique_ptr<Server> server_;

 private:
  int loops_;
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
};

// The upgrade and the reading of bytes; what a client makes of the frames
// is its own.
class RawSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // extraHeaders: whole header lines, each ending in "\r\n".
  RawSocket(int port, int receiveBuffer, const std::string& extraHeaders = "") {
    fd_ = testutil::ConnectLoopback(port, receiveBuffer);
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        extraHeaders + "\r\n";
    ok_ = fd_ >= 0 &&
          ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    // The answer's header; what follows it is frames.
    while (ok_ && in_.find("\r\n\r\n") == std::string::npos)
      ok_ = fill(Clock::now() + std::chrono::seconds(10)) > 0;
    if (ok_) {
      ok_ = in_.rfind("HTTP/1.1 101", 0) == 0;
      in_.erase(0, in_.find("\r\n\r\n") + 4);
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool Ok() const { return ok_; }

 protected:
  // Bytes read into in_; 0 at the end of stream; -1 on a reset or at the
  // deadline.
  int fill(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
  std::string in_;  // bytes read and not yet taken as frames

 private:
  bool ok_ = false;
};

}  // namespace kestrova::realtime
