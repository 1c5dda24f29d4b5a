#include "realtime/access_log.hpp"

#include "logging/logger.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>

namespace kestrova::realtime {

namespace {

// value / unit with up to digits fraction digits, trailing zeros trimmed.
std::string fraction(std::uint64_t value, std::uint64_t unit, int digits) {
  std::string out = fmt::format("{}", value / unit);
  std::uint64_t rest = value % unit;
  if (rest == 0) return out;
  std::string frac = fmt::format("{:0{}}", rest, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return out + "." + frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  std::string sign;
  std::uint64_t u = 0;
  if (n < 0) {
    sign = "-";
    u = static_cast<std::uint64_t>(-(n + 1)) + 1;
  } else {
    u = static_cast<std::uint64_t>(n);
  }
  if (u == 0) return "0s";
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1000000) return sign + fraction(u, 1000, 3) + "µs";
  if (u < 1000000000) return sign + fraction(u, 1000000, 6) + "ms";
  std::uint64_t totalSeconds = u / 1000000000;
  std::uint64_t nanos = u % 1000000000;
  std::uint64_t hours = totalSeconds / 3600;
  std::uint64_t minutes = (totalSeconds / 60) % 60;
  std::uint64_t seconds = totalSeconds % 60;
  std::string out = sign;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += fraction(seconds * 1000000000 + nanos, 1000000000, 9) + "s";
  return out;
}

std::string FormatAccessLine(const AccessEntry& e) {
  return fmt::format("- [{}] \"{} {} {}\" {} {} [{}] \"{}\"\n", e.clientIP, e.method, e.path,
                     e.proto, e.status, FormatDuration(e.latency), e.userAgent, e.errors);
}

void WriteAccessLog(const AccessEntry& e) {
  if (e.path == "/") return;
  std::string line = FormatAccessLine(e);
  if (auto* writer = logging::Logger::Instance().GetWriter("info")) {
    writer->Write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace kestrova::realtime
