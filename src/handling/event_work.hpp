// The background work of accepted events, and its retries while the
// database cannot be reached.
//
// An event answered {"result":"ok"} is a promise to the main application.
// When its work finds the database unreachable before it has sent, pushed
// or forwarded anything, the event waits in one queue, in the order the
// events were accepted, and one drainer tries the oldest again with a
// growing pause (100 ms doubling to 2 s). While any event waits, newly
// accepted ones go behind it, so none overtakes another; the queue drains
// one event at a time. node.limits.db_outage_retry bounds the wait, counted
// from when the event was accepted: an event still waiting then is dropped,
// logged and counted. node.limits.task_queue bounds the queue: past it an
// arriving event is refused (503) and an event whose work has just failed
// is dropped, also logged and counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "db/pool.hpp"
#include "db/records.hpp"
#include "handling/route.hpp"
#include "support/kt_error.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::handling {

// EventWork (handling/route.hpp), the work of one accepted event, returns
// an error only when the database could not be reached before anything of
// the event was sent, pushed or forwarded (WaitForDatabase); it is then run
// again from the start. Every other failure it logs itself and returns
// nothing.

// Whether a work should hand err back for a retry: the database could not
// be reached (db::IsUnreachable), as opposed to a statement that failed.
inline bool WaitForDatabase(const KTError& err) { return db::IsUnreachable(err); }

// One step of an event's work: its value, or what ends the work instead:
// nothing more after a failure that was logged, or the error to return for
// a retry when the database could not be reached.
template <class T>
struct Step {
  std::optional<T> value;
  KTError retry;

  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  T* operator->() { return &*value; }
};

// The step of a result: an unreachable database is handed back for a
// retry without a log line; any other failure goes to logFailure(err).
template <class T, class LogFailure>
Step<T> StepOf(Result<T> result, LogFailure&& logFailure) {
  if (!result.err) return {std::move(result.value), {}};
  if (WaitForDatabase(result.err)) return {std::nullopt, result.err};
  logFailure(result.err);
  return {};
}

// The actor's login session (handling::FetchSession); any failure but an
// unreachable database is logged, tagged path, as "failed to fetch session
// information: sessionID:[%s]".
Step<db::Session> FetchEventSession(std::string_view path, const std::string& sessionID);

// Accepts an event's work: runs it on a task of the default pool now or,
// while events wait for the database, queues it behind them. False when it
// cannot be taken (the task queue or the wait queue is full): the caller
// answers 503. path tags the log lines about the event. The drainer of the
// waiting events runs on a task of the pools it was started with.
[[nodiscard]] bool StartEventWork(tasks::Pools& pools, std::string_view path, EventWork work);

// Events waiting for the database now, the one being tried included.
std::size_t EventsWaitingForDatabase();

}  // namespace kestrova::handling
