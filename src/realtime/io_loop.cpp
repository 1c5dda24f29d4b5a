#include "realtime/io_loop.hpp"

#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "fanout/send_batch.hpp"
#include "registry/socket.hpp"

#include <boost/asio/post.hpp>

#include <thread>

namespace kestrova::realtime {

namespace {

constexpr auto TickPeriod = std::chrono::seconds(1);

}  // namespace

Loop::Loop() : ioc_(1), work_(asio::make_work_guard(ioc_)), ticker_(ioc_) {}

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
  for (auto& [loop, batch] : held) loop->hand(std::move(batch));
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
  for (auto& item : draining_.items) item.member->Deliver(draining_.frames[item.frame]);
  draining_.Clear();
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
  auto now = std::chrono::steady_clock::now();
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

Loops::Loops(int count) {
  for (int i = 0; i < std::max(1, count); ++i) loops_.push_back(std::make_unique<Loop>());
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
