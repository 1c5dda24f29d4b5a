/*
 * Keeps the per-thread slots of a counter in a lock-free list, which a thread joins on its first
 * add and Value walks to sum them. The slots are freed only with the counter, so no thread may
 * still be using it then.
 */
#include "metrics/counters.hpp"

namespace kestrova::metrics {

namespace {

std::atomic<std::size_t> nextID{0};

}  // namespace

ThreadCounter::ThreadCounter() : id_(nextID.fetch_add(1, std::memory_order_relaxed)) {}

ThreadCounter::~ThreadCounter() {
  Slot* slot = slots_.load(std::memory_order_acquire);
  while (slot) {
    Slot* next = slot->next;
    delete slot;
    slot = next;
  }
}

ThreadCounter::Slot* ThreadCounter::attach() {
  auto* slot = new Slot;
  // A failed exchange reloads the current head into slot->next, so the loop needs no body.
  slot->next = slots_.load(std::memory_order_relaxed);
  // Release: a reader that finds the slot finds its next link too.
  while (!slots_.compare_exchange_weak(slot->next, slot, std::memory_order_release, std::memory_order_relaxed)) {
  }
  local_[id_] = slot;
  return slot;
}

std::uint64_t ThreadCounter::Value() const noexcept {
  std::uint64_t sum = shared_.value.load(std::memory_order_relaxed);
  for (const Slot* slot = slots_.load(std::memory_order_acquire); slot; slot = slot->next) {
    sum += slot->value.load(std::memory_order_relaxed);
  }
  return sum;
}

}  // namespace kestrova::metrics
