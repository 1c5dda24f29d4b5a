// The access log: one line per HTTP request, written through the info
// category's writer so that its lines and the info log's never interleave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrova::realtime {

// A duration as operators read it elsewhere in the logs: 1.234ms, 512µs,
// 3.5s, 2m1.5s.
std::string FormatDuration(std::chrono::nanoseconds d);

struct AccessEntry {
  std::string_view clientIP;
  std::string_view method;
  std::string_view path;
  std::string_view proto;
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view userAgent;
  std::string_view errors;
};

std::string FormatAccessLine(const AccessEntry& e);
// Writes the line (nothing for the WebSocket path "/").
void WriteAccessLog(const AccessEntry& e);

}  // namespace kestrova::realtime
