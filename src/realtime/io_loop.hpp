// The I/O threads: one io_context per thread, each connection pinned to one
// of them for its whole life. A connection's handlers therefore never run
// concurrently and need no strand, and a frame sent to many connections
// from another thread reaches each loop in one wake-up, not one per socket.
#pragma once

#include "realtime/net.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::realtime {

using Frame = std::shared_ptr<const std::string>;

// What a loop needs of a WebSocket connection. Both run on the loop's thread.
class LoopMember {
 public:
  virtual ~LoopMember() = default;
  // A frame sent from any thread, in the order it was sent. The frame is
  // shared by many members; copy it only to keep it.
  virtual void Deliver(const Frame& frame) = 0;
  // About once a second: keep-alive pings and the time limits.
  virtual void Tick(std::chrono::steady_clock::time_point now) = 0;

 private:
  friend class Loop;
  std::size_t slot_ = static_cast<std::size_t>(-1);  // index in the loop's member list
};

class Loop {
 public:
  Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& Context() { return ioc_; }

  // From any thread: the loop hands frame to member on its own thread.
  // Sends from one thread keep their order. Inside a registry::SendBatch,
  // the frames wait on this thread until the batch ends.
  void Post(std::shared_ptr<LoopMember> member, const Frame& frame);

  // On the loop's thread: members are ticked until they leave.
  void Join(LoopMember* member);
  void Leave(LoopMember* member);

  // Runs the loop on the calling thread until Stop.
  void Run();
  void Stop();

 private:
  // Frames for members. A fan-out sends one frame to many members: each
  // distinct frame is held once, not once per member.
  struct Batch {
    struct Item {
      std::shared_ptr<LoopMember> member;
      std::uint32_t frame;  // index in frames
    };
    std::vector<Item> items;
    std::vector<Frame> frames;
    void Add(std::shared_ptr<LoopMember> member, const Frame& frame);
    void Append(Batch&& other);
    void Clear();
  };
  // Hands a batch over to the loop.
  void hand(Batch&& batch);
  // Hands over what an open SendBatch held on this thread.
  static void flushHeld();
  static thread_local std::vector<std::pair<Loop*, Batch>> held_;
  void drain();
  void tick();

  // First, so that it is destroyed last: members still in the list leave
  // it from their destructors, which run as the context below and the
  // batches release them.
  std::vector<LoopMember*> members_;  // loop thread only
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer ticker_;
  std::mutex inboxMutex_;  // guards inbox_ and drainPosted_
  Batch inbox_;
  bool drainPosted_ = false;
  Batch draining_;  // loop thread only; kept to reuse its memory
};

// The I/O threads of a server.
class Loops {
 public:
  explicit Loops(int count);
  std::size_t Size() const { return loops_.size(); }
  Loop& operator[](std::size_t i) { return *loops_[i]; }
  // The loop for the next connection, in turn.
  Loop& Next();
  // Runs every loop, one on the calling thread and each other on a thread
  // of its own, until StopAll; returns when all have stopped.
  void RunAll();
  void StopAll();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace kestrova::realtime
