// What counting costs on the fan-out's hottest path: one add per socket and
// frame. A per-thread counter (what the WebSocket sessions use) against a
// shared relaxed atomic and against not counting at all, on one thread and
// on two threads counting at once (the two I/O loops of these machines).
//
//   cmake -DKESTROVA_BENCH=ON ... && ninja metrics_bench && build/bench/metrics_bench
#include <benchmark/benchmark.h>

#include "metrics/counters.hpp"
#include "metrics/histogram.hpp"

#include <atomic>
#include <cstdint>

namespace {

using kestrova::metrics::Counter;
using kestrova::metrics::Histogram;
using kestrova::metrics::LatencyBuckets;
using kestrova::metrics::ThreadCounter;

ThreadCounter perThread;
Counter shared;
Histogram fanout(LatencyBuckets());

// The loop of a fan-out without a counter: the same data dependency on a
// plain local, so that the figures differ by the counter alone.
void none(benchmark::State& state) {
  std::uint64_t local = 0;
  for (auto _ : state) {
    ++local;
    benchmark::DoNotOptimize(local);
  }
}

void threadCounter(benchmark::State& state) {
  for (auto _ : state) perThread.Inc();
  benchmark::DoNotOptimize(perThread.Value());
}

void sharedAtomic(benchmark::State& state) {
  for (auto _ : state) shared.Inc();
  benchmark::DoNotOptimize(shared.Value());
}

// Once per fan-out, not per socket: the cost of the fan-out histogram.
void histogramObserve(benchmark::State& state) {
  double v = 0.0001;
  for (auto _ : state) {
    fanout.Observe(v);
    v = v < 5 ? v * 1.7 : 0.0001;
  }
}

}  // namespace

BENCHMARK(none)->Threads(1)->Threads(2);
BENCHMARK(threadCounter)->Threads(1)->Threads(2);
BENCHMARK(sharedAtomic)->Threads(1)->Threads(2);
BENCHMARK(histogramObserve)->Threads(1)->Threads(2);

BENCHMARK_MAIN();
