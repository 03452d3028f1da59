// Primitive values and same-value comparison over the JSON host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qev-core/src/element/json_host.h"

namespace qev_core::element {
namespace {

using nlohmann::json;

// A discarded-kind json value plays the part of undefined in both tables below; the cases expect
// it to match only itself and never null.
const json kUndefined = json(json::value_t::discarded);

// Same-value comparison as these rows pin it down: NaN matches NaN, 0 and -0 differ, signed,
// unsigned and floating kinds of one number match, and an array or object never matches, even
// itself.
TEST(JsonHost, SameValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  json array = json::array({1});
  json object = json::object({{"a", 1}});
  struct Case {
    const char* name;
    json a, b;
    bool same;
  };
  const Case cases[] = {
      {"NaN and NaN", nan, nan, true},
      {"NaN and a number", nan, 1, false},
      {"0 and -0", 0.0, -0.0, false},
      {"1 and 1.0", 1, 1.0, true},
      {"unsigned and signed", json(std::uint64_t{7}), json(std::int64_t{7}), true},
      {"a number and its digits", 12, "12", false},
      {"undefined and null", kUndefined, nullptr, false},
      {"undefined and undefined", kUndefined, kUndefined, true},
      {"null and null", nullptr, nullptr, true},
      {"booleans", true, true, true},
      {"a boolean and a number", true, 1, false},
      {"same strings", "ab", "ab", true},
      {"a string and its prefix", "ab", "a", false},
      {"an array with itself", array, array, false},
      {"an object with itself", object, object, false},
  };
  for (const Case& c : cases) EXPECT_EQ(json_same_value(c.a, c.b), c.same) << c.name;
}

// Only null-free scalars and an object whose "$date" holds a number give a primitive; an integer
// date comes back as a double, while null, undefined, arrays, other objects and a string date all
// give monostate.
TEST(JsonHost, PrimitiveForms) {
  struct Case {
    const char* name;
    json value;
    ScriptPrimitive primitive;
  };
  const Case cases[] = {
      {"null", nullptr, std::monostate{}},
      {"undefined", kUndefined, std::monostate{}},
      {"an array", json::array({1}), std::monostate{}},
      {"an object without a date", json::object({{"a", 1}}), std::monostate{}},
      {"an integer date", json::object({{"$date", 5}}), ScriptDate{5.0}},
      {"a date that is a string", json::object({{"$date", "5"}}), std::monostate{}},
      {"the empty string", "", std::string()},
      {"a boolean", false, false},
      {"a number", 2.5, 2.5},
  };
  // The case name is streamed into the failure message, so a failing row can be told apart from
  // the others.
  for (const Case& c : cases) EXPECT_EQ(json_value_to_primitive(c.value), c.primitive) << c.name;
}

}  // namespace
}  // namespace qev_core::element
