/*
 * Classifies nlohmann::json values into script value kinds and extracts primitives from them. A
 * date is read from an object's numeric "$date" member. json_value_to_primitive dispatches on the
 * kind to these readers, and json_same_value compares two values with the script's same-value
 * rules.
 */
#include "qev-core/src/element/json_host.h"

#include <bit>
#include <cmath>

namespace qev_core::element {

ScriptValueKind json_host_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return ScriptValueKind::Null;
    case nlohmann::json::value_t::boolean:
      return ScriptValueKind::Boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return ScriptValueKind::Number;
    case nlohmann::json::value_t::string:
      return ScriptValueKind::String;
    case nlohmann::json::value_t::array:
      return ScriptValueKind::Array;
    case nlohmann::json::value_t::object:
      return ScriptValueKind::Object;
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      break;
  }
  // Discarded and binary values fall through to Undefined, which is how this host's undefined
  // value is classified.
  return ScriptValueKind::Undefined;
}

std::optional<bool> json_host_as_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<double> json_host_as_number(const nlohmann::json& value) {
  // Unsigned is checked first because nlohmann's is_number_integer is also true for unsigned
  // numbers. Integers above 2^53 are rounded to the nearest double.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

std::optional<std::string> json_host_as_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<double> json_host_as_date(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("$date");
  if (it == value.end()) return std::nullopt;
  // A "$date" member that is not a number gives nullopt, so the object has no primitive.
  return json_host_as_number(*it);
}

ScriptPrimitive json_value_to_primitive(const nlohmann::json& value) {
  switch (json_host_kind(value)) {
    case ScriptValueKind::Boolean:
      if (auto b = json_host_as_bool(value)) return *b;
      break;
    case ScriptValueKind::Number:
      if (auto n = json_host_as_number(value)) return *n;
      break;
    case ScriptValueKind::String:
      if (auto s = json_host_as_string(value)) return std::move(*s);
      break;
    case ScriptValueKind::Object:
      // An object without a numeric "$date" falls through to monostate. Null, undefined and arrays
      // always give monostate.
      if (auto d = json_host_as_date(value)) return ScriptDate{*d};
      break;
    default:
      break;
  }
  return std::monostate{};
}

bool json_same_value(const nlohmann::json& a, const nlohmann::json& b) {
  ScriptValueKind kind = json_host_kind(a);
  switch (kind) {
    case ScriptValueKind::Undefined:
    case ScriptValueKind::Null:
      return json_host_kind(b) == kind;
    case ScriptValueKind::Boolean:
      return json_host_kind(b) == kind && json_host_as_bool(a) == json_host_as_bool(b);
    case ScriptValueKind::Number: {
      if (json_host_kind(b) != kind) return false;
      // Both values were classified as Number, so each optional holds a value.
      double x = *json_host_as_number(a), y = *json_host_as_number(b);
      if (std::isnan(x)) return std::isnan(y);
      // Integer 0 and float 0.0 are the same, while -0.0 differs from both through signbit.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case ScriptValueKind::String:
      return json_host_kind(b) == kind && json_host_as_string(a) == json_host_as_string(b);
    case ScriptValueKind::Array:
    case ScriptValueKind::Function:
    case ScriptValueKind::Object:
      // Containers are never the same, not even when `a` and `b` are one object.
      break;
  }
  return false;
}

}  // namespace qev_core::element
