// What one logged error costs the thread that logs it: the error line with
// its encrypted trace file written, the same line once the rate has run
// out (the file skipped, the line saying so), and, for comparison, the
// same error made but its line written without it. The trace folder keeps its default budget, so a long run
// also pays for removing the oldest files.
//
//   cmake -DKESTROVA_BENCH=ON ... && ninja trace_bench && build-bench/bench/trace_bench
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "logging/trace.hpp"

namespace {

namespace logging = kestrova::logging;
using kestrova::KTError;

struct Logs {
  std::string dir;
  Logs() {
    char tmpl[] = "/tmp/kestrova-trace-bench.XXXXXX";
    dir = mkdtemp(tmpl);
    (void)logging::SetUpUnder(dir + "/", {{"info", "log/info.log"}, {"error", "log/error.log"}}, false);
  }
  ~Logs() {
    logging::SetTraceHook({});
    logging::Logger::Instance().ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void install(logging::TraceLimits limits) {
    logging::InstallTraceFiles([d = dir + "/log/trace"]() -> kestrova::Result<std::string> { return {d, {}}; },
                               logging::ParseTraceKey(std::string(64, 'a')), limits);
  }
};

// Made and torn down by main, before the logging library's own statics go.
Logs* current = nullptr;
Logs& logs() { return *current; }

KTError failure() {
  auto err = KTError::New("sql: no rows in result set");
  err.AddErrorTrace("failed to fetch session information: sessionID:[{}]", "k3x9q2m7w4p8z1r6t5y0");
  return err;
}

void errorLine(benchmark::State& state, logging::TraceLimits limits, bool withError) {
  logs().install(limits);
  for (auto _ : state) {
    // Every variant makes the error (its stack is captured then); only the
    // first two hand it to the log.
    KTError err = failure();
    benchmark::DoNotOptimize(err);
    logging::Errorf("/status_check", withError ? err : KTError{},
                    "session data is invalid: sessionID:[{}] userID:[]", "k3x9q2m7w4p8z1r6t5y0");
  }
}

}  // namespace

// Every error leaves its trace file (a rate that never runs out).
BENCHMARK_CAPTURE(errorLine, trace_written, logging::TraceLimits{.FilesPerSecond = 1 << 30, .Burst = 1 << 30}, true)
    ->Iterations(20000);
// Past the rate: the line says its file was skipped.
BENCHMARK_CAPTURE(errorLine, trace_skipped, logging::TraceLimits{.FilesPerSecond = 1, .Burst = 1}, true)
    ->Iterations(20000);
// The same error made, its line written without it: no trace file, and
// no error text on the line.
BENCHMARK_CAPTURE(errorLine, no_trace, logging::TraceLimits{}, false)->Iterations(20000);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  current = new Logs;
  benchmark::RunSpecifiedBenchmarks();
  delete current;
  benchmark::Shutdown();
  return 0;
}
