#include "startup/main.hpp"

#include "logging/log.hpp"

namespace kestrova::startup {

int Main(int, char**) {
  logging::Info("", "not yet");
  return 0;
}

}  // namespace kestrova::startup
