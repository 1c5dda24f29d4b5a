// The closes the hub starts on an open WebSocket: the peer hears the close
// frame, with its code and reason, before the connection ends. The limits
// of a minute are crossed by running the loops' tickers ahead of the
// clock, on both write paths.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "realtime/hub_fixture.hpp"

namespace kestrova::realtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client on a bare socket that never sends a byte after its upgrade
// (no pong, no close answer) and reads only when told.
class SilentClient : public RawSocket {
 public:
  explicit SilentClient(int port, int receiveBuffer = 0) : RawSocket(port, receiveBuffer) {}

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
        len =
            (static_cast<std::uint8_t>(in_[at + 2]) << 8) | static_cast<std::uint8_t>(in_[at + 3]);
        header = 4;
      } else if (len == 127) {
        if (in_.size() - at < 10) break;
        len = 0;
        for (std::size_t i = 2; i < 10; ++i)
          len = (len << 8) | static_cast<std::uint8_t>(in_[at + i]);
        header = 10;
      }
      if (in_.size() - at < header + len) break;
      out.frames.push_back(
          {static_cast<std::uint8_t>(in_[at]) & 0x0F, in_.substr(at + header, len)});
      at += header + len;
    }
    return out;
  }
};

// A client that answers the server's close in a way of its choosing.
class ClosingClient : public SilentClient {
 public:
  using SilentClient::SilentClient;

  // A masked close frame with code, as a client must send it.
  bool AnswerClose(std::uint16_t code) {
    const unsigned char mask[4] = {0x1, 0x2, 0x3, 0x4};
    std::string frame{static_cast<char>(0x88), static_cast<char>(0x80 | 2)};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    frame.push_back(static_cast<char>((code >> 8) ^ mask[0]));
    frame.push_back(static_cast<char>((code & 0xFF) ^ mask[1]));
    auto sent = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(frame.size());
  }
  // Ends the client's stream without a close frame.
  bool EndStream() { return ::shutdown(fd_, SHUT_WR) == 0; }
};

int closeCode(const std::string& payload) {
  if (payload.size() < 2) return 0;
  return (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
}

class WsCloseTest : public HubTest {
 protected:
  WsCloseTest() : HubTest(1) {}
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

// A close the server starts: its close frame goes out, then the
// connection ends when the peer answers with its own or ends its stream,
// and no later than the write limit when it does neither.
TEST_P(WsCloseTest, AServerCloseEndsOnThePeersAnswerOrAtTheLimit) {
  enum class Answer { CloseFrame, EndOfStream, Nothing };
  struct Case {
    const char* name;
    Answer answer;
  };
  const std::vector<Case> cases{
      {"ThePeerAnswersWithItsClose", Answer::CloseFrame},
      {"ThePeerEndsItsStream", Answer::EndOfStream},
      {"ThePeerDoesNeither", Answer::Nothing},
  };
  int ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = waitSockets(0).size();
    ClosingClient client(server_->Port());
    ASSERT_TRUE(client.Ok());
    auto sockets = waitSockets(before + 1);
    ASSERT_EQ(sockets.size(), before + 1);
    auto start = Clock::now();
    sockets.back()->Close();
    // The server ends its side of the stream behind its close frame.
    auto ending = client.ReadToEnd();
    ASSERT_FALSE(ending.frames.empty());
    EXPECT_EQ(ending.frames.back().opcode, 0x8);
    EXPECT_EQ(closeCode(ending.frames.back().payload), 1000);
    EXPECT_TRUE(ending.orderly);
    switch (c.answer) {
      case Answer::CloseFrame:
        ASSERT_TRUE(client.AnswerClose(1000));
        break;
      case Answer::EndOfStream:
        ASSERT_TRUE(client.EndStream());
        break;
      case Answer::Nothing:
        Loop::SetTickClockOffsetForTest(11s);
        break;
    }
    ASSERT_TRUE(waitDisconnected(++ended));
    // An answer ends the connection at once, well before the limit that
    // ends it otherwise.
    if (c.answer != Answer::Nothing) EXPECT_LT(Clock::now() - start, 10s);
    Loop::SetTickClockOffsetForTest({});
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, WsTimeLimitTest, BothWritePaths(), WritePathName);
INSTANTIATE_TEST_SUITE_P(Paths, WsCloseTest, BothWritePaths(), WritePathName);

}  // namespace
}  // namespace kestrova::realtime
