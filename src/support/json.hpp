// JSON helpers shared by every folder: encoding with the conventions our
// peers rely on, and the two lenient value types JsonNumber and
// MaybeStringArray.
#pragma once

#include "support/kt_error.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::support {

namespace json = boost::json;

struct EncodeOptions {
  int indent = 0;           // 0: compact; otherwise spaces per level
  bool escapeHtml = true;   // <, > and & as \u003c, \u003e, \u0026
  bool sortKeys = false;    // objects in ascending byte order of keys (maps)
};

// Encodes a value. Objects keep their insertion order unless sortKeys is set.
std::string Encode(const json::value& v, const EncodeOptions& opts = {});
void EncodeTo(std::string& out, const json::value& v, const EncodeOptions& opts = {});
// A map-built frame: keys in ascending byte order at every level, compact.
inline std::string EncodeMap(const json::value& v) {
  return Encode(v, EncodeOptions{.indent = 0, .escapeHtml = true, .sortKeys = true});
}

// Parses one JSON text. The error text reads like a JSON decoder's own.
Result<json::value> Parse(std::string_view text);
// The same with the value's memory from sp (e.g. a stack buffer the caller
// drops with the value).
Result<json::value> Parse(std::string_view text, json::storage_ptr sp);

// The JSON kind of a value as decoders name it ("string", "number", ...).
std::string_view KindName(const json::value& v);

// A 64-bit signed integer read from a JSON number or from a JSON text
// holding a whole decimal integer; written as a plain number.
struct JsonNumber {
  std::int64_t Value = 0;
  JsonNumber() = default;
  JsonNumber(std::int64_t v) : Value(v) {}  // NOLINT: used like an integer
  operator std::int64_t() const { return Value; }
  bool operator==(const JsonNumber&) const = default;
};

// Reads a JsonNumber; an empty error text means success.
std::string DecodeJsonNumber(const json::value& v, JsonNumber& out);
// Reads a whole decimal integer that fits in 64 bits, nothing else.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// A list of texts read from any JSON value (see the decoding rule in
// json.cpp). Written as an array of texts, or null when never filled.
struct MaybeStringArray {
  std::optional<std::vector<std::string>> Values;

  bool Filled() const { return Values.has_value(); }
  const std::vector<std::string>& List() const;
  bool operator==(const MaybeStringArray&) const = default;
};

// rawJson is the value's JSON text as it stood in the request.
MaybeStringArray DecodeMaybeStringArray(std::string_view rawJson);
// The same from a decoded value: a list of texts is taken as it is, without
// writing it out and reading it again. Charges the thread's parse budget.
MaybeStringArray DecodeMaybeStringArray(const json::value& v);

}  // namespace kestrova::support
