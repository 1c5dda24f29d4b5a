// Memory budgets for decoding what clients send. A body of 30 MiB made of
// tiny JSON values would otherwise become gigabytes once parsed and bound
// (each value of the DOM, each element of the bound lists costs far more
// than its text), and a few such bodies at once would exhaust the host.
//
// Two bounds hold:
// - one parse may allocate at most its own limit (ParseBudget), counted
//   where the memory is really taken: the JSON parser's stack and DOM
//   through a counting memory resource, the bound record's texts and list
//   elements as they are copied;
// - the bodies read and parsed at once share one process-wide budget
//   (BodiesInFlight): a body's declared length is reserved when its header
//   is in, and each parse charges it as it grows.
#pragma once

#include "support/json.hpp"

#include <boost/json/memory_resource.hpp>

#include <atomic>
#include <cstddef>
#include <new>

namespace kestrova::support {

// Bytes shared by every thread: a reservation fits whole or not at all.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  void SetLimit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool TryReserve(std::size_t n);
  void Release(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
};

// The bytes of request bodies being read and parsed at once, process-wide;
// its limit is node.limits.bodies_in_flight_mb, set at start-up.
ByteBudget& BodiesInFlight();

// Bytes held of a ByteBudget by whoever holds the memory; given back when
// it is reset or destroyed. Move-only.
class Reservation {
 public:
  Reservation() = default;
  explicit Reservation(ByteBudget& budget) : budget_(&budget) {}
  Reservation(Reservation&& other) noexcept { *this = std::move(other); }
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation() { Reset(); }

  // Holds n bytes in all (more, or the same); false, and nothing changes,
  // when the rest does not fit.
  [[nodiscard]] bool GrowTo(std::size_t n);
  void Reset();
  std::size_t Bytes() const { return bytes_; }

 private:
  ByteBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// Thrown by a charge that does not fit, inside the decoders only: the entry
// points below catch it and return an error.
struct BudgetExceeded : std::bad_alloc {
  const char* what() const noexcept override { return "parse budget exceeded"; }
};

// What one decode may allocate. Charges its own limit and, in grains, a
// shared budget; the shared part is given back when the decode is done
// (the caller then holds a bound record, whose memory is its own).
// One thread at a time.
class ParseBudget {
 public:
  enum class Failure { None, ParseLimit, InFlight };

  ParseBudget(std::size_t limit, ByteBudget* shared);
  ~ParseBudget();
  ParseBudget(const ParseBudget&) = delete;
  ParseBudget& operator=(const ParseBudget&) = delete;

  // n more bytes taken; false (and the failure noted) when they do not fit.
  [[nodiscard]] bool Charge(std::size_t n);
  // n bytes given back (the parser's stack when it grows, values freed).
  void Credit(std::size_t n);
  // Charge or throw BudgetExceeded.
  void Take(std::size_t n) {
    if (!Charge(n)) throw BudgetExceeded();
  }

  Failure Failed() const { return failure_; }
  std::size_t Limit() const { return limit_; }
  std::size_t Used() const { return used_; }
  std::size_t Peak() const { return peak_; }

  // The memory resource that charges this budget, for a DOM that dies
  // before it does.
  json::memory_resource* Resource() { return &resource_; }

  // The budget of the decode running on this thread (BudgetScope), for the
  // decoders deep inside record binding; none outside one.
  static ParseBudget* Current();

 private:
  class Counting final : public json::memory_resource {
   public:
    explicit Counting(ParseBudget& budget) : budget_(budget) {}

   private:
    void* do_allocate(std::size_t n, std::size_t align) override;
    void do_deallocate(void* p, std::size_t n, std::size_t align) override;
    bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }
    ParseBudget& budget_;
  };

  const std::size_t limit_;
  ByteBudget* shared_;
  std::size_t sharedHeld_ = 0;  // of shared_, at least used_
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  Failure failure_ = Failure::None;
  Counting resource_{*this};
};

// Makes budget the thread's current one for its lifetime.
class BudgetScope {
 public:
  explicit BudgetScope(ParseBudget& budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  ParseBudget* previous_;
};

// Charges the thread's current budget, if any; throws BudgetExceeded when
// the bytes do not fit.
inline void ChargeCurrent(std::size_t n) {
  if (auto* b = ParseBudget::Current()) b->Take(n);
}
// What a std::string of n characters holds beyond its own size.
constexpr std::size_t StringHeap(std::size_t n) { return n > 15 ? n + 1 : 0; }

// Parses one JSON text with its stack and DOM charged to budget; the value
// lives in the budget's resource and must die before it. A charge that
// does not fit is an error like any parse error (budget.Failed() tells).
Result<json::value> Parse(std::string_view text, ParseBudget& budget);

// The texts of the two failures, which the HTTP layer answers 413 and 503.
inline constexpr std::string_view ParseLimitText = "request body needs more memory to decode than one body may take";
inline constexpr std::string_view InFlightText = "the server is busy: too many request bodies are being read at once";
// The error of a decode that the budget stopped.
KTError BudgetError(const ParseBudget& budget);

// Gives freed heap memory back to the system; after a large decode, whose
// many small blocks would otherwise stay with the process. At most one
// thread trims at a time; the others skip.
void ReturnFreedMemory();

}  // namespace kestrova::support
