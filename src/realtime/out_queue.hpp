// The frames a WebSocket connection has still to write, in order, and how
// far the first of them has got. Knows nothing of sockets: the connection
// hands the frames' bytes on (to the kernel, or to TLS, which encrypts
// them) and reports back how many went, so that every rule of the queue
// can be checked without a socket. Lives on the connection's loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "realtime/io_loop.hpp"
#include "realtime/ws_protocol.hpp"

namespace kestrova::realtime {

class OutQueue {
 public:
  using clock = std::chrono::steady_clock;

  struct Out {
    Frame payload;
    ws::Opcode op;
  };

  // Header and payload of a frame, in bytes.
  static std::size_t Size(ws::Opcode op, const std::string& payload);

  // Whether every frame queued has been written. (The queue may still hold
  // a frame's memory: a pending send may read it.)
  bool Empty() const { return head_ == frames_.size(); }
  // Frames waiting behind the one being written: what the queue limit
  // counts. The head frame is being written once a byte of it has been
  // handed on or a send of it is on the way.
  std::size_t Waiting() const {
    std::size_t queued = frames_.size() - head_;
    return queued - (queued > 0 && (inFlight_ || offset_ > 0) ? 1 : 0);
  }
  // The frame being written, and the bytes of it (header included) handed
  // on so far. Only when not Empty.
  const Out& Head() const { return frames_[head_]; }
  std::size_t Offset() const { return offset_; }

  void Push(ws::Opcode op, const Frame& payload) {
    // Only pings are answered with pongs, and a ping finds the waiting pong
    // first (ReplacePong): a pong queued is the one that waits.
    if (op == ws::Opcode::Pong) pongAt_ = frames_.size();
    frames_.push_back(Out{payload, op});
  }
  // Answers a ping with the pong that waits, if one waits of which nothing
  // has been handed on: it takes payload and true is returned. So a client
  // that pings and never reads costs one frame, not one per ping.
  bool ReplacePong(std::string& payload);

  // Counts n more bytes of the head frame as handed on, at most its rest.
  void Advance(std::size_t n) { offset_ += n; }
  // Counts n more bytes as handed on, frame by frame. A frame whose bytes
  // are all handed on is written, unless held: some of its bytes are still
  // kept on the way to the kernel (TLS ciphertext the kernel has not
  // taken). written(op) hears of each frame written and returns false
  // when the connection ended meanwhile; that stops the count, and false
  // is returned.
  template <class Written>
  bool Consume(std::size_t n, bool held, Written&& written) {
    while (!Empty()) {
      std::size_t rest = Size(Head().op, *Head().payload) - offset_;
      if (n < rest) {
        offset_ += n;
        return true;
      }
      if (held) {
        offset_ += rest;
        return true;
      }
      n -= rest;
      if (!written(pop())) return false;
    }
    return true;
  }

  // Header and payload of the frames, from the unwritten part of the head
  // frame on, as many as one send holds.
  void Gather(GatheredSend& send) const;

  // For a peer that takes nothing: drops every frame nothing of which has
  // been handed on. A frame may not be cut: one part way out stays.
  void DropUnbegun();
  // Lets go of every frame and of the memory: the connection has ended.
  void Drop();
  // Frames the queue has room for without asking for memory.
  std::size_t Capacity() const { return frames_.capacity(); }

  // A send of the connection's bytes is on the way: gathered into the
  // loop's turn, or waiting for the socket to have room. No other may
  // start meanwhile, and the frames it reads must stay.
  bool InFlight() const { return inFlight_; }
  void SetInFlight(bool inFlight) { inFlight_ = inFlight; }

  // The write limit. The head frame had to wait for room at now; the first
  // wait counts, until a frame is written whole.
  void Stalled(clock::time_point now) {
    if (stalledSince_ == clock::time_point{}) stalledSince_ = now;
  }
  // Whether a frame is unwritten and has waited limit or more.
  bool Late(clock::time_point now, clock::duration limit) const {
    return !Empty() && stalledSince_ != clock::time_point{} && now - stalledSince_ >= limit;
  }

 private:
  static constexpr std::size_t NoPong = static_cast<std::size_t>(-1);

  // Takes the written head frame off; gives the memory back once the queue
  // is written whole.
  ws::Opcode pop();

  std::vector<Out> frames_;  // frames_[head_] is the frame being written
  std::size_t head_ = 0;
  std::size_t offset_ = 0;
  std::size_t pongAt_ = NoPong;  // index of the waiting pong
  bool inFlight_ = false;
  clock::time_point stalledSince_{};
};

}  // namespace kestrova::realtime
