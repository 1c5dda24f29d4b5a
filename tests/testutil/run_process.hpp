// Runs a program to its end and collects what it wrote: for tests that
// drive the real executable.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kestrova::testutil {

struct ProcessResult {
  int exitStatus = -1;  // -1 when killed at the deadline or by a signal
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string workingDir;                     // empty: inherit
  std::map<std::string, std::string> setEnv;  // added to the environment
  std::vector<std::string> unsetEnv;          // removed from it
  std::chrono::milliseconds deadline{60000};  // killed after this
};

// argv[0] is the program path. The child is always reaped.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace kestrova::testutil
