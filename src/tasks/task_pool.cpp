#include "tasks/task_pool.hpp"

#include "logging/log.hpp"

#include <atomic>
#include <exception>

namespace kestrova::tasks {

TaskPool::TaskPool(std::size_t threads) {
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

void TaskPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  ready_.notify_one();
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
}

void Configure(std::size_t threads) { configuredThreads = threads; }

TaskPool& Default() {
  static TaskPool pool(configuredThreads.load());
  return pool;
}

}  // namespace kestrova::tasks
