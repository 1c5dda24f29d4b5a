/*
 * Builds the text of an access line in a single string and hands it over in one write.
 * WriteAccessLog filters and picks the destination, FormatAccessLine lays out the fields, and
 * appendDuration chooses the unit for the latency, with appendFraction printing its decimals.
 */
#include "realtime/access_log.hpp"

#include "logging/logger.hpp"
#include "support/text.hpp"

#include <cstdint>
#include <cstdio>

namespace kestrova::realtime {

namespace {

// value / unit with up to digits fraction digits, trailing zeros trimmed.
void appendFraction(std::string& out, std::uint64_t value, std::uint64_t unit, int digits) {
  // unit must be 10 to the power of digits, and digits at most 9 to fit frac. For 1050, 1000 and 3
  // the rest is 50, stored as "050" and trimmed to "05", which gives "1.05".
  support::AppendDecimal(out, value / unit);
  std::uint64_t rest = value % unit;
  if (rest == 0) return;
  char frac[9];
  for (int i = digits - 1; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  int len = digits;
  while (len > 0 && frac[len - 1] == '0') --len;
  out.push_back('.');
  out.append(frac, static_cast<std::size_t>(len));
}

// Every request writes one access line: built by hand, it costs a fraction
// of a general formatter's work.
void appendDuration(std::string& out, std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  std::uint64_t u = 0;
  if (n < 0) {
    out.push_back('-');
    // Adding 1 before negating keeps the smallest 64-bit value from overflowing; -1500 becomes
    // 1499 and then 1500.
    u = static_cast<std::uint64_t>(-(n + 1)) + 1;
  } else {
    u = static_cast<std::uint64_t>(n);
  }
  if (u == 0) {
    out.append("0s");
  } else if (u < 1000) {
    support::AppendDecimal(out, u);
    out.append("ns");
  } else if (u < 1000000) {
    appendFraction(out, u, 1000, 3);
    out.append("µs");
  } else if (u < 1000000000) {
    appendFraction(out, u, 1000000, 6);
    out.append("ms");
  } else {
    std::uint64_t totalSeconds = u / 1000000000;
    std::uint64_t hours = totalSeconds / 3600;
    std::uint64_t minutes = (totalSeconds / 60) % 60;
    if (hours > 0) {
      support::AppendDecimal(out, hours);
      out.push_back('h');
    }
    // Minutes are kept once there are hours, so exactly one hour reads "1h0m0s".
    if (hours > 0 || minutes > 0) {
      support::AppendDecimal(out, minutes);
      out.push_back('m');
    }
    // Joins the seconds left over from the minutes with the nanoseconds: 121.5 s leaves
    // 1,500,000,000 after "2m" and prints "1.5".
    appendFraction(out, (totalSeconds % 60) * 1000000000 + u % 1000000000, 1000000000, 9);
    out.push_back('s');
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  appendDuration(out, d);
  return out;
}

std::string FormatAccessLine(const AccessEntry& e) {
  std::string out;
  out.reserve(64 + e.clientIP.size() + e.path.size() + e.userAgent.size() + e.errors.size());
  out.append("- [").append(e.clientIP).append("] \"");
  out.append(e.method).append(" ").append(e.path).append(" ").append(e.proto).append("\" ");
  support::AppendDecimal(out, e.status);
  out.push_back(' ');
  appendDuration(out, e.latency);
  out.append(" [").append(e.userAgent).append("] \"").append(e.errors).append("\"\n");
  return out;
}

void WriteAccessLog(const AccessEntry& e) {
  if (e.path == "/") return;
  std::string line = FormatAccessLine(e);
  // Without an info writer the line goes to stdout and is flushed at once.
  if (auto* writer = logging::Logger::Instance().GetWriter("info")) {
    writer->Write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace kestrova::realtime
