#include "push/credential_report.hpp"

#include "logging/log.hpp"

namespace kestrova::push {

namespace {

constexpr std::string_view logTag = "sendPushNotification";

}  // namespace

MissingCredentials::MissingCredentials(std::string platform, SteadyClock clock)
    : platform_(std::move(platform)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point MissingCredentials::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void MissingCredentials::ReportAtStart(const KTError& why) {
  {
    std::lock_guard lock(mutex_);
    lastLine_ = now();
  }
  // A notice, not an error: an installation may well run without one of
  // the apps. The pushes it costs are counted on the error log.
  logging::Infof(logTag, "push notifications to {} are not sent: no usable credentials: error:[{}]", platform_,
                 why.Error());
}

void MissingCredentials::Skipped(const KTError& why) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    ++skipped_;
    auto t = now();
    if (lastLine_ && t - *lastLine_ < Interval) return;
    lastLine_ = t;
    count = skipped_;
    skipped_ = 0;
  }
  // Without a KTError: the cause is a setting, and a trace file would show
  // nothing more.
  logging::Errorf(logTag, KTError{},
                  "push notifications to {} skipped: no usable credentials: pushes:[{}] error:[{}]",
                  platform_, count, why.Error());
}

}  // namespace kestrova::push
