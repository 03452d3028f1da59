// The JSON host: script values held as JSON, read through the same operations as values of
// the script engine. The host's undefined value is the JSON "discarded" value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace qev_core::element {

enum class ScriptValueKind : std::uint8_t {
  Undefined = 0,
  Null = 1,
  Boolean = 2,
  Number = 3,
  String = 4,
  Array = 5,
  Function = 6,
  Object = 7,
};

struct ScriptDate {
  double value;
  bool operator==(const ScriptDate&) const = default;
};

// A value's primitive form; std::monostate when it has none.
using ScriptPrimitive = std::variant<std::monostate, bool, double, std::string, ScriptDate>;

ScriptValueKind json_host_kind(const nlohmann::json& value);
std::optional<bool> json_host_as_bool(const nlohmann::json& value);
// A JSON number as a 64-bit float (integers converted).
std::optional<double> json_host_as_number(const nlohmann::json& value);
std::optional<std::string> json_host_as_string(const nlohmann::json& value);
// An object with a numeric member "$date": that number.
std::optional<double> json_host_as_date(const nlohmann::json& value);

ScriptPrimitive json_value_to_primitive(const nlohmann::json& value);
// The script language's same-value comparison: NaN is NaN, +0 is not -0, and arrays,
// functions and objects are never the same, not even as themselves.
bool json_same_value(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace qev_core::element
