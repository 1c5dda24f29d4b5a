#include "startup/drain.hpp"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>

#include "logging/logger.hpp"
#include "outbound/http2_client.hpp"
#include "realtime/connection.hpp"
#include "realtime/server.hpp"

namespace kestrova::startup {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the drain looks at what is still under way.
constexpr milliseconds PollPeriod{20};

// The work of events already accepted: HTTP answers, tasks, and pushes on
// the wire (whose answers may still change stored device tokens).
bool workDone(realtime::Server& server) {
  return server.Drain().RequestsInFlight() == 0 && server.Tasks().AllIdle() &&
         outbound::Http2RequestsInFlight() == 0;
}

// Waits until done() holds or the deadline passes, looking every
// PollPeriod; false when a further signal of the set arrived meanwhile.
bool waitUntil(const sigset_t& signals, Clock::time_point deadline,
               const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    auto now = Clock::now();
    if (now >= deadline) return true;
    auto wait = std::min<Clock::duration>(deadline - now, PollPeriod);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (sigtimedwait(&signals, nullptr, &ts) > 0) return false;
    // EAGAIN: the wait is over; EINTR: another signal, look again.
  }
}

void flushLogs() {
  for (const char* category : {"info", "error", "debug"}) {
    if (auto* writer = logging::Logger::Instance().GetWriter(category)) writer->Flush();
  }
}

}  // namespace

void NotifyReady() { sd_notify(0, "READY=1"); }
void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

void Serving::Set(std::shared_ptr<realtime::Server> server) {
  std::lock_guard lock(mutex_);
  server_ = std::move(server);
}

std::shared_ptr<realtime::Server> Serving::Get() const {
  std::lock_guard lock(mutex_);
  return server_;
}

void Drain(const Serving& serving, milliseconds timeout) {
  NotifyStopping();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (auto server = serving.Get()) {
    auto deadline = Clock::now() + timeout;
    auto closing = std::min<milliseconds>(milliseconds(2000), timeout / 2);
    server->BeginDrain();
    // A second signal ends the process at once: the caller exits.
    if (!waitUntil(signals, deadline - closing, [&] { return workDone(*server); })) return;
    server->CloseWebSockets();
    if (!waitUntil(signals, deadline,
                   [&] { return realtime::OpenWebSockets().Value() <= 0 && workDone(*server); })) {
      return;
    }
  }
  flushLogs();
}

}  // namespace kestrova::startup
