// The counting kinds of the metrics registry. Each add is one relaxed
// atomic operation or less; nothing here takes a lock, allocates or
// formats on the path that counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrova::metrics {

// A count that only goes up, shared by every thread that adds to it. One
// relaxed atomic add per call: right for events counted once per request,
// too dear for one count per socket and frame (see ThreadCounter).
class Counter {
 public:
  void Inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down, kept by the code that changes it (open
// connections). Values that can be read when asked (queue lengths, map
// sizes) are better read at the scrape by a collector.
class Gauge {
 public:
  void Add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void Inc() noexcept { Add(1); }
  void Dec() noexcept { Add(-1); }
  void Set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  std::int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// A count for the hottest paths (one add per socket and frame). Every
// thread adds to a slot of its own, on a cache line of its own, with a
// plain load and store: threads never contend, and no locked instruction
// is spent. Value sums the slots; a read while threads add is a moment's
// view, never a torn one. The slot of a thread that ended keeps its count.
//
// The first MaxFast counters of the process get the per-thread slots; any
// later one (tests create many) counts with one shared atomic instead,
// which is slower but equally exact.
class ThreadCounter {
 public:
  static constexpr std::size_t MaxFast = 64;

  ThreadCounter();
  ~ThreadCounter();
  ThreadCounter(const ThreadCounter&) = delete;
  ThreadCounter& operator=(const ThreadCounter&) = delete;

  void Inc(std::uint64_t n = 1) noexcept {
    if (id_ < MaxFast) [[likely]] {
      Slot* slot = local_[id_];
      if (!slot) [[unlikely]] slot = attach();
      // Only this thread writes its slot: a load and a store suffice.
      slot->value.store(slot->value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      shared_.value.fetch_add(n, std::memory_order_relaxed);
    }
  }
  std::uint64_t Value() const noexcept;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
    Slot* next = nullptr;
  };
  // Makes this thread's slot and links it into slots_.
  Slot* attach();

  // This thread's slot of each fast counter, by id. Ids are never reused,
  // so an entry left behind by a destroyed counter is never read again.
  // Defined here with its constant initialiser, so that other files reach
  // it directly, without the call a thread_local defined elsewhere costs.
  static inline thread_local constinit Slot* local_[MaxFast] = {};

  const std::size_t id_;
  std::atomic<Slot*> slots_{nullptr};  // every thread's slot; pushed, never removed
  Slot shared_;                        // the counter's only slot past MaxFast
};

}  // namespace kestrova::metrics
