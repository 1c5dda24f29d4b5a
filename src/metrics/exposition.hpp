// The pieces of the Prometheus text exposition format (version 0.0.4) that
// the registry writes: names, escaping, numbers.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::metrics {

// The content type of a scrape's answer.
inline constexpr const char* ExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not beginning with "__" (reserved).
bool ValidLabelName(std::string_view name);

// Inside the double quotes of a label value: backslash, double quote and
// line feed escaped as \\, \" and \n.
void AppendLabelValue(std::string& out, std::string_view value);
// The text of a HELP line: backslash and line feed escaped.
void AppendHelp(std::string& out, std::string_view help);
// A sample value or bucket bound: the shortest text that reads back as the
// same double; NaN, +Inf and -Inf spelled as the format wants them.
void AppendDouble(std::string& out, double value);
void AppendUnsigned(std::string& out, unsigned long long value);

}  // namespace kestrova::metrics
