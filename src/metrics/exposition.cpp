/*
 * Checks names and appends escaped text and numbers for the Prometheus text format. The append
 * functions add to the caller's string and leave what it already holds, so a line can be built up
 * piece by piece; they do no name checking themselves.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace kestrova::metrics {

namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit is accepted from the second character on: "p99" passes and "99p" does not.
    if (!(letter(c) || c == ':' || (i > 0 && digit(c)))) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(letter(c) || (i > 0 && digit(c)))) return false;
  }
  return true;
}

void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
}

// Double quotes stay as they are, since help text is not enclosed in them as label values are.
void AppendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
}

void AppendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Plain decimals where they stay short (0.0001 rather than 1e-04, as
  // people write bucket bounds); the exponent form for the rest.
  char buf[64];
  double magnitude = std::fabs(value);
  // Without a precision, to_chars gives the shortest digits that read back as the same value in
  // either form. So 250000 stays "250000", while 1e15 falls outside the range and becomes "1e+15".
  // Zero is tested separately because it lies below the lower limit.
  auto format = (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e15)) ? std::chars_format::fixed
                                                                           : std::chars_format::general;
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, format);
  if (ec != std::errc()) {
    out += "NaN";
    return;
  }
  out.append(buf, end);
}

void AppendUnsigned(std::string& out, unsigned long long value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  (void)ec;  // 32 bytes hold any 64-bit number
  out.append(buf, end);
}

}  // namespace kestrova::metrics
