// A push platform whose credentials are missing or unusable: said once at
// start-up, then at most once a minute with the number of pushes skipped
// since, never with a trace file. A server set up without push (a test
// installation, a site without the apps) would otherwise log an error and
// write a trace file for every push and platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "support/kt_error.hpp"

namespace kestrova::push {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class MissingCredentials {
 public:
  static constexpr std::chrono::minutes Interval{1};

  // platform: as the lines name it ("iOS", "Android").
  explicit MissingCredentials(std::string platform, SteadyClock clock = {});

  // At start-up, when the platform cannot be sent to, on the info log:
  // "push notifications to iOS are not sent: no usable credentials:
  // error:[...]".
  void ReportAtStart(const KTError& why);
  // One push not sent to the platform. Counted; written to the error log
  // as one line with the count when no line was written in the last minute
  // (the first push without a start-up line is written at once).
  void Skipped(const KTError& why);

 private:
  std::chrono::steady_clock::time_point now() const;

  const std::string platform_;
  const SteadyClock clock_;
  std::mutex mutex_;  // guards the fields below
  std::uint64_t skipped_ = 0;  // since the last line
  std::optional<std::chrono::steady_clock::time_point> lastLine_;
};

}  // namespace kestrova::push
