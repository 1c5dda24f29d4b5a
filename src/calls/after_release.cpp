#include "calls/after_release.hpp"

#include <algorithm>
#include <memory>

#include "logging/log.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::calls {

void AfterRelease::LogError(std::string name, KTError err, std::string message) {
  Add([name = std::move(name), err = std::move(err), message = std::move(message)] {
    logging::Error(name, err, message);
  });
}

void AfterRelease::LogInfo(std::string name, std::string message) {
  Add([name = std::move(name), message = std::move(message)] { logging::Info(name, message); });
}

namespace {

template <class It>
void runSteps(It begin, It end) {
  for (auto it = begin; it != end; ++it) {
    try {
      it->run();
    } catch (const std::exception& e) {
      logging::Error("panic", KTError::New(e.what()), "");
    }
  }
}

}  // namespace

void AfterRelease::Run() {
  auto steps = std::make_shared<std::vector<Step>>(std::move(steps_));
  steps_.clear();
  auto waiting =
      std::find_if(steps->begin(), steps->end(), [](const Step& s) { return s.waitsOnPeer; });
  runSteps(steps->begin(), waiting);
  if (waiting == steps->end()) return;
  auto from = static_cast<std::size_t>(waiting - steps->begin());
  // Queued whatever the pool's bound: the steps end a call the registry
  // already shows as ended, and their number is bounded by the calls.
  services_.tasks.Forwarding().Post([steps, from, hold = tasks::TakeHold()] {
    runSteps(steps->begin() + static_cast<std::ptrdiff_t>(from), steps->end());
  });
}

}  // namespace kestrova::calls
