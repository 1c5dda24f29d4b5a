#include "tasks/task_pool.hpp"

#include <malloc.h>

#include <exception>
#include <utility>

#include "logging/log.hpp"

namespace kestrova::tasks {

namespace {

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
  if (now - last < 1000 || !lastTrim.compare_exchange_strong(last, now, std::memory_order_relaxed))
    return;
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

TaskPool::TaskPool(std::string name, std::size_t threads, std::size_t maxQueued,
                   std::atomic<std::size_t>* outstanding)
    : name_(std::move(name)),
      maxQueued_(maxQueued == 0 ? 1 : maxQueued),
      outstanding_(outstanding ? *outstanding : ownOutstanding_) {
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
    outstanding_.fetch_add(1, std::memory_order_relaxed);
  }
  ready_.notify_one();
  return true;
}

void TaskPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    outstanding_.fetch_add(1, std::memory_order_relaxed);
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
  logging::Errorf("tasks", KTError{},
                  "task queue is full, work refused: pool:[{}] queued:[{}] refused:[{}] total:[{}]",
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
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) trimWhenIdle();
  }
}

Pools::Pools(Sizes sizes) : sizes_(sizes) {}

Pools::~Pools() {
  // A task may hand work on to any pool: the pools go once none has any,
  // so that no task posts to a pool already gone.
  while (!AllIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& made : made_) delete made.exchange(nullptr);
}

TaskPool& Pools::make(Index i) {
  std::lock_guard lock(makeMutex_);
  if (auto* pool = made_[i].load(std::memory_order_acquire)) return *pool;
  static constexpr const char* names[PoolCount] = {"default", "forwarding", "posting", "push",
                                                   "ai"};
  const std::size_t threads[PoolCount] = {sizes_.defaultThreads, sizes_.forwardingThreads,
                                          sizes_.postingThreads, sizes_.pushThreads,
                                          sizes_.aiThreads};
  auto* pool = new TaskPool(names[i], threads[i], sizes_.maxQueued, &outstanding_);
  made_[i].store(pool, std::memory_order_release);
  return *pool;
}

std::vector<TaskPool*> Pools::Created() const {
  std::vector<TaskPool*> out;
  for (const auto& p : made_) {
    if (auto* pool = p.load(std::memory_order_acquire)) out.push_back(pool);
  }
  return out;
}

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

void Pools::Start(std::function<void()> fn) {
  if (!RunStartedHere::Active()) {
    Default().Post(std::move(fn));
    return;
  }
  runRecovering(fn);
}

}  // namespace kestrova::tasks
