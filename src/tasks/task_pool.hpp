// The task pool: a fixed set of worker threads for everything that may
// block (handlers that query the database, background work of event routes,
// forwarding, push). The I/O threads never block; they start tasks here.
//
// The queue in front of the workers is bounded: past the bound, work that
// a client asked for is refused (the caller answers 503 or an error reply)
// instead of piling up in memory while the workers are stuck.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::tasks {

class TaskPool {
 public:
  // maxQueued: how many tasks may wait for a worker before TryPost refuses.
  // outstanding: the count of tasks posted and not yet done that this pool
  // shares with the other pools of its Pools; its own when null.
  TaskPool(std::string name, std::size_t threads, std::size_t maxQueued,
           std::atomic<std::size_t>* outstanding = nullptr);
  ~TaskPool();  // finishes the queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn unless the queue is at its bound; false then, and fn is
  // dropped. A refusal is counted and logged (at most once a second). An
  // exception escaping fn is logged under the name "panic" and the worker
  // goes on.
  [[nodiscard]] bool TryPost(std::function<void()> fn);
  // Queues fn whatever the bound: for work that must not be lost and whose
  // amount something else bounds already (one per connection or session).
  void Post(std::function<void()> fn);

  std::size_t Threads() const { return workers_.size(); }
  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  const std::string& Name() const { return name_; }
  // Tasks waiting for a worker, and tasks a worker is running now; both
  // for the metrics and the drain at a stop, which read them now and then.
  std::size_t Queued();
  std::size_t Running();

 private:
  void run();
  void noteRefusal(std::size_t queued);

  const std::string name_;
  const std::size_t maxQueued_;
  std::mutex mutex_;  // guards queue_, stopping_ and the refusal report
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;  // tasks taken off queue_ and not yet done
  bool stopping_ = false;
  std::atomic<std::size_t> ownOutstanding_{0};
  std::atomic<std::size_t>& outstanding_;
  std::atomic<std::uint64_t> refused_{0};
  std::uint64_t refusedReported_ = 0;
  std::chrono::steady_clock::time_point lastReport_{};
  std::vector<std::thread> workers_;
};

// The named pools of a server. Work that waits on something slow gets a
// pool of its own, so that it can hold up only more of its kind. A pool is
// made on its first use; start-up makes one Pools and never destroys it
// (exiting the process does not wait for queued work), a test makes its
// own with the bounds it needs and drops it at its end (which finishes the
// queued tasks, then joins).
class Pools {
 public:
  struct Sizes {
    // Handlers, the background work of event routes, deliveries.
    std::size_t defaultThreads = 64;
    // Fire-and-forget forwards to other servers: a peer that stops
    // answering (every post then waits out its deadline) slows only other
    // forwards.
    std::size_t forwardingThreads = 16;
    // The posts to node connections. Its tasks only post and never wait for
    // other tasks, so callers on any pool may wait for them without
    // exhausting their own; its threads live on, so each keeps its
    // connections to the peers open from one forward to the next.
    std::size_t postingThreads = 32;
    // Mobile push: each task waits on APNs or FCM, which may be slow or
    // unreachable; handlers and deliveries never queue behind them.
    std::size_t pushThreads = 32;
    // The AI relay: a request may take a minute, so a burst of them must
    // not starve the WebSocket handlers.
    std::size_t aiThreads = 16;
    // Every pool's bound on waiting tasks.
    std::size_t maxQueued = 10000;
  };

  Pools() : Pools(Sizes{}) {}
  explicit Pools(Sizes sizes);
  ~Pools();
  Pools(const Pools&) = delete;
  Pools& operator=(const Pools&) = delete;

  TaskPool& Default() { return get(DefaultPool); }
  TaskPool& Forwarding() { return get(ForwardingPool); }
  TaskPool& Posting() { return get(PostingPool); }
  TaskPool& Push() { return get(PushPool); }
  TaskPool& AIRelay() { return get(AIPool); }

  // The pools made so far, in the order of the names above: default,
  // forwarding, posting, push, ai.
  std::vector<TaskPool*> Created() const;
  // No pool has a task queued or running. The stop's drain waits for this.
  bool AllIdle() const { return outstanding_.load(std::memory_order_acquire) == 0; }

  // "Start a task" for work a client asked for: posts fn to the default
  // pool, or returns false when its queue is full.
  [[nodiscard]] bool TryStart(std::function<void()> fn) { return Default().TryPost(std::move(fn)); }
  // Starts a task that must run (see TaskPool::Post) on the default pool,
  // or runs it at once inside a RunStartedHere.
  void Start(std::function<void()> fn);

 private:
  enum Index { DefaultPool, ForwardingPool, PostingPool, PushPool, AIPool, PoolCount };

  TaskPool& get(Index i) {
    if (auto* pool = made_[i].load(std::memory_order_acquire)) return *pool;
    return make(i);
  }
  TaskPool& make(Index i);

  const Sizes sizes_;
  // Tasks posted to any of these pools and not yet done. A task that posts
  // another counts it before its own end is counted, so the total never
  // passes through zero while work hands on work, whichever pools it
  // crosses.
  std::atomic<std::size_t> outstanding_{0};
  std::mutex makeMutex_;  // serialises the making of a pool
  std::atomic<TaskPool*> made_[PoolCount] = {};
};

// While one lives on a thread, Start runs its work at once on that thread
// instead of posting it: for a caller whose next step must come after that
// work (accepted events retried in their order, whose deliveries would
// otherwise race each other on the pool). Nested scopes are fine.
class RunStartedHere {
 public:
  RunStartedHere() { ++depth(); }
  ~RunStartedHere() { --depth(); }
  RunStartedHere(const RunStartedHere&) = delete;
  RunStartedHere& operator=(const RunStartedHere&) = delete;
  static bool Active() { return depth() > 0; }

 private:
  static int& depth() {
    thread_local int d = 0;
    return d;
  }
};

// The hold of a task: whoever posted it waits for its end (a WebSocket
// connection reads its next frame only once the handler of the last one is
// done). A task that hands the rest of its work to another pool takes the
// hold along, and the wait then ends when that work is done instead.
using Hold = std::shared_ptr<void>;
// Runs fn; release runs once fn has returned (or thrown) and every hold
// taken inside it is gone, on the thread that drops the last one.
void RunHeld(std::function<void()> release, const std::function<void()>& fn);
// A share of the hold of the RunHeld running on this thread; empty outside
// one.
Hold TakeHold();

// The text of a refusal, for replies and logs.
inline constexpr const char* BusyText =
    "the server is busy: too many requests are waiting to be processed";

}  // namespace kestrova::tasks
