// A histogram with fixed buckets: each observation is one relaxed atomic
// add to its bucket and one to the sum.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrova::metrics {

class Histogram {
 public:
  // Upper bounds of the buckets; an observation goes into the first bucket
  // whose bound it does not exceed ("le": less or equal). The +Inf bucket
  // is always there. The bounds are sorted and duplicates dropped; NaN
  // and infinite bounds are left out.
  explicit Histogram(std::vector<double> upperBounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // NaN goes into the +Inf bucket (and makes the sum NaN).
  void Observe(double value) noexcept;

  struct Snapshot {
    std::vector<double> bounds;           // without +Inf
    std::vector<std::uint64_t> cumulative;  // bounds.size() + 1 entries, the last one +Inf
    double sum = 0;
    // Equal to the +Inf bucket by construction, so the exposition always
    // agrees with itself even while observations come in.
    std::uint64_t Count() const { return cumulative.empty() ? 0 : cumulative.back(); }
  };
  Snapshot Read() const;

  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// count bounds: start, start*factor, start*factor^2, ...
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// Bounds in seconds for short waits and fan-outs: 50 µs to 10 s, about
// three per decade (1, 2.5, 5).
std::vector<double> LatencyBuckets();

}  // namespace kestrova::metrics
