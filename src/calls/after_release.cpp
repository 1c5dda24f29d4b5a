#include "calls/after_release.hpp"

#include "logging/log.hpp"

namespace kestrova::calls {

void AfterRelease::LogError(std::string name, KTError err, std::string message) {
  Add([name = std::move(name), err = std::move(err), message = std::move(message)] {
    logging::Error(name, err, message);
  });
}

void AfterRelease::LogInfo(std::string name, std::string message) {
  Add([name = std::move(name), message = std::move(message)] { logging::Info(name, message); });
}

void AfterRelease::Run() {
  auto steps = std::move(steps_);
  steps_.clear();
  for (auto& step : steps) {
    try {
      step();
    } catch (const std::exception& e) {
      logging::Error("panic", KTError::New(e.what()), "");
    }
  }
}

}  // namespace kestrova::calls
