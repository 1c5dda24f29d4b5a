// The task pool: a fixed set of worker threads for everything that may
// block (handlers that query the database, background work of event routes,
// forwarding, push). The I/O threads never block; they start tasks here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::tasks {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  ~TaskPool();  // finishes the queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn. An exception escaping fn is logged under the name "panic"
  // and the worker goes on.
  void Post(std::function<void()> fn);

  std::size_t Threads() const { return workers_.size(); }

 private:
  void run();

  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The process-wide pool (64 workers unless Configure was called first).
TaskPool& Default();
// Sets the size of the process-wide pool; only before its first use.
void Configure(std::size_t threads);

// "Start a task": posts fn to the process-wide pool.
inline void Start(std::function<void()> fn) { Default().Post(std::move(fn)); }

}  // namespace kestrova::tasks
