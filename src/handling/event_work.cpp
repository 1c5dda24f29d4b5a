#include "handling/event_work.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "handling/sessions.hpp"
#include "logging/log.hpp"
#include "metrics/registry.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::handling {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds firstPause{100};
constexpr milliseconds longestPause{2000};
constexpr std::string_view tag = "DBRetry";

metrics::Counter& retried =
    metrics::Registry::Default().AddCounter("kestrova_events_retried_total",
                                            "Accepted events that waited for the database: their "
                                            "work found it unreachable, or they arrived while "
                                            "others waited.");
metrics::CounterFamily& droppedFamily = metrics::Registry::Default().AddCounterFamily(
    "kestrova_events_dropped_total",
    "Events lost to a database outage: waited past db_outage_retry (db_outage), or found the wait "
    "queue "
    "full (queue_full; an arriving event is refused with 503 then).",
    {"reason"});
metrics::Counter& droppedOutage = droppedFamily.With({"db_outage"});
metrics::Counter& droppedFull = droppedFamily.With({"queue_full"});

struct Waiting {
  Clock::time_point accepted;
  std::string path;
  EventWork work;
};

// The one queue of events that wait for the database, and its drainer.
class RetryQueue {
 public:
  static RetryQueue& Get() {
    static RetryQueue* queue = new RetryQueue;  // never destroyed: tasks may still use it at exit
    return *queue;
  }

  bool Start(tasks::Pools& pools, std::string_view path, EventWork work) {
    Waiting item{Clock::now(), std::string(path), std::move(work)};
    std::uint64_t seq;
    std::optional<std::uint64_t> report;
    bool refused = false;
    {
      std::lock_guard lock(mutex_);
      seq = next_++;
      // Behind the events that wait, never past them.
      if (draining_) {
        if (waitingLocked() < queueLimit()) {
          retried.Inc();
          waiting_.emplace(seq, std::move(item));
          return true;
        }
        refused = true;
        report = noteFullLocked();
      }
    }
    if (report) reportFull(path, *report);
    if (refused) return false;
    return pools.TryStart([this, &pools, seq, item = std::move(item)]() mutable {
      KTError err = item.work();
      if (WaitForDatabase(err)) wait(pools, seq, std::move(item), err);
    });
  }

  std::size_t Size() {
    std::lock_guard lock(mutex_);
    return waitingLocked();
  }

 private:
  RetryQueue() = default;

  static milliseconds waitLimit() {
    return std::chrono::duration_cast<milliseconds>(config::GetLimits().DBOutageRetry);
  }
  static std::size_t queueLimit() { return config::GetLimits().TaskQueue; }

  // An event whose work found the database unreachable: into the queue by
  // the order of acceptance (events that were running side by side fail in
  // any order), and the drainer started if none runs.
  void wait(tasks::Pools& pools, std::uint64_t seq, Waiting item, const KTError& err) {
    bool startDrainer = false;
    std::optional<std::uint64_t> full;
    const std::string path = item.path;
    {
      std::lock_guard lock(mutex_);
      if (waitingLocked() >= queueLimit()) {
        full = noteFullLocked();
      } else {
        retried.Inc();
        if (!draining_) {
          draining_ = true;
          startDrainer = true;
          outageStart_ = Clock::now();
          firstError_ = err;
        }
        waiting_.emplace(seq, std::move(item));
      }
    }
    if (full) reportFull(path, *full);
    if (!startDrainer) return;
    logging::Errorf(
        path, err,
        "the database cannot be reached: accepted events wait for it, in order, for up to {}(ms)",
        waitLimit().count());
    // Must run: it alone drains what was accepted, and the queue bounds it.
    pools.Start([this] { drain(); });
  }

  std::size_t waitingLocked() const { return waiting_.size() + (trying_ ? 1 : 0); }

  // Counts an event refused or dropped for a full queue; the count to log
  // when a report is due (at most one a second), nothing otherwise.
  std::optional<std::uint64_t> noteFullLocked() {
    droppedFull.Inc();
    ++fullSinceReport_;
    auto now = Clock::now();
    if (now - lastFullReport_ < std::chrono::seconds(1)) return std::nullopt;
    lastFullReport_ = now;
    return std::exchange(fullSinceReport_, 0);
  }

  void reportFull(std::string_view path, std::uint64_t count) {
    logging::Errorf(path, KTError::New("too many events wait for the database"),
                    "events refused or dropped while the database cannot be reached: count:[{}] "
                    "queueLimit:[{}]",
                    count, queueLimit());
  }

  void drain() {
    // One backend for the whole drain rather than one per look-up.
    db::ConnectionScope oneConnection;
    // Each event's deliveries are written before the next event's work
    // starts: on the pool they would race each other out of order.
    tasks::RunStartedHere inOrder;
    milliseconds pause = firstPause;
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    for (;;) {
      std::uint64_t seq;
      Waiting item;
      std::vector<std::pair<std::string, Clock::time_point>> expired;
      bool done = false;
      milliseconds took{};
      {
        std::lock_guard lock(mutex_);
        auto deadline = Clock::now() - waitLimit();
        while (!waiting_.empty() && waiting_.begin()->second.accepted <= deadline) {
          expired.emplace_back(std::move(waiting_.begin()->second.path),
                               waiting_.begin()->second.accepted);
          waiting_.erase(waiting_.begin());
        }
        if (waiting_.empty() && expired.empty()) {
          draining_ = false;
          took = std::chrono::duration_cast<milliseconds>(Clock::now() - outageStart_);
          done = true;
        }
        // Expired ones are reported first; the next turn takes the oldest.
        if (expired.empty() && !waiting_.empty()) {
          seq = waiting_.begin()->first;
          item = std::move(waiting_.begin()->second);
          waiting_.erase(waiting_.begin());
          trying_ = true;
        }
      }
      if (done) {
        logging::Infof(
            tag,
            "the database answers again: events delivered after waiting:[{}] dropped:[{}] "
            "outage:[{}(ms)]",
            delivered, dropped, took.count());
        return;
      }
      if (!expired.empty()) {
        dropped += expired.size();
        droppedOutage.Inc(expired.size());
        reportExpired(expired);
        continue;
      }

      KTError err;
      try {
        err = item.work();
      } catch (const std::exception& e) {
        logging::Error("panic", KTError::New(e.what()), "recovered from a fault in a task");
      }
      if (!WaitForDatabase(err)) {
        ++delivered;
        pause = firstPause;
        std::lock_guard lock(mutex_);
        trying_ = false;
        continue;
      }
      Clock::time_point giveUp = item.accepted + waitLimit();
      {
        std::lock_guard lock(mutex_);
        trying_ = false;
        waiting_.emplace(seq, std::move(item));
        lastError_ = err;
      }
      // Wake in time to drop the oldest when its wait is over.
      auto now = Clock::now();
      std::this_thread::sleep_for(std::clamp(std::chrono::duration_cast<milliseconds>(giveUp - now),
                                             milliseconds(1), pause));
      pause = std::min(pause * 2, longestPause);
    }
  }

  // One line per route for a batch of events given up on, not one each:
  // a long outage under load would otherwise write thousands.
  void reportExpired(const std::vector<std::pair<std::string, Clock::time_point>>& expired) {
    std::map<std::string, std::size_t> byPath;
    for (const auto& [path, accepted] : expired) ++byPath[path];
    KTError cause;
    {
      std::lock_guard lock(mutex_);
      cause = lastError_ ? lastError_ : firstError_;
    }
    auto oldest = std::chrono::duration_cast<milliseconds>(Clock::now() - expired.front().second);
    for (const auto& [path, count] : byPath) {
      logging::Errorf(
          path, cause,
          "events dropped: the database could not be reached in time: count:[{}] waited:[{}(ms)]",
          count, oldest.count());
    }
  }

  std::mutex mutex_;  // guards everything below
  std::uint64_t next_ = 0;
  // By order of acceptance. Holds only while draining_.
  std::map<std::uint64_t, Waiting> waiting_;
  // Set while the drainer runs; every event accepted meanwhile queues.
  bool draining_ = false;
  // The drainer is running the oldest event, taken off waiting_.
  bool trying_ = false;
  Clock::time_point outageStart_{};
  KTError firstError_;
  KTError lastError_;
  std::uint64_t fullSinceReport_ = 0;
  Clock::time_point lastFullReport_{};
};

metrics::Registration waitingGauge = metrics::Registry::Default().AddGaugeCallback(
    "kestrova_events_waiting_for_db", "Accepted events waiting for the database to answer again.",
    [] { return static_cast<double>(RetryQueue::Get().Size()); });

}  // namespace

Step<db::Session> FetchEventSession(std::string_view path, const std::string& sessionID) {
  return StepOf(FetchSession(sessionID), [&](const KTError& err) {
    logging::Errorf(path, err, "failed to fetch session information: sessionID:[{}]", sessionID);
  });
}

bool StartEventWork(tasks::Pools& pools, std::string_view path, EventWork work) {
  return RetryQueue::Get().Start(pools, path, std::move(work));
}

std::size_t EventsWaitingForDatabase() { return RetryQueue::Get().Size(); }

}  // namespace kestrova::handling
