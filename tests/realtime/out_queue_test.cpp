// The outgoing queue of a WebSocket connection, without a socket: which
// frames a number of bytes taken writes, what the queue limit counts, the
// one waiting pong, the bytes a send gathers, what is dropped and when
// memory goes back, and the write limit's clock.
#include "realtime/out_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::realtime {
namespace {

using namespace std::chrono_literals;
using ws::Opcode;

// Only the body of a frame. The queue counts the header as well: 2 bytes for a body up to 125, 4
// up to 65535 and 10 above, so payload(10) takes 12 bytes on the wire.
Frame payload(std::size_t size, char c = 'x') {
  return std::make_shared<const std::string>(size, c);
}
Frame text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Counts n bytes as taken and returns the opcodes of the frames written.
std::vector<Opcode> take(OutQueue& q, std::size_t n, bool held = false) {
  std::vector<Opcode> written;
  // The callback answers true to let the count go on, and Consume is then expected to return true.
  // A connection that ends in the middle needs its own callback.
  EXPECT_TRUE(q.Consume(n, held, [&](Opcode op) {
    written.push_back(op);
    return true;
  }));
  return written;
}

// The bytes one send of the queue would write now.
std::string gathered(const OutQueue& q) {
  // Gather leaves the queue as it is, so this can be called repeatedly between takes. The entries
  // only point at the bytes, which are therefore copied out at once.
  GatheredSend send;
  q.Gather(send);
  std::string bytes;
  for (int i = 0; i < send.count; ++i)
    bytes.append(static_cast<const char*>(send.iov[i].iov_base), send.iov[i].iov_len);
  return bytes;
}

struct Pushed {
  Opcode op;
  std::size_t size;
};
// One call of Consume and the state expected after it. The offset counts wire bytes, header
// included, and returns to 0 when the head is written.
struct Took {
  std::size_t n;
  bool held;  // some of the bytes still kept by the transport (TLS)
  std::vector<Opcode> written;
  std::size_t offset;  // of the head frame, after
  std::size_t waiting;
};
struct ConsumeCase {
  const char* name;
  std::vector<Pushed> frames;
  std::vector<Took> steps;
};

// In the second step of PartialWritesAcrossFrames, 7 bytes complete the first frame (5 + 7 = 12)
// and 100 go into the next, leaving 204 of its 304. In the held case the offset stays at 12 until
// a call with 0 bytes and held false reports the frame as written.
TEST(OutQueueTest, BytesTakenWriteTheFramesTheyComplete) {
  const std::vector<ConsumeCase> cases{
      {"OneFrameInThreeParts",
       {{Opcode::Text, 10}},
       {{1, false, {}, 1, 0}, {5, false, {}, 6, 0}, {6, false, {Opcode::Text}, 0, 0}}},
      // Headers of 2, 4 and 2 bytes: 12, 304 and 2 bytes in all.
      {"PartialWritesAcrossFrames",
       {{Opcode::Text, 10}, {Opcode::Text, 300}, {Opcode::Pong, 0}},
       {{5, false, {}, 5, 2},
        {7 + 100, false, {Opcode::Text}, 100, 1},
        {204 + 2, false, {Opcode::Text, Opcode::Pong}, 0, 0}}},
      {"EverythingAtOnce",
       {{Opcode::Text, 1}, {Opcode::Ping, 0}, {Opcode::Close, 2}},
       {{3 + 2 + 4, false, {Opcode::Text, Opcode::Ping, Opcode::Close}, 0, 0}}},
      {"TheLongHeaderTakenInParts",
       {{Opcode::Text, 70000}},
       {{9, false, {}, 9, 0}, {1, false, {}, 10, 0}, {70000, false, {Opcode::Text}, 0, 0}}},
      {"NothingTaken",
       {{Opcode::Text, 10}, {Opcode::Text, 10}},
       {{0, false, {}, 0, 2}, {24, false, {Opcode::Text, Opcode::Text}, 0, 0}}},
      // A frame handed whole to TLS is written once none of its ciphertext
      // is kept any more.
      {"HeldUntilTheTransportHasSentIt",
       {{Opcode::Text, 10}, {Opcode::Text, 5}},
       {{12, true, {}, 12, 1},
        {0, true, {}, 12, 1},
        {0, false, {Opcode::Text}, 0, 1},
        {7, true, {}, 7, 0},
        {0, false, {Opcode::Text}, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutQueue q;
    for (const auto& f : c.frames) q.Push(f.op, payload(f.size));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& step = c.steps[i];
      EXPECT_EQ(take(q, step.n, step.held), step.written);
      EXPECT_EQ(q.Offset(), step.offset);
      EXPECT_EQ(q.Waiting(), step.waiting);
    }
    // The steps of each case must therefore add up to the wire size of all its frames.
    EXPECT_TRUE(q.Empty());
  }
}

// The 24 bytes cover both frames, but the callback's false must end the count after the first:
// Drop has already emptied the queue, so there is no second frame left to report.
TEST(OutQueueTest, AConnectionThatEndsWhileAFrameIsWrittenStopsTheCount) {
  OutQueue q;
  q.Push(Opcode::Text, payload(10));
  q.Push(Opcode::Text, payload(10));
  std::vector<Opcode> written;
  EXPECT_FALSE(q.Consume(24, false, [&](Opcode op) {
    written.push_back(op);
    q.Drop();  // as the connection does when it ends
    return false;
  }));
  EXPECT_EQ(written.size(), 1u);
  EXPECT_TRUE(q.Empty());
}

// The head stops counting once a byte of it is out or a send is in flight. In the last case 12
// bytes write the first of three frames, and the flag, which Consume leaves set, then takes the
// new head out of the count: 3 - 1 - 1 = 1.
TEST(OutQueueTest, TheQueueLimitCountsTheFramesBehindTheOneBeingWritten) {
  struct Case {
    const char* name;
    int frames;
    bool inFlight;
    std::size_t taken;
    std::size_t waiting;
  };
  // Frames of 12 bytes each.
  const std::vector<Case> cases{
      {"Empty", 0, false, 0, 0},
      {"NoneBegun", 3, false, 0, 3},
      {"TheHeadsSendIsOnTheWay", 3, true, 0, 2},
      {"PartOfTheHeadIsOut", 3, false, 1, 2},
      {"TheHeadIsWritten", 3, false, 12, 2},
      {"TheHeadIsWrittenAndASendIsOnTheWay", 3, true, 12, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutQueue q;
    for (int i = 0; i < c.frames; ++i) q.Push(Opcode::Text, payload(10));
    q.SetInFlight(c.inFlight);
    take(q, c.taken);
    EXPECT_EQ(q.Waiting(), c.waiting);
  }
}

// A waiting pong gets the newer payload in its old place in the queue. Once its send is in flight
// or a byte is out it must go through unchanged, or the peer could receive a mix of two payloads.
TEST(OutQueueTest, APingIsAnsweredByTheWaitingPongUnlessItHasBegun) {
  struct Case {
    const char* name;
    std::function<void(OutQueue&)> setUp;
    bool replaced;
    std::string wire;  // what is left to write, after
  };
  auto frame = [](Opcode op, std::string_view p) { return ws::EncodeFrame(op, p); };
  const std::vector<Case> cases{
      {"NoPongWaits", [](OutQueue& q) { q.Push(Opcode::Text, text("t")); }, false,
       frame(Opcode::Text, "t")},
      {"APongWaitsBehindAFrame",
       [](OutQueue& q) {
         q.Push(Opcode::Text, text("t"));
         q.Push(Opcode::Pong, text("first"));
       },
       true, frame(Opcode::Text, "t") + frame(Opcode::Pong, "later")},
      {"ThePongIsTheHeadWithNothingOut", [](OutQueue& q) { q.Push(Opcode::Pong, text("first")); },
       true, frame(Opcode::Pong, "later")},
      {"ThePongsSendIsOnTheWay",
       [](OutQueue& q) {
         q.Push(Opcode::Pong, text("first"));
         q.SetInFlight(true);
       },
       false, frame(Opcode::Pong, "first")},
      {"PartOfThePongIsOut",
       [](OutQueue& q) {
         q.Push(Opcode::Pong, text("first"));
         take(q, 1);
       },
       false, frame(Opcode::Pong, "first").substr(1)},
      {"ThePongWentOut",
       [](OutQueue& q) {
         q.Push(Opcode::Text, text("t"));
         q.Push(Opcode::Pong, text("first"));
         q.Push(Opcode::Text, text("u"));
         // The text frame is 2 + 1 bytes and the pong 2 + 5, so both are out and only "u" remains.
         take(q, 3 + 7);
       },
       false, frame(Opcode::Text, "u")},
      {"ThePongWasDroppedWithTheFramesNotBegun",
       [](OutQueue& q) {
         q.Push(Opcode::Text, text("t"));
         take(q, 1);
         q.Push(Opcode::Pong, text("first"));
         // The begun text frame stays and the pong goes, so the queue must also forget that a pong
         // was waiting.
         q.DropUnbegun();
       },
       false, frame(Opcode::Text, "t").substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutQueue q;
    c.setUp(q);
    // Read beforehand because a replacement must not change the number of frames.
    auto waiting = q.Waiting();
    // Passed by reference: when nothing is replaced, the caller still has the payload and can use
    // it for a new pong.
    std::string later = "later";
    EXPECT_EQ(q.ReplacePong(later), c.replaced);
    EXPECT_EQ(later.empty(), c.replaced) << "the payload is taken only by a pong that waits";
    EXPECT_EQ(q.Waiting(), waiting);
    EXPECT_EQ(gathered(q), c.wire);
  }
}

TEST(OutQueueTest, ASendGathersSixteenFramesFromTheUnwrittenPartOn) {
  OutQueue q;
  std::string wire;
  for (int i = 0; i < 20; ++i) {
    auto p = "frame " + std::to_string(i);
    q.Push(Opcode::Text, text(p));
    // Only the first sixteen of the twenty frames belong in one send.
    if (i < GatheredSend::MaxFrames) wire += ws::EncodeFrame(Opcode::Text, p);
  }
  auto big = payload(300, 'b');
  // A body of 300 has a 4-byte header, so offset 5 lies one byte into the payload.
  for (std::size_t offset : {0, 1, 5}) {  // in the header, then in the payload
    SCOPED_TRACE(offset);
    OutQueue one;
    one.Push(Opcode::Text, big);
    take(one, offset);
    EXPECT_EQ(gathered(one), ws::EncodeFrame(Opcode::Text, *big).substr(offset));
  }
  EXPECT_EQ(gathered(q), wire);
  take(q, 3);
  // The head is only partly out and still takes one of the sixteen places, so no seventeenth frame
  // moves up.
  EXPECT_EQ(gathered(q), wire.substr(3));
}

// A begun frame cannot be dropped, because the peer would read the close frame as the rest of its
// payload. What counts here is bytes taken, not the in-flight flag that Waiting and ReplacePong
// also heed.
TEST(OutQueueTest, ForAPeerThatTakesNothingOnlyTheFrameOnTheWireStays) {
  struct Case {
    const char* name;
    std::size_t taken;
    bool inFlight;
    std::string wire;  // what is left to write, with the close frame behind
  };
  const std::string first = ws::EncodeFrame(Opcode::Text, "first");
  const std::string close = ws::EncodeFrame(Opcode::Close, ws::ClosePayload(1001, "write timeout"));
  const std::vector<Case> cases{
      {"PartOfTheHeadIsOut", 2, false, first.substr(2) + close},
      // Gathered but not a byte out: nothing of it reached the peer.
      {"TheHeadIsNotBegun", 0, true, close},
      {"AllWritten", first.size() + 6 + 6, false, close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutQueue q;
    q.Push(Opcode::Text, text("first"));
    q.Push(Opcode::Text, text("tail"));
    q.Push(Opcode::Text, text("more"));
    q.SetInFlight(c.inFlight);
    take(q, c.taken);
    // Must come before the close frame is pushed, which has not begun either and would be dropped
    // with the rest.
    q.DropUnbegun();
    q.Push(Opcode::Close, text(ws::ClosePayload(1001, "write timeout")));
    EXPECT_EQ(gathered(q), c.wire);
  }
}

// The use count shows who holds the payload: one for the local variable and one for each queued
// frame. Every frame here is 100 + 2 bytes on the wire.
TEST(OutQueueTest, FramesAndMemoryAreLetGoOfAsSoonAsTheyAreNotNeeded) {
  auto shared = payload(100);
  {
    SCOPED_TRACE("a frame written whole");
    OutQueue q;
    q.Push(Opcode::Text, shared);
    q.Push(Opcode::Text, shared);
    take(q, 102);
    EXPECT_EQ(shared.use_count(), 2) << "the written frame is still held";
    take(q, 102);
    EXPECT_EQ(shared.use_count(), 1);
  }
  {
    SCOPED_TRACE("a queue that grew, written whole");
    OutQueue q;
    for (int i = 0; i < 200; ++i) q.Push(Opcode::Text, shared);
    EXPECT_GE(q.Capacity(), 200u);
    // All but the last byte of 20400, so the final frame is still queued.
    take(q, 200 * 102 - 1);
    EXPECT_GE(q.Capacity(), 200u) << "given back before the last frame is written";
    take(q, 1);
    EXPECT_TRUE(q.Empty());
    // Draining gives back the grown storage but may keep a little, while Drop below must leave a
    // capacity of 0.
    EXPECT_LE(q.Capacity(), 16u);
    EXPECT_EQ(shared.use_count(), 1);
  }
  {
    SCOPED_TRACE("dropped on the end");
    OutQueue q;
    for (int i = 0; i < 5; ++i) q.Push(Opcode::Text, shared);
    q.Push(Opcode::Pong, text(""));
    // Stops inside the first frame, to show that Drop discards a begun head too, unlike
    // DropUnbegun.
    take(q, 50);
    q.Drop();
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(q.Waiting(), 0u);
    EXPECT_EQ(q.Offset(), 0u);
    EXPECT_EQ(q.Capacity(), 0u);
    EXPECT_EQ(shared.use_count(), 1);
    std::string later = "later";
    EXPECT_FALSE(q.ReplacePong(later));
  }
}

// Late is given the time as an argument, so the test moves the clock by adding to t0 and never
// sleeps.
TEST(OutQueueTest, TheWriteLimitRunsFromTheFirstWaitUntilAFrameIsWritten) {
  const auto t0 = OutQueue::clock::now();
  OutQueue q;
  EXPECT_FALSE(q.Late(t0 + 1h, 10s)) << "an empty queue";
  q.Push(Opcode::Text, payload(10));
  q.Push(Opcode::Text, payload(10));
  EXPECT_FALSE(q.Late(t0 + 1h, 10s)) << "never waited";
  q.Stalled(t0);
  // If this call restarted the clock, the limit would fall at t0 + 15s and the check at t0 + 10s
  // would fail.
  q.Stalled(t0 + 5s);  // the first wait counts
  EXPECT_FALSE(q.Late(t0 + 9s, 10s));
  // The limit is inclusive: exactly 10s after the first wait is already late.
  EXPECT_TRUE(q.Late(t0 + 10s, 10s));
  take(q, 5);  // part of a frame is no progress for the limit
  EXPECT_TRUE(q.Late(t0 + 10s, 10s));
  // 5 + 7 = 12 bytes complete the first frame, which clears the wait. The queue is not late again
  // until Stalled starts a new one.
  take(q, 7);
  EXPECT_FALSE(q.Late(t0 + 1h, 10s)) << "a frame written whole";
  // A new wait counts from its own start, so the limit is now t0 + 18s.
  q.Stalled(t0 + 8s);
  EXPECT_FALSE(q.Late(t0 + 17s, 10s));
  EXPECT_TRUE(q.Late(t0 + 18s, 10s));
  take(q, 12);
  EXPECT_FALSE(q.Late(t0 + 1h, 10s)) << "all written";
}

}  // namespace
}  // namespace kestrova::realtime
