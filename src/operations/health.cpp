/*
 * Answers the health check from remembered probe results, so a caller does not wait for the
 * database. Check works out the status from the shared State and may hand a new probe to the
 * starter; that probe records its result in State for later calls to see. AnswerHealth then turns
 * the drain state and the status into a 200 or 503 with a JSON body.
 */
#include "operations/health.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "db/pool.hpp"

namespace kestrova::operations {

namespace json = support::json;

struct DatabaseHealth::State {
  std::mutex mutex;  // guards everything below
  bool running = false;
  Clock::time_point started{};                    // of the running probe
  std::optional<Clock::time_point> lastStarted;   // of the latest probe
  std::optional<Clock::time_point> failingSince;  // start of the first failed probe since a success
};

DatabaseHealth::DatabaseHealth(Probe probe, Options options, Starter start,
                               std::function<Clock::time_point()> now)
    : state_(std::make_shared<State>()),
      probe_(std::move(probe)),
      options_(options),
      start_(std::move(start)),
      now_(std::move(now)) {
  if (!start_) {
    start_ = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  }
}

DatabaseHealth::Status DatabaseHealth::Check() {
  auto now = now_();
  bool startProbe = false;
  Status status;
  {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (!s.running && (!s.lastStarted || now - *s.lastStarted >= options_.cacheFor)) {
      // Set under the lock before the probe is handed over, so a second caller arriving now does
      // not start another.
      s.running = true;
      s.started = now;
      s.lastStarted = now;
      startProbe = true;
    }
    std::optional<Clock::time_point> since = s.failingSince;
    // A probe that takes too long is a failure since it began, whether it
    // ever returns or not.
    if (s.running && !startProbe && now - s.started >= options_.probeTimeout) {
      // This changes only the local copy; State is updated when the probe returns. With the
      // default options, a probe begun at 10 s that hangs is reported failing from 12 s, and
      // unhealthy from 15 s, when failedFor reaches 5 s.
      if (!since || s.started < *since) since = s.started;
    }
    if (since) {
      status.failing = true;
      status.failedFor = now - *since;
      status.healthy = status.failedFor < options_.failingFor;
    }
  }
  if (startProbe) {
    // Called after the lock is released, because the probe's end takes the same mutex and a
    // starter may run it at once. State and probe are captured by copy, not through this.
    start_([state = state_, probe = probe_] {
      KTError err = probe();
      std::lock_guard lock(state->mutex);
      state->running = false;
      if (!err) {
        state->failingSince.reset();
      } else if (!state->failingSince) {
        // Later failures leave the first start time alone, so failedFor keeps growing until a
        // success clears it.
        state->failingSince = state->started;
      }
    });
  }
  return status;
}

namespace {

DatabaseHealth& processHealth() {
  static auto* health = new DatabaseHealth([]() -> KTError {
    auto pool = db::CurrentPool();
    if (!pool) return KTError::New("the database pool is not open");
    return pool->Probe(std::chrono::seconds(2));
  });
  return *health;
}

}  // namespace

void AnswerHealth(bool isDraining, const DatabaseHealth::Status& db, HttpResponse& res) {
  json::object body;
  // A short failure still gets a 200, with "failing" shown here, until healthy turns false.
  body["database"] = db.failing ? "failing" : "ok";
  if (isDraining) {
    body["status"] = "draining";
    body["reason"] = "the server is shutting down";
    res.JSON(503, body);
    return;
  }
  if (!db.healthy) {
    // The cast drops the fraction, so 5.9 s is reported as 5 s.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(db.failedFor).count();
    body["status"] = "unavailable";
    body["reason"] = "the database has not answered for " + std::to_string(seconds) + " s";
    res.JSON(503, body);
    return;
  }
  body["status"] = "ok";
  res.JSON(200, body);
}

void OnReceiveHealth(const services::DrainGate& drain, const HttpRequest&, HttpResponse& res) {
  // Read before the database: a stopping server is unavailable whatever
  // its database says.
  bool isDraining = drain.Draining();
  AnswerHealth(isDraining, processHealth().Check(), res);
}

}  // namespace kestrova::operations
