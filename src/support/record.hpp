// Record field tables. A record declares each field once:
//
//   struct Params {
//     std::string SessionID;
//     JsonNumber ChatID;
//     KT_RECORD(Params, KT_FIELD(SessionID, "session_id"),
//                       KT_FIELD(ChatID, "chat_id", OmitEmpty))
//   };
//
// and JSON decoding (DecodeRecord), JSON encoding (RecordToJson), form
// binding (BindForm) and the %+v rendering (PlusV) all come from that table.
// Decoding follows what the main application's encoder expects of us:
// unknown keys are ignored, a key matches exactly or else case-insensitively,
// a value of the wrong JSON type is an error (the other fields are still
// filled), and null leaves a plain field as it was and clears an optional one.
#pragma once

#include "support/json.hpp"
#include "support/json_budget.hpp"
#include "support/kt_error.hpp"
#include "support/text.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kestrova::support {

inline constexpr int OmitEmpty = 1;

template <class Rec, class M>
struct Field {
  std::string_view name;  // the field's name, for %+v
  std::string_view key;   // JSON key
  std::string_view form;  // form key
  M Rec::*member;
  bool omitEmpty;
};

template <class Rec, class M>
constexpr Field<Rec, M> MakeField(std::string_view name, std::string_view key, M Rec::*member,
                                  int flags = 0, std::string_view form = {}) {
  return Field<Rec, M>{name, key, form.empty() ? key : form, member, (flags & OmitEmpty) != 0};
}

#define KT_FIELD(Member, Key, ...) \
  ::kestrova::support::MakeField(#Member, Key, &Self::Member __VA_OPT__(, ) __VA_ARGS__)

#define KT_RECORD(Type, ...)                                         \
  using Self = Type;                                                 \
  static constexpr std::string_view RecordName = #Type;              \
  static constexpr auto Fields() { return std::make_tuple(__VA_ARGS__); }

template <class T>
concept Record = requires { T::Fields(); T::RecordName; };

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T> struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// ---------------------------------------------------------------------------
// Encoding

template <class T> json::value ToJson(const T& v);

template <Record T>
json::object RecordToJson(const T& rec);

using TimePoint = std::chrono::system_clock::time_point;
// A time as our peers' encoder writes it: RFC 3339 in local time with the
// fraction's trailing zeros dropped ("2024-05-01T09:30:00.5+09:00").
json::value TimeToJson(TimePoint t);
// A time in its %v form: "2024-05-01 09:30:00.5 +0900 JST".
void AppendTimePlusV(std::string& out, TimePoint t);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, JsonNumber>) return v.Value == 0;
  else if constexpr (std::is_same_v<T, MaybeStringArray>) return v.List().empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, json::object>) return v.empty();
  else if constexpr (std::is_same_v<T, json::value>) return v.is_null();
  else if constexpr (std::is_same_v<T, TimePoint>) return false;
  else return false;  // records are never empty
}

template <class T>
json::value ToJson(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return json::value(v);
  else if constexpr (std::is_same_v<T, bool>) return json::value(v);
  else if constexpr (std::is_integral_v<T>) return json::value(static_cast<std::int64_t>(v));
  else if constexpr (std::is_floating_point_v<T>) return json::value(static_cast<double>(v));
  else if constexpr (std::is_same_v<T, JsonNumber>) return json::value(v.Value);
  else if constexpr (std::is_same_v<T, MaybeStringArray>) {
    if (!v.Filled()) return nullptr;
    json::array a;
    for (const auto& s : v.List()) a.emplace_back(s);
    return a;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    return ToJson(*v);
  } else if constexpr (IsVector<T>::value) {
    json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToJson(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    json::object o;
    for (const auto& [k, e] : v) o[k] = ToJson(e);
    return o;
  } else if constexpr (std::is_same_v<T, json::value>) return v;
  else if constexpr (std::is_same_v<T, json::object>) return v;
  else if constexpr (std::is_same_v<T, TimePoint>) return TimeToJson(v);
  else if constexpr (Record<T>) return RecordToJson(v);
  else static_assert(sizeof(T) == 0, "no JSON encoding for this type");
}

template <Record T>
json::object RecordToJson(const T& rec) {
  json::object o;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& value = rec.*(f.member);
              if (f.omitEmpty && IsEmptyValue(value)) return;
              o[f.key] = ToJson(value);
            }(),
            ...);
      },
      T::Fields());
  return o;
}

// The JSON text of a record, fields in declaration order.
template <Record T>
std::string EncodeRecord(const T& rec) {
  return Encode(RecordToJson(rec));
}

// ---------------------------------------------------------------------------
// Decoding

// Decodes one value into out. Returns an empty text on success, else the
// type name that was expected (the caller builds the message).
template <class T> std::string FromJson(const json::value& v, T& out);

template <class T>
constexpr std::string_view GoTypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return "int";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, JsonNumber>) return "JsonNumber";
  else if constexpr (IsOptional<T>::value) return GoTypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "[]";
  else if constexpr (Record<T>) return T::RecordName;
  else return "map[string]interface {}";
}

struct DecodeError {
  std::string message;  // first error, as a JSON decoder words it
  explicit operator bool() const { return !message.empty(); }
};

template <Record T>
DecodeError DecodeRecordObject(const json::object& obj, T& rec);

template <class T>
std::string FromJson(const json::value& v, T& out) {
  auto wrong = [&] { return std::string(GoTypeName<T>()); };
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return {};
    if (!v.is_string()) return wrong();
    ChargeCurrent(StringHeap(v.get_string().size()));
    out.assign(v.get_string().data(), v.get_string().size());
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return {};
    if (!v.is_bool()) return wrong();
    out = v.get_bool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_null()) return {};
    if (v.is_int64()) { out = static_cast<T>(v.get_int64()); return {}; }
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<T>(v.get_uint64());
      return {};
    }
    return wrong();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return {};
    if (!v.is_number()) return wrong();
    out = static_cast<T>(v.to_number<double>());
    return {};
  } else if constexpr (std::is_same_v<T, JsonNumber>) {
    if (v.is_null()) return {};
    auto err = DecodeJsonNumber(v, out);
    return err.empty() ? std::string() : wrong();
  } else if constexpr (std::is_same_v<T, MaybeStringArray>) {
    out = DecodeMaybeStringArray(v);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) { out.reset(); return {}; }
    typename T::value_type inner{};
    if (out) inner = *out;
    auto err = FromJson(v, inner);
    out = std::move(inner);
    return err;
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) { out.clear(); return {}; }
    if (!v.is_array()) return wrong();
    T result;
    // Each element is charged as it is bound, the list's own block at once.
    ChargeCurrent(v.get_array().size() * sizeof(typename T::value_type));
    result.reserve(v.get_array().size());
    std::string first;
    for (const auto& e : v.get_array()) {
      typename T::value_type item{};
      auto err = FromJson(e, item);
      if (!err.empty() && first.empty()) first = err;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return first;
  } else if constexpr (IsStringMap<T>::value) {
    if (v.is_null()) { out.clear(); return {}; }
    if (!v.is_object()) return wrong();
    for (const auto& kv : v.get_object()) {
      // A map node with its key.
      ChargeCurrent(sizeof(typename T::value_type) + 32 + StringHeap(kv.key().size()));
      typename T::mapped_type item{};
      auto err = FromJson(kv.value(), item);
      if (!err.empty()) return err;
      out[std::string(kv.key())] = std::move(item);
    }
    return {};
  } else if constexpr (std::is_same_v<T, json::value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, json::object>) {
    if (v.is_null()) { out.clear(); return {}; }
    if (!v.is_object()) return wrong();
    out = v.get_object();
    return {};
  } else if constexpr (Record<T>) {
    if (v.is_null()) return {};
    if (!v.is_object()) return wrong();
    auto err = DecodeRecordObject(v.get_object(), out);
    return err.message;
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
}

// Calls fn(field) for the field that the JSON key names: the exact key
// first, else the first field whose key matches case-insensitively.
template <Record T, class Fn>
bool ForFieldByKey(std::string_view key, Fn&& fn) {
  bool found = false;
  std::apply([&](const auto&... f) { ((!found && f.key == key ? (fn(f), found = true) : false), ...); },
             T::Fields());
  if (found) return true;
  std::apply(
      [&](const auto&... f) {
        ((!found && EqualFold(f.key, key) ? (fn(f), found = true) : false), ...);
      },
      T::Fields());
  return found;
}

template <Record T>
DecodeError DecodeRecordObject(const json::object& obj, T& rec) {
  DecodeError first;
  for (const auto& kv : obj) {
    ForFieldByKey<T>(kv.key(), [&](const auto& f) {
      auto& member = rec.*(f.member);
      auto expected = FromJson(kv.value(), member);
      if (!expected.empty() && !first) {
        if (expected.starts_with("json: ")) {
          first.message = expected;
        } else {
          first.message = fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                      KindName(kv.value()), T::RecordName, f.key, expected);
        }
      }
    });
  }
  return first;
}

// A parsed JSON value that must be one object, into rec.
template <Record T>
KTError DecodeRecordValue(const json::value& v, T& rec) {
  if (!v.is_object()) {
    return KTError::Newf("json: cannot unmarshal {} into Go value of type {}", KindName(v),
                         T::RecordName);
  }
  auto derr = DecodeRecordObject(v.get_object(), rec);
  if (derr) return KTError::New(derr.message);
  return {};
}

// Decodes a JSON text that must hold one object into rec.
template <Record T>
KTError DecodeRecord(std::string_view text, T& rec) {
  // Requests are small: the decoded value lives on the stack, not the heap,
  // unless it outgrows the buffer.
  unsigned char buffer[4096];
  json::monotonic_resource memory(buffer, sizeof buffer);
  auto [v, err] = Parse(text, &memory);
  if (err) return err;
  return DecodeRecordValue(v, rec);
}

// The same with what the decoding allocates (the parser's stack, the DOM,
// the record's texts and list elements) charged to budget; a decode that
// does not fit stops with BudgetError.
template <Record T>
KTError DecodeRecord(std::string_view text, T& rec, ParseBudget& budget) {
  BudgetScope scope(budget);
  try {
    auto [v, err] = Parse(text, budget);
    if (err) return budget.Failed() == ParseBudget::Failure::None ? err : BudgetError(budget);
    return DecodeRecordValue(v, rec);
  } catch (const std::bad_alloc&) {
    return BudgetError(budget);
  }
}

// ---------------------------------------------------------------------------
// Form binding: a text field takes the first value of its key, a list field
// all values in order, a flag the boolean text forms (empty is false), an
// integer a decimal integer (empty is 0). An absent key leaves its field.

using FormValues = std::map<std::string, std::vector<std::string>>;

template <class T>
std::string FormValueInto(const std::vector<std::string>& values, T& out) {
  const std::string& first = values.front();
  if constexpr (std::is_same_v<T, std::string>) {
    out = first;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (first.empty()) { out = false; return {}; }
    auto b = ParseBool(first);
    if (!b) return fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", first);
    out = *b;
    return {};
  } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, JsonNumber>) {
    if (first.empty()) { out = 0; return {}; }
    auto n = ParseInt64(first);
    if (!n) return fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", first);
    if constexpr (std::is_same_v<T, JsonNumber>) out.Value = *n;
    else out = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (first.empty()) { out = 0; return {}; }
    try {
      std::size_t used = 0;
      double d = std::stod(first, &used);
      if (used != first.size()) throw std::invalid_argument("trailing");
      out = d;
    } catch (const std::exception&) {
      return fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", first);
    }
    return {};
  } else if constexpr (std::is_same_v<T, MaybeStringArray>) {
    out.Values = values;
    return {};
  } else if constexpr (IsVector<T>::value) {
    T result;
    for (const auto& v : values) {
      typename T::value_type item{};
      auto err = FormValueInto(std::vector<std::string>{v}, item);
      if (!err.empty()) return err;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    auto err = FormValueInto(values, inner);
    if (err.empty()) out = std::move(inner);
    return err;
  } else {
    // Maps, nested records and free JSON values have no form encoding; the
    // form binder leaves them as they are.
    return {};
  }
}

template <Record T>
KTError BindForm(const FormValues& form, T& rec) {
  std::string first;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              auto it = form.find(std::string(f.form));
              if (it == form.end() || it->second.empty()) return;
              auto err = FormValueInto(it->second, rec.*(f.member));
              if (!err.empty() && first.empty()) first = err;
            }(),
            ...);
      },
      T::Fields());
  if (!first.empty()) return KTError::New(first);
  return {};
}

// ---------------------------------------------------------------------------
// %+v: a value in its generic readable form. Records print as
// {Field:value ...}, lists as [a b], maps as map[k:v] in key order, texts
// bare, absent values as <nil>.

void AppendPlusV(std::string& out, const json::value& v);

template <class T>
void AppendPlusV(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) out += v;
  else if constexpr (std::is_same_v<T, const char*>) out += v;
  else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
  else if constexpr (std::is_arithmetic_v<T>) fmt::format_to(std::back_inserter(out), "{}", v);
  else if constexpr (std::is_same_v<T, JsonNumber>) fmt::format_to(std::back_inserter(out), "{}", v.Value);
  else if constexpr (std::is_same_v<T, MaybeStringArray>) {
    if (!v.Filled()) { out += "[]"; return; }
    AppendPlusV(out, *v.Values);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) out += "<nil>";
    else AppendPlusV(out, *v);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool firstItem = true;
    for (const auto& e : v) {
      if (!firstItem) out.push_back(' ');
      firstItem = false;
      AppendPlusV(out, e);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out += "map[";
    bool firstItem = true;
    for (const auto& [k, e] : v) {
      if (!firstItem) out.push_back(' ');
      firstItem = false;
      out += k;
      out.push_back(':');
      AppendPlusV(out, e);
    }
    out.push_back(']');
  } else if constexpr (std::is_same_v<T, json::object>) {
    AppendPlusV(out, json::value(v));
  } else if constexpr (std::is_same_v<T, KTError>) {
    out += v ? v.Error() : "<nil>";
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    AppendTimePlusV(out, v);
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool firstItem = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!firstItem) out.push_back(' ');
                firstItem = false;
                out += f.name;
                out.push_back(':');
                AppendPlusV(out, v.*(f.member));
              }(),
              ...);
        },
        T::Fields());
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "no %+v rendering for this type");
  }
}

template <class T>
std::string PlusV(const T& v) {
  std::string out;
  AppendPlusV(out, v);
  return out;
}

}  // namespace kestrova::support
