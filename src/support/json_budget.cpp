#include "support/json_budget.hpp"

#include <boost/json/parser.hpp>

#include <malloc.h>

#include <algorithm>

namespace kestrova::support {

namespace {

// A parse reserves the shared budget in grains of this much, so that a DOM
// of millions of small values costs a few atomic adds, not millions.
constexpr std::size_t SharedGrain = 256 * 1024;
// A decode that took at least this much trims the heap when it ends.
constexpr std::size_t TrimAfter = 8u << 20;

thread_local ParseBudget* current = nullptr;

}  // namespace

bool ByteBudget::TryReserve(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    std::size_t limit = limit_.load(std::memory_order_relaxed);
    if (n > limit || used > limit - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

ByteBudget& BodiesInFlight() {
  static ByteBudget budget(120u << 20);
  return budget;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool Reservation::GrowTo(std::size_t n) {
  if (n <= bytes_) return true;
  if (!budget_ || !budget_->TryReserve(n - bytes_)) return false;
  bytes_ = n;
  return true;
}

void Reservation::Reset() {
  if (budget_ && bytes_ > 0) budget_->Release(bytes_);
  bytes_ = 0;
}

ParseBudget::ParseBudget(std::size_t limit, ByteBudget* shared) : limit_(limit), shared_(shared) {}

ParseBudget::~ParseBudget() {
  if (shared_ && sharedHeld_ > 0) shared_->Release(sharedHeld_);
  if (peak_ >= TrimAfter) ReturnFreedMemory();
}

bool ParseBudget::Charge(std::size_t n) {
  if (failure_ != Failure::None) return false;
  if (n > limit_ || used_ > limit_ - n) {
    failure_ = Failure::ParseLimit;
    return false;
  }
  std::size_t want = used_ + n;
  if (shared_ && want > sharedHeld_) {
    std::size_t more = std::max(want - sharedHeld_, SharedGrain);
    // The last grain may be cut to what is needed: a parse that fits its
    // limit is not refused for the rounding.
    if (!shared_->TryReserve(more)) {
      more = want - sharedHeld_;
      if (!shared_->TryReserve(more)) {
        failure_ = Failure::InFlight;
        return false;
      }
    }
    sharedHeld_ += more;
  }
  used_ = want;
  peak_ = std::max(peak_, used_);
  return true;
}

void ParseBudget::Credit(std::size_t n) { used_ -= std::min(n, used_); }

ParseBudget* ParseBudget::Current() { return current; }

// Boost.JSON may free a block with another alignment than it asked for
// (a key's storage); up to the default new alignment both sides therefore
// use the plain operators, which every such block satisfies.
namespace {
constexpr bool overAligned(std::size_t align) { return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }
}  // namespace

void* ParseBudget::Counting::do_allocate(std::size_t n, std::size_t align) {
  budget_.Take(n);
  try {
    return overAligned(align) ? ::operator new(n, std::align_val_t(align)) : ::operator new(n);
  } catch (...) {
    budget_.Credit(n);
    throw;
  }
}

void ParseBudget::Counting::do_deallocate(void* p, std::size_t n, std::size_t align) {
  if (overAligned(align)) {
    ::operator delete(p, std::align_val_t(align));
  } else {
    ::operator delete(p);
  }
  budget_.Credit(n);
}

BudgetScope::BudgetScope(ParseBudget& budget) : previous_(current) { current = &budget; }

BudgetScope::~BudgetScope() { current = previous_; }

Result<json::value> Parse(std::string_view text, ParseBudget& budget) {
  try {
    // The parser's stack, which holds every value of an array until the
    // array is complete, is charged as well as the DOM: it is most of what
    // a body of many small values costs.
    json::storage_ptr sp(budget.Resource());
    unsigned char temp[4096];
    json::parser p(sp, {}, temp, sizeof temp);
    p.reset(sp);
    boost::system::error_code ec;
    p.write(text.data(), text.size(), ec);
    if (ec) return {{}, KTError::New(ec.message())};
    return {p.release(), {}};
  } catch (const std::bad_alloc&) {
    return {{}, KTError::New("parse budget exceeded")};
  }
}

KTError BudgetError(const ParseBudget& budget) {
  if (budget.Failed() == ParseBudget::Failure::InFlight) return KTError::New(std::string(InFlightText));
  return KTError::Newf("{}: limit:[{}]", ParseLimitText, budget.Limit());
}

void ReturnFreedMemory() {
  static std::atomic<bool> trimming{false};
  if (trimming.exchange(true, std::memory_order_acquire)) return;
  malloc_trim(0);
  trimming.store(false, std::memory_order_release);
}

}  // namespace kestrova::support
