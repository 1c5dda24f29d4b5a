// A graceful stop on SIGTERM or SIGINT, and the readiness messages of a
// systemd service (Type=notify). Outside systemd (no NOTIFY_SOCKET in the
// environment) the messages are not sent and nothing else changes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace kestrova::realtime {
class Server;
}

namespace kestrova::startup {

// "READY=1": the listener is bound. "STOPPING=1": a stop has begun.
void NotifyReady();
void NotifyStopping();

// The server Execute runs, for the stop to reach from the main thread;
// set once it is assembled, null before.
class Serving {
 public:
  void Set(std::shared_ptr<realtime::Server> server);
  std::shared_ptr<realtime::Server> Get() const;

 private:
  mutable std::mutex mutex_;  // guards server_
  std::shared_ptr<realtime::Server> server_;
};

// Called on the main thread, with SIGTERM and SIGINT blocked in every
// thread, once the first of them has arrived. In order, each step bounded by the
// timeout as a whole:
//   1. the listeners (the public one and the internal one) close;
//      /health answers 503; HTTP answers close their
//      connections; WebSocket messages are no longer taken;
//   2. the HTTP requests being answered and every task queued or running
//      (the background work of accepted events, deliveries, pushes,
//      forwards) are waited for;
//   3. every WebSocket is closed with 1001 (going away), and the closes
//      and their disconnect callbacks are waited for;
//   4. the log files are flushed.
// Step 2 may use the timeout only up to the last part kept for step 3
// (two seconds, or half the timeout when it is shorter). Returns when done
// or at once when a second SIGTERM or SIGINT arrives (the log files are
// not flushed then). While the server is still starting there is nothing
// to drain: only the log files are flushed.
void Drain(const Serving& serving, std::chrono::milliseconds timeout);

}  // namespace kestrova::startup
