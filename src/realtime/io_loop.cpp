#include "realtime/io_loop.hpp"

#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "fanout/send_batch.hpp"
#include "registry/socket.hpp"

#include <boost/asio/post.hpp>

#include <liburing.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrova::realtime {

namespace {

constexpr auto TickPeriod = std::chrono::seconds(1);

std::atomic<std::chrono::steady_clock::rep> tickClockOffset{0};

// Sends per io_uring submit. Larger batches save little more once the
// kernel entry is shared by a few hundred sends, and the loop's first
// sockets should not wait for its last ones.
constexpr std::size_t SubmitBatch = 256;

// A fan-out walk hands its frames to a loop in chunks of this many, so
// that the loops write while the walk goes on.
constexpr std::size_t HandOverChunk = 256;

// A ring owned by one thread: the kernel may then skip the locking and
// wake-ups that rings shared between threads need. SUBMIT_ALL: an entry
// the kernel refuses fails alone, in its result, instead of stopping the
// batch there. Older kernels refuse the flags they do not know, and get a
// ring with fewer of them.
int initRing(io_uring& ring, unsigned entries) {
  unsigned wanted[] = {
#if defined(IORING_SETUP_SUBMIT_ALL) && defined(IORING_SETUP_SINGLE_ISSUER) && defined(IORING_SETUP_DEFER_TASKRUN)
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
#endif
#if defined(IORING_SETUP_SUBMIT_ALL)
      IORING_SETUP_SUBMIT_ALL,
#endif
      0,
  };
  int rc = -EINVAL;
  for (unsigned flags : wanted) {
    rc = io_uring_queue_init(entries, &ring, flags);
    if (rc != -EINVAL) return rc;
  }
  return rc;
}

}  // namespace

bool GatheredSend::Add(ws::Opcode op, const std::string& payload, std::size_t offset) {
  if (frames == MaxFrames) return false;
  auto& header = headers[frames++];
  std::size_t headerSize = ws::EncodeHeader(op, payload.size(), header);
  if (offset < headerSize) {
    iov[count++] = {header + offset, headerSize - offset};
    if (!payload.empty()) iov[count++] = {const_cast<char*>(payload.data()), payload.size()};
  } else {
    std::size_t at = offset - headerSize;
    iov[count++] = {const_cast<char*>(payload.data()) + at, payload.size() - at};
  }
  return true;
}

struct Loop::Ring {
  io_uring ring{};
  bool ready = false;
  std::vector<GatheredSend> slots{SubmitBatch};
  // Per slot of the batch in flight: its member's index in sends_, and
  // whether its result has been handed over.
  std::vector<std::size_t> members = std::vector<std::size_t>(SubmitBatch);
  std::vector<bool> done = std::vector<bool>(SubmitBatch);
  ~Ring() {
    if (ready) io_uring_queue_exit(&ring);
  }
};

Loop::Loop(WritePath path) : ioc_(1), work_(asio::make_work_guard(ioc_)), ticker_(ioc_), path_(path) {}

Loop::~Loop() = default;

void Loop::Batch::Add(std::shared_ptr<LoopMember> member, const Frame& frame) {
  if (frames.empty() || frames.back() != frame) frames.push_back(frame);
  items.push_back(Item{std::move(member), static_cast<std::uint32_t>(frames.size() - 1)});
}

void Loop::Batch::Append(Batch&& other) {
  if (items.empty()) {
    std::swap(*this, other);
    return;
  }
  auto offset = static_cast<std::uint32_t>(frames.size());
  for (auto& f : other.frames) frames.push_back(std::move(f));
  for (auto& item : other.items) items.push_back(Item{std::move(item.member), item.frame + offset});
  other.Clear();
}

void Loop::Batch::Clear() {
  items.clear();
  frames.clear();
  // A burst to 10,000 sockets leaves a large vector behind; give it back.
  if (items.capacity() > 65536) std::vector<Item>().swap(items);
}

thread_local std::vector<std::pair<Loop*, Loop::Batch>> Loop::held_;

void Loop::Post(std::shared_ptr<LoopMember> member, const Frame& frame) {
  if (fanout::SendBatch::Open()) {
    if (held_.empty()) fanout::SendBatch::AtEnd(&Loop::flushHeld);
    Batch* batch = nullptr;
    for (auto& [loop, held] : held_) {
      if (loop == this) batch = &held;
    }
    if (!batch) batch = &held_.emplace_back(this, Batch{}).second;
    batch->Add(std::move(member), frame);
    // The first sockets need not wait for the walk to reach the last.
    if (batch->items.size() >= HandOverChunk) hand(std::exchange(*batch, Batch{}));
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(inboxMutex_);
    inbox_.Add(std::move(member), frame);
    if (!drainPosted_) wake = drainPosted_ = true;
  }
  if (wake) asio::post(ioc_, [this] { drain(); });
}

void Loop::flushHeld() {
  auto held = std::move(held_);
  held_.clear();
  for (auto& [loop, batch] : held) {
    if (!batch.items.empty()) loop->hand(std::move(batch));
  }
}

void Loop::hand(Batch&& batch) {
  bool wake = false;
  {
    std::lock_guard lock(inboxMutex_);
    inbox_.Append(std::move(batch));
    if (!drainPosted_) wake = drainPosted_ = true;
  }
  // One wake-up carries every frame handed over until the loop gets to it.
  if (wake) asio::post(ioc_, [this] { drain(); });
}

void Loop::drain() {
  {
    std::lock_guard lock(inboxMutex_);
    std::swap(draining_, inbox_);
    drainPosted_ = false;
  }
  // Even when a Deliver throws, the sends queued so far are made: their
  // members wait for them.
  struct Submit {
    Loop& loop;
    ~Submit() {
      loop.gathering_ = false;
      if (!loop.sends_.empty()) loop.submitSends();
    }
  } submit{*this};
  gathering_ = ring_ != nullptr;
  for (auto& item : draining_.items) {
    item.member->Deliver(draining_.frames[item.frame]);
    if (sends_.size() >= SubmitBatch) {
      gathering_ = false;
      submitSends();
      gathering_ = ring_ != nullptr;
    }
  }
  draining_.Clear();
}

void Loop::QueueSend(std::shared_ptr<LoopMember> member) { sends_.push_back(std::move(member)); }

void GatheredSend::Seal() {
  msg = msghdr{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
}

int SendNow(GatheredSend& send) {
  ssize_t n;
  do {
    n = ::sendmsg(send.fd, &send.msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : static_cast<int>(n);
}

namespace {

// A member's fault while it prepares or learns of its send ends that
// member's part only: the batch's other results must still reach their
// members, and the ring must be left with no result unread.
template <class F>
bool guarded(F&& step) noexcept {
  try {
    return step();
  } catch (const std::exception& e) {
    logging::Error("panic", KTError::New(e.what()), "recovered from a fault in a socket write");
  } catch (...) {
    logging::Error("panic", KTError::New("unknown exception"), "recovered from a fault in a socket write");
  }
  return false;
}

}  // namespace

void Loop::submitSends() noexcept {
  // Members react to Sent on this thread with direct writes only, as
  // gathering is off; nothing joins sends_ meanwhile.
  for (std::size_t at = 0; at < sends_.size(); at += SubmitBatch) {
    std::size_t end = std::min(sends_.size(), at + SubmitBatch);
    unsigned prepared = 0;
    for (std::size_t i = at; i < end; ++i) {
      GatheredSend direct;
      GatheredSend& send = ring_ ? ring_->slots[prepared] : direct;
      send.fd = -1;
      send.count = 0;
      send.frames = 0;
      if (!guarded([&] { return sends_[i]->Gather(send); })) continue;
      io_uring_sqe* sqe = ring_ ? io_uring_get_sqe(&ring_->ring) : nullptr;
      if (!sqe) {
        // No ring (it failed earlier in this turn), or no room in it,
        // which a batch no larger than the ring never meets.
        guarded([&] { return sends_[i]->Sent(send, SendNow(send)), true; });
        continue;
      }
      // MSG_DONTWAIT: a socket without room fails at once with EAGAIN, as a
      // direct write would, instead of the ring waiting for it.
      io_uring_prep_sendmsg(sqe, send.fd, &send.msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      sqe->user_data = prepared;
      ring_->members[prepared] = i;
      ring_->done[prepared] = false;
      ++prepared;
    }
    if (prepared == 0) continue;
    int rc;
    do {
      rc = io_uring_submit_and_wait(&ring_->ring, prepared);
    } while (rc == -EINTR);
    // Entries are taken in order: the first `submitted` are the kernel's.
    unsigned submitted = rc < 0 ? 0 : std::min(static_cast<unsigned>(rc), prepared);
    for (unsigned reaped = 0; reaped < submitted; ++reaped) {
      io_uring_cqe* cqe = nullptr;
      int w;
      do {
        w = io_uring_wait_cqe(&ring_->ring, &cqe);
      } while (w == -EINTR);
      if (w < 0) break;
      auto slot = static_cast<std::size_t>(cqe->user_data);
      int result = cqe->res == -EINTR ? -EAGAIN : cqe->res;
      io_uring_cqe_seen(&ring_->ring, cqe);
      if (slot >= prepared || ring_->done[slot]) continue;
      ring_->done[slot] = true;
      std::size_t i = ring_->members[slot];
      guarded([&] { return sends_[i]->Sent(ring_->slots[slot], result), true; });
    }
    bool whole = true;
    for (unsigned slot = 0; slot < prepared; ++slot) whole = whole && ring_->done[slot];
    if (whole) continue;
    // The ring refused the batch or part of it. It goes, and with it what
    // it still holds; this loop writes directly from now on. A send the
    // kernel never took is made now; one it took without telling how it
    // went cannot be repeated, as its bytes may be out: that connection
    // ends.
    logging::Error("", KTError::Newf("io_uring submit failed: {}", rc < 0 ? std::strerror(-rc) : "partial submit"),
                   "socket writes fall back to one system call each");
    auto ring = std::move(ring_);
    path_ = WritePath::Direct;
    for (unsigned slot = 0; slot < prepared; ++slot) {
      if (ring->done[slot]) continue;
      std::size_t i = ring->members[slot];
      int result = slot < submitted ? -EIO : SendNow(ring->slots[slot]);
      guarded([&] { return sends_[i]->Sent(ring->slots[slot], result), true; });
    }
  }
  sends_.clear();
  if (sends_.capacity() > 4 * SubmitBatch) sends_.shrink_to_fit();
}

void Loop::SetTickClockOffsetForTest(std::chrono::steady_clock::duration offset) {
  tickClockOffset.store(offset.count(), std::memory_order_relaxed);
}

void Loop::Join(LoopMember* member) {
  member->slot_ = members_.size();
  members_.push_back(member);
}

void Loop::Leave(LoopMember* member) {
  auto slot = member->slot_;
  if (slot >= members_.size() || members_[slot] != member) return;
  members_[slot] = members_.back();
  members_[slot]->slot_ = slot;
  members_.pop_back();
  member->slot_ = static_cast<std::size_t>(-1);
}

void Loop::tick() {
  auto now = std::chrono::steady_clock::now() +
             std::chrono::steady_clock::duration(tickClockOffset.load(std::memory_order_relaxed));
  // Backwards: a member that leaves is replaced by the last one, which
  // has been ticked already.
  for (std::size_t i = members_.size(); i-- > 0;) {
    if (i < members_.size()) members_[i]->Tick(now);
  }
  if (members_.capacity() > 64 && members_.size() < members_.capacity() / 4) members_.shrink_to_fit();
  ticker_.expires_after(TickPeriod);
  ticker_.async_wait([this](error_code ec) {
    if (!ec) tick();
  });
}

void Loop::Run() {
  if (Path() == WritePath::Batched && !ring_) {
    // Made here: the ring belongs to the thread that submits.
    auto ring = std::make_unique<Ring>();
    if (int rc = initRing(ring->ring, SubmitBatch); rc < 0) {
      logging::Error("", KTError::Newf("io_uring set-up failed: {}", std::strerror(-rc)),
                     "socket writes fall back to one system call each");
      path_ = WritePath::Direct;
    } else {
      ring->ready = true;
      ring_ = std::move(ring);
    }
  }
  ticker_.expires_after(TickPeriod);
  ticker_.async_wait([this](error_code ec) {
    if (!ec) tick();
  });
  // The lines of every event of a turn reach their files in one write,
  // instead of a write per request or frame.
  logging::LoopFlushScope logPerTurn(
      [this](std::function<void()> flush) { asio::post(ioc_, std::move(flush)); });
  // A fault inside one connection's handler unwinds only that handler and
  // the operation holding the connection; the loop and every other
  // connection on it go on.
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      logging::Error("panic", KTError::New(e.what()), "recovered from a fault in an I/O loop");
    } catch (...) {
      logging::Error("panic", KTError::New("unknown exception"), "recovered from a fault in an I/O loop");
    }
  }
}

void Loop::Stop() { ioc_.stop(); }

Loops::Loops(int count, WritePath path) {
  if (path == WritePath::Batched && !RingUnavailable().empty()) path = WritePath::Direct;
  for (int i = 0; i < std::max(1, count); ++i) loops_.push_back(std::make_unique<Loop>(path));
}

std::string Loops::RingUnavailable() {
  io_uring ring{};
  if (int rc = io_uring_queue_init(2, &ring, 0); rc < 0) return std::strerror(-rc);
  std::string why;
  if (io_uring_probe* probe = io_uring_get_probe_ring(&ring)) {
    if (!io_uring_opcode_supported(probe, IORING_OP_SENDMSG)) why = "the kernel's io_uring has no sendmsg";
    io_uring_free_probe(probe);
  } else {
    why = "the kernel's io_uring cannot be probed";
  }
  io_uring_queue_exit(&ring);
  return why;
}

Loop& Loops::Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

void Loops::RunAll() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([loop = loops_[i].get()] { loop->Run(); });
  loops_[0]->Run();
  StopAll();
  for (auto& t : threads) t.join();
}

void Loops::StopAll() {
  for (auto& loop : loops_) loop->Stop();
}

}  // namespace kestrova::realtime
