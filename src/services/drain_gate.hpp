// A server's graceful stop, as its sessions and its health check see it.
// The server owns one and moves it through the phases; the sessions read it
// without a lock on every request and frame, /health on every check.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrova::services {

// The phases in the order a stop goes through them.
//   Serving:   the usual.
//   Finishing: no new connections; HTTP answers close their connection;
//              WebSocket messages that arrive are dropped unread; what is
//              under way goes on; /health answers 503.
//   Closing:   as Finishing, and every WebSocket is closed with 1001
//              (going away) at its loop's next tick, within a second.
enum class DrainPhase : std::uint8_t { Serving, Finishing, Closing };

class DrainGate {
 public:
  DrainGate() = default;
  DrainGate(const DrainGate&) = delete;
  DrainGate& operator=(const DrainGate&) = delete;

  DrainPhase Phase() const { return phase_.load(std::memory_order_relaxed); }
  bool Draining() const { return Phase() != DrainPhase::Serving; }

  // Serving to Finishing; a later call changes nothing.
  void BeginDrain() {
    auto expected = DrainPhase::Serving;
    phase_.compare_exchange_strong(expected, DrainPhase::Finishing);
  }
  void CloseWebSockets() { phase_.store(DrainPhase::Closing); }

  // Held by an HTTP session from a request's dispatch until its answer is
  // written (or the connection ends), so that a stop can wait for answers
  // under way.
  class Request {
   public:
    explicit Request(DrainGate& gate) : gate_(gate) {
      gate_.requests_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Request() { gate_.requests_.fetch_sub(1, std::memory_order_release); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    DrainGate& gate_;
  };
  std::size_t RequestsInFlight() const { return requests_.load(std::memory_order_acquire); }

 private:
  std::atomic<DrainPhase> phase_{DrainPhase::Serving};
  std::atomic<std::size_t> requests_{0};
};

}  // namespace kestrova::services
