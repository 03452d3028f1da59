// Native node props that the script side sets on native elements: the accessibility
// family, gesture and ripple options, and custom props (plain values or animated values).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qev_core::core {

using SharedStr = std::shared_ptr<const std::string>;
// Wraps the text in an immutable shared string, so copies of a prop share one buffer instead of
// copying the text.
inline SharedStr shared_str(std::string s) { return std::make_shared<const std::string>(std::move(s)); }
// Shared strings compare by text.
inline bool shared_str_equal(const SharedStr& a, const SharedStr& b) {
  // Equal pointers match first, including two nulls. Otherwise both must be non-null with equal
  // text, so a null string never equals an empty one.
  return a == b || (a && b && *a == *b);
}

// `Unset` keeps "not given by the script" apart from an explicit `False`.
enum class TriState : std::uint8_t { Unset, False, True };
enum class CheckedState : std::uint8_t { False, True, Mixed };
enum class AccessibilityCurrent : std::uint8_t { True, Page, Step, Location, Date, Time };
enum class LiveRegion : std::uint8_t { None, Polite, Assertive };
enum class ImportantMode : std::uint8_t { No, Yes, Auto };
// Codes 0..42 as the platform accessibility layer numbers them.
using AccessibilityRole = std::uint8_t;

struct AccessibilityState {
  bool disabled = false;
  bool selected = false;
  bool busy = false;
  TriState expanded = TriState::Unset;
  std::optional<CheckedState> checked;
  std::optional<CheckedState> pressed;
  std::optional<AccessibilityCurrent> current;
  // The defaulted equality compares every field, the optionals included.
  bool operator==(const AccessibilityState&) const = default;
};

struct AccessibilityValue {
  std::optional<float> min, max, now;
  SharedStr text;
  bool operator==(const AccessibilityValue& o) const {
    // The float bounds compare with `==`, so a NaN bound makes two values unequal even when they
    // are otherwise the same.
    return min == o.min && max == o.max && now == o.now && shared_str_equal(text, o.text);
  }
};

struct AccessibilityAction {
  SharedStr name;
  SharedStr label;
  bool operator==(const AccessibilityAction& o) const {
    return shared_str_equal(name, o.name) && shared_str_equal(label, o.label);
  }
};

// Holds exactly one member of the accessibility family. `same_native_prop` in tree.cpp treats two
// of these as the same prop when their alternatives match, so a new `Label` replaces the old
// `Label` but leaves a `Hint` in place.
struct AccessibilityProp {
  struct Value { std::optional<AccessibilityValue> value; bool operator==(const Value&) const = default; };
  struct Accessible { TriState flag = TriState::Unset; bool operator==(const Accessible&) const = default; };
  struct Label {
    SharedStr text;
    bool operator==(const Label& o) const { return shared_str_equal(text, o.text); }
  };
  struct Hint {
    SharedStr text;
    bool operator==(const Hint& o) const { return shared_str_equal(text, o.text); }
  };
  struct Role { AccessibilityRole role = 0; bool operator==(const Role&) const = default; };
  struct State { AccessibilityState state; bool operator==(const State&) const = default; };
  struct ElementsHidden { bool flag = false; bool operator==(const ElementsHidden&) const = default; };
  struct ImportantForAccessibility {
    ImportantMode mode = ImportantMode::Auto;
    bool hide_descendants = false;
    bool operator==(const ImportantForAccessibility&) const = default;
  };
  struct LiveRegionProp { LiveRegion region = LiveRegion::None; bool operator==(const LiveRegionProp&) const = default; };
  struct Actions { std::vector<AccessibilityAction> actions; bool operator==(const Actions&) const = default; };
  struct Level {
    // `level` is only meaningful when `valid` is true, because the defaulted equality still
    // compares `level` either way.
    bool valid = false;
    std::uint32_t level = 0;
    bool operator==(const Level&) const = default;
  };
  using Variant = std::variant<Value, Accessible, Label, Hint, Role, State, ElementsHidden, ImportantForAccessibility,
                               LiveRegionProp, Actions, Level>;
  // A default-constructed prop holds the first alternative, a `Value` with no value.
  Variant v;
  bool operator==(const AccessibilityProp&) const = default;
};

struct PanActivation {
  std::optional<float> active_offset_x, active_offset_y, fail_offset_x, fail_offset_y;
  bool operator==(const PanActivation&) const = default;
};

struct RippleOptions {
  std::optional<std::uint32_t> color;  // 0xRRGGBBAA
  std::optional<float> radius;
  bool borderless = false;
  bool foreground = false;
  bool operator==(const RippleOptions&) const = default;
};

// A non-object value sets the prop with no options.
struct PanActivationProp { std::optional<PanActivation> options; bool operator==(const PanActivationProp&) const = default; };
// `options` stays empty when the script passed a non-object value.
struct RippleProp { std::optional<RippleOptions> options; bool operator==(const RippleProp&) const = default; };

struct CustomValueProp {
  SharedStr name;
  std::optional<nlohmann::json> value;
  // The JSON values compare with `==`, and an absent value differs from a present JSON null.
  bool operator==(const CustomValueProp& o) const { return shared_str_equal(name, o.name) && value == o.value; }
};
// An animated custom prop. Tree code matches custom props by name alone, so an animated prop
// replaces a plain custom value of the same name and the reverse.
struct CustomAnimatedProp {
  SharedStr name;
  std::uint32_t id = 0;
  bool operator==(const CustomAnimatedProp& o) const { return shared_str_equal(name, o.name) && id == o.id; }
};

using NodeProp = std::variant<AccessibilityProp, PanActivationProp, RippleProp, CustomValueProp, CustomAnimatedProp>;

}  // namespace qev_core::core
