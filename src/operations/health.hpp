// GET /health for load balancers: 200 while the server serves and its
// database answers; 503 while it stops, or once the database has failed
// for some seconds. Open to anyone: the answer says nothing but the state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "handling/http.hpp"
#include "handling/route.hpp"
#include "services/drain_gate.hpp"
#include "support/kt_error.hpp"

namespace kestrova::operations {

using handling::HttpRequest;
using handling::HttpResponse;

inline constexpr handling::RouteName HealthRoute{"/health", "onReceiveHealth"};

struct DatabaseHealthOptions {
  std::chrono::milliseconds cacheFor{1000};      // a probe this recent is not repeated
  std::chrono::milliseconds probeTimeout{2000};  // a probe running longer counts as a failure
  std::chrono::milliseconds failingFor{5000};    // a failure this long makes the server unhealthy
};

// Whether the database answers, as far as recent probes tell, without ever
// making a caller wait for the database: a check answers from what the
// probes found so far and, when the last probe is older than cacheFor and
// none runs, starts one in the background. At most one probe runs at a
// time, so a hung database holds at most one thread.
class DatabaseHealth {
 public:
  using Clock = std::chrono::steady_clock;
  using Probe = std::function<KTError()>;
  // Runs a probe somewhere else; the default starts a thread for it.
  using Starter = std::function<void(std::function<void()>)>;

  using Options = DatabaseHealthOptions;

  struct Status {
    bool healthy = true;   // the database has not been failing for failingFor
    bool failing = false;  // the last probe failed, or the running one is late
    Clock::duration failedFor{};
  };

  // The database counts as answering at construction (start-up has just
  // opened the pool).
  explicit DatabaseHealth(Probe probe, Options options = {}, Starter start = {},
                          std::function<Clock::time_point()> now = Clock::now);

  Status Check();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with a probe that may outlive this object
  Probe probe_;
  Options options_;
  Starter start_;
  std::function<Clock::time_point()> now_;
};

// The handler, for the process-wide DatabaseHealth that probes the pool's
// database (db::Pool::Probe); 503 once the server's stop has begun.
void OnReceiveHealth(const services::DrainGate& drain, const HttpRequest& req, HttpResponse& res);

// The answer for a state; for the handler and its tests.
void AnswerHealth(bool draining, const DatabaseHealth::Status& db, HttpResponse& res);

}  // namespace kestrova::operations
