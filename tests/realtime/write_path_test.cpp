// Frames reach WebSocket clients the same way whichever path the loops
// write by: gathered through io_uring, or one system call per write. Every
// case runs on both paths.
#include "fanout/send_batch.hpp"
#include "realtime/hub_fixture.hpp"
#include "testutil/ws_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::realtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's limit on frames waiting behind the one being written.
constexpr int QueueLimit = 256;

std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Reads the text frames, passing over the rest.
class RawClient : public RawSocket {
 public:
  RawClient(int port, int receiveBuffer) : RawSocket(port, receiveBuffer, "User-Agent: raw\r\n") {}

  // The next text frame's payload; nothing at the deadline or the end.
  std::optional<std::string> Read(Clock::duration wait = 10s) {
    auto deadline = Clock::now() + wait;
    for (;;) {
      if (in_.size() >= 2) {
        auto len = static_cast<std::size_t>(static_cast<std::uint8_t>(in_[1]) & 0x7f);
        std::size_t at = 2;
        if (len == 126 && in_.size() >= 4) {
          len = (static_cast<std::uint8_t>(in_[2]) << 8) | static_cast<std::uint8_t>(in_[3]);
          at = 4;
        } else if (len == 127 && in_.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(in_[i]);
          at = 10;
        } else if (len >= 126) {
          at = 0;  // the length is not in yet
        }
        if (at > 0 && in_.size() >= at + len) {
          int opcode = static_cast<std::uint8_t>(in_[0]) & 0x0f;
          std::string payload = in_.substr(at, len);
          in_.erase(0, at + len);
          if (opcode == 1) return payload;
          continue;  // pings and the like
        }
      }
      if (fill(deadline) <= 0) return std::nullopt;
    }
  }

  // Ends the connection with a reset, as a client that vanishes does.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
};

class WritePathTest : public HubTest {
 protected:
  WritePathTest() : HubTest(2) {}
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

INSTANTIATE_TEST_SUITE_P(Paths, WritePathTest, BothWritePaths(), WritePathName);

}  // namespace
}  // namespace kestrova::realtime
