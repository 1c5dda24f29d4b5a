// The I/O threads: one io_context per thread, each connection pinned to one
// of them for its whole life. A connection's handlers therefore never run
// concurrently and need no strand, and a frame sent to many connections
// from another thread reaches each loop in one wake-up, not one per socket.
//
// Where the kernel has io_uring, a loop also gathers the socket writes of
// the frames it hands out in one turn and makes them in one system call
// per few hundred sockets instead of one each: on a virtual machine,
// entering and leaving the kernel is most of what a small write costs.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "realtime/net.hpp"
#include "realtime/write_path.hpp"
#include "realtime/ws_protocol.hpp"

namespace kestrova::realtime {

using Frame = std::shared_ptr<const std::string>;

// One socket write that a member hands to a batch: header and payload of
// up to MaxFrames frames, in one sendmsg. The loop owns it; the member
// fills it just before the batch goes to the kernel.
struct GatheredSend {
  static constexpr int MaxFrames = 16;
  int fd = -1;
  int count = 0;   // iovecs in use
  int frames = 0;  // headers in use
  iovec iov[2 * MaxFrames];
  std::uint8_t headers[MaxFrames][ws::MaxHeaderSize];
  msghdr msg;
  // A TLS connection's ciphertext for this send; kept with the slot so
  // that its memory serves the next turns.
  std::string cipher;
  // Adds header and payload of a frame, from offset on (header included).
  // False when the send is full.
  bool Add(ws::Opcode op, const std::string& payload, std::size_t offset);
  // Points msg at the vectors added.
  void Seal();
};

// Makes a gathered send now, without waiting: the bytes the kernel took,
// or -errno.
int SendNow(GatheredSend& send);

// What a loop needs of a WebSocket connection. All run on the loop's thread.
class LoopMember {
 public:
  virtual ~LoopMember() = default;
  // A frame sent from any thread, in the order it was sent. The frame is
  // shared by many members; copy it only to keep it.
  virtual void Deliver(const Frame& frame) = 0;
  // About once a second: keep-alive pings and the time limits.
  virtual void Tick(std::chrono::steady_clock::time_point now) = 0;
  // A member that called Loop::QueueSend: fills in what to write now, or
  // returns false when it has nothing to write any more (closed meanwhile).
  virtual bool Gather(GatheredSend&) { return false; }
  // What became of the send it gathered: the bytes the kernel took, or
  // -errno. Never EINTR; EAGAIN when the socket had no room at all.
  virtual void Sent(GatheredSend&, int) {}

 private:
  friend class Loop;
  std::size_t slot_ = static_cast<std::size_t>(-1);  // index in the loop's member list
};

class Loop {
 public:
  explicit Loop(WritePath path = WritePath::Direct);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& Context() { return ioc_; }

  // From any thread: the loop hands frame to member on its own thread.
  // Sends from one thread keep their order. Inside a fanout::SendBatch,
  // the frames wait on this thread until the batch ends.
  void Post(std::shared_ptr<LoopMember> member, const Frame& frame);

  // On the loop's thread, from Deliver: whether writes are being gathered
  // now. If so, a member with nothing in flight queues its frame and calls
  // QueueSend instead of writing; its Gather and Sent follow before the
  // turn ends.
  bool Gathering() const { return gathering_; }
  void QueueSend(std::shared_ptr<LoopMember> member);
  // The path this loop's writes take; known once Run has started.
  WritePath Path() const { return path_.load(std::memory_order_relaxed); }

  // On the loop's thread: members are ticked until they leave.
  void Join(LoopMember* member);
  void Leave(LoopMember* member);

  // Tests only, from any thread: every loop's ticker sees the clock this
  // far ahead from its next tick on, so that a test crosses the hub's
  // limits of a minute at once. 0 turns it off.
  static void SetTickClockOffsetForTest(std::chrono::steady_clock::duration offset);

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
  // Makes the gathered sends: one submit per SubmitBatch of them.
  void submitSends() noexcept;

  struct Ring;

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
  Batch draining_;               // loop thread only; kept to reuse its memory
  std::atomic<WritePath> path_;  // written on the loop's thread, read by the server's owner
  std::unique_ptr<Ring> ring_;   // made on the loop's thread, which alone submits
  bool gathering_ = false;       // loop thread only
  std::vector<std::shared_ptr<LoopMember>> sends_;  // members with a queued send
};

// The I/O threads of a server.
class Loops {
 public:
  // path: what the loops try; a loop whose kernel refuses io_uring writes
  // directly.
  Loops(int count, WritePath path);
  std::size_t Size() const { return loops_.size(); }
  Loop& operator[](std::size_t i) { return *loops_[i]; }
  // The loop for the next connection, in turn.
  Loop& Next();
  // Runs every loop, one on the calling thread and each other on a thread
  // of its own, until StopAll; returns when all have stopped.
  void RunAll();
  void StopAll();

  // Whether io_uring can be used here: empty, or why not.
  static std::string RingUnavailable();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace kestrova::realtime
