/*
 * Reads typed values out of a decoded JSON object and reports a missing key or a wrong type as an
 * error. The typed getters all go through GetValue first, so absence is reported before type, and
 * they return copies. A failed read carries an empty or zero value beside its error, so callers
 * must test the error first.
 */
#include "handling/mapper.hpp"

namespace kestrova::handling {

namespace {

// How a decoded frame names the type of a value in "is not map" errors.
std::string_view goTypeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "<nil>";
    case json::kind::bool_:
      return "bool";
    // The three number kinds share one name, so 3 and 3.5 are both reported as float64.
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "float64";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "[]interface {}";
    case json::kind::object:
      return "map[string]interface {}";
  }
  return "interface {}";
}

}  // namespace

Result<const json::value*> GetValue(std::string_view key, const json::object& payload) {
  auto it = payload.find(key);
  if (it == payload.end()) return {nullptr, KTError::Newf("key [{}] is not present", key)};
  // Points into payload, so it is valid only while that object lives unchanged. A null passes here
  // and then fails the typed getters' checks.
  return {&it->value(), {}};
}

Result<std::string> GetStringFromMap(std::string_view key, const json::object& payload) {
  auto [v, err] = GetValue(key, payload);
  if (err) return {{}, err};
  if (!v->is_string()) return {{}, KTError::Newf("key [{}] is not string", key)};
  return {std::string(v->get_string()), {}};
}

Result<double> GetNumberFromMap(std::string_view key, const json::object& payload) {
  auto [v, err] = GetValue(key, payload);
  if (err) return {0, err};
  if (!v->is_number()) return {0, KTError::Newf("key [{}] is not number", key)};
  // Integer kinds are accepted too; beyond 2^53 the conversion to double may round them.
  return {v->to_number<double>(), {}};
}

Result<bool> GetBooleanFromMap(std::string_view key, const json::object& payload) {
  auto [v, err] = GetValue(key, payload);
  if (err) return {false, err};
  if (!v->is_bool()) return {false, KTError::Newf("key [{}] is not boolean", key)};
  return {v->get_bool(), {}};
}

Result<json::object> GetMapFromMap(std::string_view key, const json::object& payload) {
  auto [v, err] = GetValue(key, payload);
  if (err) return {{}, err};
  if (!v->is_object()) return {{}, KTError::Newf("key [{}] is not map {}", key, goTypeName(*v))};
  return {v->get_object(), {}};
}

Result<std::vector<std::string>> GetStringArrayFromMap(std::string_view key,
                                                       const json::object& payload) {
  auto [v, err] = GetValue(key, payload);
  if (err) return {{}, err};
  if (!v->is_array()) return {{}, KTError::Newf("key [{}] is not array", key)};
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    // One element of another type fails the whole read and drops the strings gathered so far. An
    // empty array gives an empty list without error.
    if (!e.is_string()) return {{}, KTError::Newf("key [{}] is not string array", key)};
    out.emplace_back(e.get_string());
  }
  return {std::move(out), {}};
}

}  // namespace kestrova::handling
