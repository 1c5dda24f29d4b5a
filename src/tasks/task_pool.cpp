#include "tasks/task_pool.hpp"

#include "logging/log.hpp"

#include <malloc.h>

#include <exception>
#include <utility>

namespace kestrova::tasks {

namespace {

// Tasks posted to any pool and not yet done. A task that posts another
// counts it before its own end is counted, so the total never passes
// through zero while work hands on work, whichever pools it crosses.
std::atomic<std::size_t> outstanding{0};

// When the last task of a burst ends, the heap gives back what the burst's
// threads freed: glibc keeps freed blocks in each arena otherwise, and a
// server that once had every worker busy would idle far above its cold
// size. At most once a second, so that a steady trickle of single tasks
// (each ending in an idle moment) does not trim after every one.
std::atomic<std::int64_t> lastTrim{0};

void trimWhenIdle() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  auto last = lastTrim.load(std::memory_order_relaxed);
  if (now - last < 1000 || !lastTrim.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
}

// Runs a task; a fault in it is logged, never let out to the thread.
void runRecovering(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logging::Error("panic", KTError::New(e.what()), "recovered from a fault in a task");
  } catch (...) {
    logging::Error("panic", KTError::New("unknown exception"), "recovered from a fault in a task");
  }
}

}  // namespace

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
    outstanding.fetch_add(1, std::memory_order_relaxed);
  }
  ready_.notify_one();
  return true;
}

void TaskPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    outstanding.fetch_add(1, std::memory_order_relaxed);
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

std::size_t TaskPool::Queued() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t TaskPool::Running() {
  std::lock_guard lock(mutex_);
  return running_;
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
      // Counted under the same lock as the queue: a reader never sees the
      // task in neither place.
      ++running_;
    }
    runRecovering(fn);
    // The task's captures go before it counts as done.
    fn = nullptr;
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    if (outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) trimWhenIdle();
  }
}

namespace {
std::atomic<std::size_t> configuredThreads{64};
std::atomic<std::size_t> configuredQueue{10000};

// The named pools, set once each when made.
enum PoolIndex { DefaultPool, ForwardingPool, PostingPool, PushPool, AIPool, PoolCount };
std::atomic<TaskPool*> created[PoolCount] = {};

TaskPool* made(PoolIndex i, TaskPool* pool) {
  created[i].store(pool, std::memory_order_release);
  return pool;
}
}  // namespace

std::vector<TaskPool*> CreatedPools() {
  std::vector<TaskPool*> out;
  for (auto& p : created) {
    if (auto* pool = p.load(std::memory_order_acquire)) out.push_back(pool);
  }
  return out;
}

bool AllIdle() { return outstanding.load(std::memory_order_acquire) == 0; }

namespace {
// The hold of the RunHeld running on this thread, if any.
thread_local Hold* currentHold = nullptr;

struct Releaser {
  std::function<void()> release;
  ~Releaser() {
    if (release) release();
  }
};
}  // namespace

void RunHeld(std::function<void()> release, const std::function<void()>& fn) {
  auto releaser = std::make_shared<Releaser>();
  releaser->release = std::move(release);
  Hold hold = std::move(releaser);
  Hold* outer = std::exchange(currentHold, &hold);
  struct Restore {
    Hold* outer;
    ~Restore() { currentHold = outer; }
  } restore{outer};
  fn();
}

Hold TakeHold() { return currentHold ? *currentHold : Hold{}; }

void Configure(std::size_t threads, std::size_t maxQueued) {
  configuredThreads = threads;
  configuredQueue = maxQueued;
}

TaskPool& Default() {
  static auto* pool = made(DefaultPool, new TaskPool("default", configuredThreads.load(), configuredQueue.load()));
  return *pool;
}

TaskPool& Forwarding() {
  static auto* pool = made(ForwardingPool, new TaskPool("forwarding", 16, configuredQueue.load()));
  return *pool;
}

TaskPool& Posting() {
  static auto* pool = made(PostingPool, new TaskPool("posting", 32, configuredQueue.load()));
  return *pool;
}

TaskPool& Push() {
  static auto* pool = made(PushPool, new TaskPool("push", 32, configuredQueue.load()));
  return *pool;
}

TaskPool& AIRelay() {
  static auto* pool = made(AIPool, new TaskPool("ai", 16, configuredQueue.load()));
  return *pool;
}

void Start(std::function<void()> fn) {
  if (!RunStartedHere::Active()) {
    Default().Post(std::move(fn));
    return;
  }
  runRecovering(fn);
}

}  // namespace kestrova::tasks
