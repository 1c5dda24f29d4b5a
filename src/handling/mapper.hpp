// Typed reads from a frame's decoded JSON object. The error texts are part
// of the replies clients see.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/kt_error.hpp"

namespace kestrova::handling {

namespace json = support::json;

// The raw value; a null counts as present.
Result<const json::value*> GetValue(std::string_view key, const json::object& payload);
Result<std::string> GetStringFromMap(std::string_view key, const json::object& payload);
Result<double> GetNumberFromMap(std::string_view key, const json::object& payload);
Result<bool> GetBooleanFromMap(std::string_view key, const json::object& payload);
Result<json::object> GetMapFromMap(std::string_view key, const json::object& payload);
Result<std::vector<std::string>> GetStringArrayFromMap(std::string_view key,
                                                       const json::object& payload);

}  // namespace kestrova::handling
