// The bounded task pool: what a client asked for is refused once the queue
// is full, what must run is always queued, and a fault in a task costs
// neither the worker nor the tasks behind it.
#include "tasks/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::tasks {
namespace {

// Holds a pool's workers until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Blocks until n workers wait at the gate.
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(TaskPoolTest, RefusesPastTheBoundAndQueuesWhatMustRun) {
  // Declared before the pool: its destructor finishes every queued task,
  // which use them, before they go.
  Gate gate;
  std::atomic<int> ran{0};
  std::promise<void> mustRun, later;
  {
    TaskPool pool("test", 2, 3);
    // A failed assertion leaves early; the held workers must not keep the
    // pool's destructor waiting.
    struct OpenAtEnd {
      Gate& gate;
      ~OpenAtEnd() { gate.Open(); }
    } openAtEnd{gate};
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(pool.TryPost([&] {
        gate.Wait();
        ++ran;
      }));
    ASSERT_TRUE(gate.AwaitWaiting(2));
    // Both workers are held: three may wait, the fourth is refused.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.TryPost([&] { ++ran; })) << i;
    EXPECT_FALSE(pool.TryPost([&] { ++ran; }));
    EXPECT_FALSE(pool.TryPost([&] { ++ran; }));
    EXPECT_EQ(pool.Refused(), 2u);
    // Work that must not be lost is queued past the bound.
    pool.Post([&] { mustRun.set_value(); });
    gate.Open();
    ASSERT_EQ(mustRun.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // With the queue drained, work is taken again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool accepted = false;
    while (!accepted && std::chrono::steady_clock::now() < deadline) {
      accepted = pool.TryPost([&] { later.set_value(); });
    }
    ASSERT_TRUE(accepted);
    ASSERT_EQ(later.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // Every accepted task ran; the refused ones never did.
  EXPECT_EQ(ran.load(), 5);
}

TEST(TaskPoolTest, AFaultInATaskLeavesTheWorkerServing) {
  TaskPool pool("test", 1, 10);
  ASSERT_TRUE(pool.TryPost([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.TryPost([] { throw 42; }));
  std::promise<void> after;
  ASSERT_TRUE(pool.TryPost([&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Two sets of pools side by side: each has its own sizes and bounds, makes
// a pool only when it is first used, and counts its own work as idle or
// not, however that work hands on from one of its pools to another.
TEST(PoolsTest, EachKeepsItsOwnSizesBoundsAndIdleness) {
  Gate gate;
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  };
  Pools::Sizes small;
  small.defaultThreads = 1;
  small.pushThreads = 2;
  small.maxQueued = 1;
  Pools busy(small);
  Pools other;
  OpenAtEnd openAtEnd{gate};
  EXPECT_TRUE(busy.Created().empty());
  EXPECT_TRUE(busy.AllIdle());

  // A default task that hands on to the push pool: busy stays busy until
  // the push task is done, and other is idle all along.
  std::promise<void> handedOn;
  ASSERT_TRUE(busy.TryStart([&] {
    busy.Push().Post([&] {
      handedOn.set_value();
      gate.Wait();
    });
  }));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  ASSERT_EQ(handedOn.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(busy.AllIdle());
  EXPECT_TRUE(other.AllIdle());

  std::vector<std::string> names;
  for (auto* pool : busy.Created()) names.push_back(pool->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"default", "push"}));
  EXPECT_EQ(busy.Default().Threads(), 1u);
  EXPECT_EQ(busy.Push().Threads(), 2u);
  EXPECT_EQ(other.Default().Threads(), 64u);
  EXPECT_EQ(other.Push().Threads(), 32u);

  // busy's push queue holds one: the bound is its own, not other's.
  ASSERT_TRUE(busy.Push().TryPost([&] { gate.Wait(); }));
  ASSERT_TRUE(gate.AwaitWaiting(2));
  ASSERT_TRUE(busy.Push().TryPost([] {}));
  EXPECT_FALSE(busy.Push().TryPost([] {}));
  EXPECT_TRUE(other.Push().TryPost([] {}));
  EXPECT_EQ(busy.Push().Refused(), 1u);
  EXPECT_EQ(other.Push().Refused(), 0u);

  gate.Open();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!busy.AllIdle() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(busy.AllIdle());
}

// Start runs its work on the spot inside a RunStartedHere, on a worker of
// the default pool otherwise.
TEST(PoolsTest, StartRunsInPlaceOnlyWhereAskedTo) {
  Pools pools;
  const auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> posted;
  pools.Start([&] { posted.set_value(std::this_thread::get_id()); });
  auto future = posted.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(future.get(), caller);

  std::thread::id inPlace;
  {
    RunStartedHere here;
    pools.Start([&] { inPlace = std::this_thread::get_id(); });
  }
  EXPECT_EQ(inPlace, caller);
}

// A task's hold ends when the task is done, unless work it handed on took
// the hold along: then when that work is done, on whichever thread.
TEST(TaskHoldTest, ReleasedWhenTheTaskAndEveryTakenHoldAreDone) {
  EXPECT_FALSE(TakeHold()) << "no hold outside RunHeld";

  int released = 0;
  RunHeld([&] { ++released; }, [] {});
  EXPECT_EQ(released, 1);

  // A fault in the task still releases.
  released = 0;
  EXPECT_THROW(RunHeld([&] { ++released; }, [] { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(TakeHold());

  // Taken along to another pool: released there, after the handed-on work.
  TaskPool other("other", 1, 10);
  Gate gate;
  std::atomic<int> handedOnDone{0};
  std::promise<int> releasedAfter;
  RunHeld([&] { releasedAfter.set_value(handedOnDone.load()); },
          [&] {
            ASSERT_TRUE(other.TryPost([&gate, &handedOnDone, hold = TakeHold()] {
              gate.Wait();
              handedOnDone = 1;
            }));
          });
  auto result = releasedAfter.get_future();
  ASSERT_TRUE(gate.AwaitWaiting(1));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "released while the handed-on work still ran";
  gate.Open();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), 1);

  // Nested: the inner run has its own hold and the outer one is back after it.
  int outer = 0, inner = 0;
  RunHeld([&] { ++outer; },
          [&] {
            auto mine = TakeHold();
            RunHeld([&] { ++inner; }, [&] { EXPECT_NE(TakeHold(), mine); });
            EXPECT_EQ(inner, 1);
            EXPECT_EQ(TakeHold(), mine);
          });
  EXPECT_EQ(outer, 1);
}

}  // namespace
}  // namespace kestrova::tasks
