/*
 * Writes JSON text from Boost.JSON values and reads it back, with decoders for fields that peers
 * send in more than one shape. Encode and EncodeTo share one recursive writer, which takes strings
 * and doubles through formatters of their own so that the output follows fixed rules.
 * DecodeJsonNumber accepts an integer or its text, and DecodeMaybeStringArray unwraps lists that
 * were encoded as text, possibly several times over. The list decoder charges its copies to the
 * parse budget of the current thread, so it can end in BudgetExceeded instead of a result.
 */
#include "support/json.hpp"

#include "support/json_budget.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrova::support {

namespace {

// Plain bytes are not copied one at a time: start marks the first byte not yet written, and each
// escape first flushes the run from start to i. Bytes from 0x80 up pass through unchanged, apart
// from the two separators handled below.
void escapeString(std::string& out, std::string_view s, bool escapeHtml) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    char buf[7];
    if (c == '"') rep = "\\\"";
    else if (c == '\\') rep = "\\\\";
    else if (c == '\n') rep = "\\n";
    else if (c == '\r') rep = "\\r";
    else if (c == '\t') rep = "\\t";
    else if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
      buf[0] = '\\'; buf[1] = 'u'; buf[2] = '0'; buf[3] = '0';
      buf[4] = hex[c >> 4]; buf[5] = hex[c & 0xF]; buf[6] = 0;
      rep = buf;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 break JavaScript string literals.
      out.append(s.data() + start, i - start);
      // The two characters are E2 80 A8 and E2 80 A9 in UTF-8; masking the lowest bit of the third
      // byte matches both, and its value picks the escape. They are escaped whatever escapeHtml
      // says.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own increment passes the last one.
      i += 2;
      start = i + 1;
      continue;
    }
    if (rep) {
      out.append(s.data() + start, i - start);
      out += rep;
      start = i + 1;
    }
  }
  // The tail after the last escape, or the whole string when nothing needed one.
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// A number as our peers' encoder writes it: the shortest digits that read
// back as the same double, in plain decimal notation for magnitudes from
// 1e-6 up to 1e21 (17, 0.5, 100000000000000000000) and in exponent notation
// outside (1e+21, 1e-7). JSON has no infinity or NaN; they are written as
// null rather than as text no reader accepts.
void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char sci[32];
  // Without a precision, to_chars gives the shortest digits that read back as the same double; at
  // most 24 characters, so the buffer cannot run out.
  auto end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  std::string_view text(sci, static_cast<std::size_t>(end - sci));
  double magnitude = std::fabs(d);
  // Zero is below 1e-6 but belongs to plain notation, so it is excluded here and comes out as 0.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // "1e-07" is written "1e-7"; positive exponents keep two digits.
    std::size_t n = text.size();
    // For 1e-07, n is 5: the text up to "1e-" is kept, the zero dropped and the 7 added. 1e-10 has
    // no zero to drop and is written as it stands.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
    } else {
      out.append(text);
    }
    return;
  }
  // d.ddde[+-]x: the digits and the power of ten of the first one.
  if (text.front() == '-') {
    // The sign goes out first so that the digit handling below sees only the magnitude; negative
    // zero therefore keeps its sign, as -0.
    out.push_back('-');
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp = text.substr(e + 1);
  // from_chars does not accept a leading plus sign and would leave the exponent at 0.
  if (exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  // 0.05 arrives as 5e-02: the exponent -2 gives one zero after the point, then the digit 5.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // The number of digits before the point. 1234.5 arrives as 1.2345e+03, so four of its five
  // digits come first, then ".5"; 100 arrives as 1e+02, so its single digit is padded with two
  // zeros.
  auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out.push_back('.');
    out.append(digits, whole, std::string::npos);
  }
}

void newline(std::string& out, const EncodeOptions& o, int depth) {
  // An indent of zero or less gives compact output: no line breaks here, and no blank after the
  // colon in encode.
  if (o.indent <= 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(o.indent * depth), ' ');
}

// Appends v to out and calls itself for nested values. depth is the level of the line holding the
// closing bracket, with members one level deeper; with indent 4, the members of the outermost
// object start at column 4.
void encode(std::string& out, const json::value& v, const EncodeOptions& o, int depth) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case json::kind::double_: appendDouble(out, v.get_double()); break;
    case json::kind::string: escapeString(out, v.get_string(), o.escapeHtml); break;
    case json::kind::array: {
      const auto& a = v.get_array();
      // An empty array or object stays on one line as a bare pair of brackets, even in indented
      // output.
      if (a.empty()) { out += "[]"; break; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, o, depth + 1);
        encode(out, e, o, depth + 1);
      }
      newline(out, o, depth);
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) { out += "{}"; break; }
      // Pointers are sorted, not the members, so the const object is neither copied nor reordered.
      // Keys compare byte by byte, which puts "Z" before "a".
      std::vector<const json::key_value_pair*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      if (o.sortKeys) {
        std::sort(items.begin(), items.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
      }
      out.push_back('{');
      bool first = true;
      for (const auto* kv : items) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, o, depth + 1);
        escapeString(out, kv->key(), o.escapeHtml);
        out.push_back(':');
        if (o.indent > 0) out.push_back(' ');
        encode(out, kv->value(), o, depth + 1);
      }
      newline(out, o, depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

// Appends to what out already holds, where Encode starts from an empty string.
void EncodeTo(std::string& out, const json::value& v, const EncodeOptions& opts) {
  encode(out, v, opts, 0);
}

std::string Encode(const json::value& v, const EncodeOptions& opts) {
  std::string out;
  encode(out, v, opts, 0);
  return out;
}

Result<json::value> Parse(std::string_view text) { return Parse(text, {}); }

Result<json::value> Parse(std::string_view text, json::storage_ptr sp) {
  // With an error code given, malformed text is reported through ec and becomes the returned error
  // instead of an exception. The text must be one complete JSON value; anything but white space
  // after it is an error.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, std::move(sp));
  if (ec) return {{}, KTError::New(ec.message())};
  return {std::move(v), {}};
}

// The three numeric kinds share one name, because the distinction is Boost's and JSON itself has a
// single number type.
std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);  // a sign is part of a decimal integer
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: "12a" stops at the a and is refused, as are blanks, a lone
  // "+" and values outside the 64-bit range.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  // With its plus sign removed, "+-5" would otherwise be read as -5.
  if (text.front() == '+' && (digits.front() == '-' || digits.front() == '+')) return std::nullopt;
  return value;
}

// Returns the error text, empty on success; out is changed only on success.
std::string DecodeJsonNumber(const json::value& v, JsonNumber& out) {
  switch (v.kind()) {
    case json::kind::int64: out.Value = v.get_int64(); return {};
    // Boost's parser uses this kind only for integers above the int64 maximum, so there is no
    // value to keep.
    case json::kind::uint64:
      return fmt::format("json: cannot unmarshal number {} into Go value of type int64",
                         v.get_uint64());
    // Refused even when the value is whole: 3.0 is a double and does not count as 3.
    case json::kind::double_:
      return fmt::format("json: cannot unmarshal number {} into Go value of type int64",
                         v.get_double());
    case json::kind::string: {
      auto parsed = ParseInt64(std::string_view(v.get_string()));
      if (!parsed) {
        return fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax",
                           std::string_view(v.get_string()));
      }
      out.Value = *parsed;
      return {};
    }
    default:
      return fmt::format("json: cannot unmarshal {} into Go value of type int64", KindName(v));
  }
}

const std::vector<std::string>& MaybeStringArray::List() const {
  // One shared empty list lets the method return a reference even when Values is absent.
  static const std::vector<std::string> empty;
  return Values ? *Values : empty;
}

namespace {

// Whether every element is a text or null, the shape a list of texts has.
bool allTexts(const json::array& a) {
  // True for an empty array as well, which therefore decodes to an empty list.
  return std::all_of(a.begin(), a.end(), [](const json::value& e) { return e.is_string() || e.is_null(); });
}

// The elements as texts, null as the empty text; charged to the thread's
// parse budget.
std::vector<std::string> textsOf(const json::array& a) {
  // The charge comes before the reservation, so that a list beyond the budget is stopped before
  // its memory is taken; each text's own storage is charged likewise before the copy.
  ChargeCurrent(a.size() * sizeof(std::string));
  std::vector<std::string> out;
  out.reserve(a.size());
  for (const auto& e : a) {
    if (e.is_string()) {
      ChargeCurrent(StringHeap(e.get_string().size()));
      out.emplace_back(e.get_string());
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// One step of the decoding loop, with its DOM charged to the thread's
// parse budget when there is one.
json::value parseStep(std::string_view text, boost::system::error_code& ec) {
  if (auto* budget = ParseBudget::Current()) {
    auto [v, err] = Parse(text, *budget);
    // Checked before err, since a parse cut short by the budget must not pass for malformed text,
    // which the loop would quietly keep as a plain entry.
    if (budget->Failed() != ParseBudget::Failure::None) throw BudgetExceeded();
    if (err) ec = json::make_error_code(json::error::syntax);
    // v is a structured binding, which a return statement would copy without the explicit move.
    return std::move(v);
  }
  return json::parse(text, ec);
}

}  // namespace

// Gives the same list as decoding the value's raw text, without encoding it first when it is null
// or an array of texts. ["a","b"] is taken directly, while a sole element such as "[\"a\",\"b\"]"
// is decoded once more and also yields a and b.
MaybeStringArray DecodeMaybeStringArray(const json::value& v) {
  if (v.is_null()) return MaybeStringArray{std::vector<std::string>{}};
  if (v.is_array() && allTexts(v.get_array())) {
    const auto& a = v.get_array();
    if (a.size() != 1) return MaybeStringArray{textsOf(a)};
    // One element: its text is decoded again, as the raw form would be.
    if (a.front().is_null()) return MaybeStringArray{std::vector<std::string>{}};
    return DecodeMaybeStringArray(std::string_view(a.front().get_string()));
  }
  // Anything else, such as a number, an object or a mixed array, goes through its text: 5 becomes
  // the single entry "5". HTML escaping is off so that "<" stays as it is in that entry.
  std::string raw = Encode(v, EncodeOptions{.escapeHtml = false});
  ChargeCurrent(StringHeap(raw.size()));
  return DecodeMaybeStringArray(raw);
}

MaybeStringArray DecodeMaybeStringArray(std::string_view rawJson) {
  ChargeCurrent(sizeof(std::string) + StringHeap(rawJson.size()));
  std::vector<std::string> list{std::string(rawJson)};
  // A list of exactly one entry may itself be an encoded list, so it is decoded again until there
  // are none or several, or the entry is no list. Each round strips at least the brackets and
  // quotes, so the text shrinks and the loop ends.
  while (list.size() == 1) {
    boost::system::error_code ec;
    json::value v = parseStep(list.front(), ec);
    std::vector<std::string> decoded;
    bool ok = !ec;
    if (ok && v.is_array()) {
      if (allTexts(v.get_array())) {
        decoded = textsOf(v.get_array());
      } else {
        ok = false;
      }
    } else if (ok && v.is_null()) {
      // null decodes to an empty list
    } else {
      // A valid number, string, boolean or object is not a list either, so the entry is kept as
      // text: ["12"] yields "12".
      ok = false;
    }
    if (!ok) {
      // A sole empty text means no entries, so [""] gives an empty list; any other undecodable
      // text stays as the one entry.
      if (list.front().empty()) list.clear();
      break;
    }
    list = std::move(decoded);
  }
  return MaybeStringArray{std::move(list)};
}

}  // namespace kestrova::support
