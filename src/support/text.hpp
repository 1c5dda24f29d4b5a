// Small text helpers used across folders.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::support {

// n in decimal, appended to out: for text built on a hot path, where a
// general formatter costs more than the digits.
template <std::integral N>
void AppendDecimal(std::string& out, N n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// ASCII case-insensitive equality (what JSON key matching needs).
bool EqualFold(std::string_view a, std::string_view b);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE",
// "false", "False"; anything else is unreadable.
std::optional<bool> ParseBool(std::string_view text);

// True when any non-empty element of list occurs inside text.
bool Contains(std::string_view text, const std::vector<std::string>& list);

bool IsIOSUserAgent(std::string_view userAgent);
bool IsAndroidUserAgent(std::string_view userAgent);

std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

std::string ToLower(std::string_view s);

// s without the blanks and tabs around it (HTTP's optional white space).
std::string_view TrimBlanks(std::string_view s);

// Local time as 2024-05-01T09:30:00.123+09:00.
std::string FormatLocalTimeMillis(std::chrono::system_clock::time_point t);
// The same, appended to out: a log writer stamps into its buffer in place.
void AppendLocalTimeMillis(std::string& out, std::chrono::system_clock::time_point t);
// Local time as RFC 3339 without fractions: 2024-05-01T09:30:00+09:00.
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

// A 20-character, time-ordered unique identifier: 4 bytes of Unix seconds,
// 3 of machine id, 2 of process id and 3 of an atomic counter that starts at
// a random value, in base 32 ("0123456789abcdefghijklmnopqrstuv").
std::string NewEventID();
std::string EventIDAt(std::chrono::system_clock::time_point t);

}  // namespace kestrova::support
