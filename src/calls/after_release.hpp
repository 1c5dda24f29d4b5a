// Work that has to wait until the registry view is let go.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "services/services.hpp"
#include "support/kt_error.hpp"

namespace kestrova::calls {

// While a registry view is held nothing may be logged, queried or posted
// to another server. The call code notes such steps here, in the order the
// call sequence reaches them, and runs them once the view is released. It
// never runs them by itself: an AfterRelease declared inside the view's
// scope would otherwise run its steps under the lock. The steps reach the
// services through Services(): the pools they forward on, push dispatch.
class AfterRelease {
 public:
  explicit AfterRelease(const services::Services& services) : services_(services) {}

  const services::Services& Services() const { return services_; }

  void Add(std::function<void()> step) { steps_.push_back({std::move(step), false}); }
  // A step that waits on another server: it and the steps after it run in
  // order on the forwarding pool, so that no worker of the default pool
  // waits on a peer. They take the hold of the task that runs them along,
  // so a connection reads its next frame only once they are done.
  void AddWaitingOnPeer(std::function<void()> step) { steps_.push_back({std::move(step), true}); }
  void LogError(std::string name, KTError err, std::string message = {});
  void LogInfo(std::string name, std::string message);

  // Runs the steps in order and forgets them, from the first step that
  // waits on a peer on the forwarding pool. A step that throws does not
  // keep the later ones from running; the fault is logged as "panic".
  void Run();

 private:
  services::Services services_;
  struct Step {
    std::function<void()> run;
    bool waitsOnPeer = false;
  };
  std::vector<Step> steps_;
};

}  // namespace kestrova::calls
