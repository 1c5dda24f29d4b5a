#include "tasks/task_pool.hpp"

#include "logging/log.hpp"

#include <exception>

namespace kestrova::tasks {

TaskPool::TaskPool(std::string name, std::size_t threads, std::size_t maxQueued)
    : name_(std::move(name)), maxQueued_(maxQueued == 0 ? 1 : maxQueued) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& w : workers_) w.join();
}

bool TaskPool::TryPost(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= maxQueued_) {
      noteRefusal(queue_.size());
      return false;
    }
    queue_.push_back(std::move(fn));
  }
  ready_.notify_one();
  return true;
}

void TaskPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  ready_.notify_one();
}

void TaskPool::noteRefusal(std::size_t queued) {
  auto total = refused_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto now = std::chrono::steady_clock::now();
  if (now - lastReport_ < std::chrono::seconds(1)) return;
  lastReport_ = now;
  auto since = total - refusedReported_;
  refusedReported_ = total;
  // Without a KTError: a flood of refusals must not become a flood of
  // trace files. The line is written under the pool's lock, which only
  // orders it after the count; the log has locks of its own.
  logging::Errorf("tasks", KTError{}, "task queue is full, work refused: pool:[{}] queued:[{}] refused:[{}] total:[{}]",
                  name_, queued, since, total);
}

void TaskPool::run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      logging::Error("panic", KTError::New(e.what()), "recovered from a fault in a task");
    } catch (...) {
      logging::Error("panic", KTError::New("unknown exception"), "recovered from a fault in a task");
    }
  }
}

namespace {
std::atomic<std::size_t> configuredThreads{64};
std::atomic<std::size_t> configuredQueue{10000};
}  // namespace

void Configure(std::size_t threads, std::size_t maxQueued) {
  configuredThreads = threads;
  configuredQueue = maxQueued;
}

TaskPool& Default() {
  static auto* pool = new TaskPool("default", configuredThreads.load(), configuredQueue.load());
  return *pool;
}

TaskPool& Forwarding() {
  static auto* pool = new TaskPool("forwarding", 16, configuredQueue.load());
  return *pool;
}

TaskPool& Posting() {
  static auto* pool = new TaskPool("posting", 32, configuredQueue.load());
  return *pool;
}

TaskPool& Push() {
  static auto* pool = new TaskPool("push", 32, configuredQueue.load());
  return *pool;
}

TaskPool& AIRelay() {
  static auto* pool = new TaskPool("ai", 16, configuredQueue.load());
  return *pool;
}

}  // namespace kestrova::tasks
