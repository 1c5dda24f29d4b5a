// What shortening login session ids costs a plain log line: every request
// writes info lines, so the scan sits on the hot path. Typical lines, as the
// server writes them (the bracketed name and event id included).
//
//   cmake -DKESTROVA_BENCH=ON ... && ninja session_ids_bench && build/bench/session_ids_bench
#include <benchmark/benchmark.h>

#include <string>

#include "logging/session_ids.hpp"

namespace {

using kestrova::logging::RedactForPlainLog;

void scan(benchmark::State& state, std::string line) {
  std::string out;
  for (auto _ : state) {
    bool changed = RedactForPlainLog(line, out);
    benchmark::DoNotOptimize(changed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

}  // namespace

// Nothing to shorten: the line of every request.
BENCHMARK_CAPTURE(scan, action_line, std::string("[onReceiveStatusCheck] ----- action type: /status_check -----"));
BENCHMARK_CAPTURE(scan, user_line,
                  std::string("[connect_s] unable to get user information: userID:[bob]"));
// A session id to shorten.
BENCHMARK_CAPTURE(scan, error_line_with_session,
                  std::string("[/status_check] [0123456789abcdefghij] session data is invalid: "
                              "sessionID:[k3x9q2m7w4p8z1r6t5y0] userID:[]\nFailed to fetch "
                              "session information: sql:[SELECT TT_SESSION.expiration_, "
                              "TM_USER.user_state FROM TT_SESSION INNER JOIN TM_USER ON "
                              "TT_SESSION.user_id = TM_USER.id WHERE TT_SESSION.session_id = $1] "
                              "sessionID:[k3x9q2m7w4p8z1r6t5y0] error:[sql: no rows in result set]"));
BENCHMARK_CAPTURE(scan, debug_params,
                  std::string("src/httpapi/service.cpp:119: params:  {SessionID:k3x9q2m7w4p8z1r6t5y0 "
                              "UserIDs:[alice bob] ConnectState:busy}"));

BENCHMARK_MAIN();
