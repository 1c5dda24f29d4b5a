/*
 * Counts each observation in a single bucket and adds the buckets up only when read, which keeps
 * observing cheap. The bounds are fixed once constructed, so they are read without a lock.
 */
#include "metrics/histogram.hpp"

#include <algorithm>
#include <cmath>

namespace kestrova::metrics {

Histogram::Histogram(std::vector<double> upperBounds) {
  for (double b : upperBounds) {
    if (std::isfinite(b)) bounds_.push_back(b);
  }
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  // The extra bucket is +Inf; make_unique starts all of them at zero.
  buckets_ = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::Observe(double value) noexcept {
  // Index of the +Inf bucket, kept for NaN, which has no place in the ordering lower_bound needs.
  // With bounds 1, 2.5 and 5, the value 2.5 gets index 1 and 7 gets index 3.
  std::size_t i = bounds_.size();
  if (!std::isnan(value)) {
    // The first bound not below the value: le is inclusive.
    i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  }
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.resize(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Bucket counts 2, 0, 1 become 2, 2, 3.
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  double b = start;
  for (int i = 0; i < count; ++i) {
    out.push_back(b);
    b *= factor;
  }
  return out;
}

std::vector<double> LatencyBuckets() {
  return {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
          0.05,    0.1,    0.25,    0.5,    1,     2.5,    5,     10};
}

}  // namespace kestrova::metrics
