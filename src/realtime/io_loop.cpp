#include "realtime/io_loop.hpp"

#include <boost/asio/post.hpp>

#include <thread>

namespace kestrova::realtime {

namespace {

constexpr auto TickPeriod = std::chrono::seconds(1);

}  // namespace

Loop::Loop() : ioc_(1), work_(asio::make_work_guard(ioc_)), ticker_(ioc_) {}

void Loop::Post(std::shared_ptr<LoopMember> member, Frame frame) {
  bool wake = false;
  {
    std::lock_guard lock(inboxMutex_);
    inbox_.push_back(Item{std::move(member), std::move(frame)});
    if (!drainPosted_) wake = drainPosted_ = true;
  }
  // One wake-up carries every frame posted until the loop gets to it.
  if (wake) asio::post(ioc_, [this] { drain(); });
}

void Loop::drain() {
  {
    std::lock_guard lock(inboxMutex_);
    draining_.swap(inbox_);
    drainPosted_ = false;
  }
  for (auto& item : draining_) item.member->Deliver(std::move(item.frame));
  draining_.clear();
  // A burst to 10,000 sockets leaves a large vector behind; keep a modest
  // one for the next burst and give the rest back.
  if (draining_.capacity() > 65536) std::vector<Item>().swap(draining_);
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
  ioc_.run();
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
