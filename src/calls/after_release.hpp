// Work that has to wait until the registry view is let go.
#pragma once

#include "support/kt_error.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kestrova::calls {

// While a registry view is held nothing may be logged, queried or posted
// to another server. The call code notes such steps here, in the order the
// call sequence reaches them, and runs them once the view is released. It
// never runs them by itself: an AfterRelease declared inside the view's
// scope would otherwise run its steps under the lock.
class AfterRelease {
 public:
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void LogError(std::string name, KTError err, std::string message = {});
  void LogInfo(std::string name, std::string message);

  // Runs the steps in order and forgets them. A step that throws does not
  // keep the later ones from running; the fault is logged as "panic".
  void Run();

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace kestrova::calls
