// The style builder as scripts reach it: declarations by property name, transform lists
// and animated bindings, applied to a `ComputedStyle` and recorded as the entries that
// re-create it. The property table holds the properties scripts set today.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qev_core::element {

// One value handed to the builder for a named property.
struct StyleInput {
  enum Kind : std::uint8_t { Number, Str, Null } kind = Null;
  float number = 0;
  std::string text;

  static StyleInput of_number(float v) { return {Number, v, {}}; }
  static StyleInput of_str(std::string s) { return {Str, 0, std::move(s)}; }
  static StyleInput null() { return {}; }
  bool operator==(const StyleInput&) const = default;
};
// Number(1.0), Str("abc"), Null.
std::string debug_text(const StyleInput& input);

enum class StyleApplyError : std::uint8_t { UnknownProperty, InvalidValue };
// "UnknownProperty" / "InvalidValue".
const char* style_apply_error_name(StyleApplyError e);

inline constexpr std::uint8_t kTransformNone = 255;
inline constexpr size_t kMaxTransformSteps = 16;

struct TransformItem {
  float value = 0;
  std::uint8_t kind = 0;
  std::uint32_t animated = 0;  // 1: `value` is only the start of the animated value
  std::uint32_t animated_id = 0;
  bool operator==(const TransformItem&) const = default;
};

// Transform list groups: the `translate`, `rotate`, `scale` and `transform` properties.
enum TransformGroup : std::uint8_t { kGroupTranslate = 0, kGroupRotate = 1, kGroupScale = 2, kGroupTransform = 3 };

// Targets of animated bindings.
enum AnimatedStyleProp : std::uint8_t {
  kAnimatedOpacity = 0,
  kAnimatedBackgroundColor = 1,
  kAnimatedBorderColor = 2,
  kAnimatedColor = 3,
  kAnimatedTop = 6,
  kAnimatedLeft = 7,
};

struct StyleDeclarationEntry {
  std::string property;
  StyleInput input;
  bool operator==(const StyleDeclarationEntry&) const = default;
};
struct TransformListEntry {
  std::uint8_t group = kGroupTransform;
  std::vector<TransformItem> items;
  bool operator==(const TransformListEntry&) const = default;
};
struct AnimatedBindingEntry {
  std::uint32_t id = 0;
  std::uint8_t target = 0;
  bool operator==(const AnimatedBindingEntry&) const = default;
};
using StyleBuilderEntry = std::variant<StyleDeclarationEntry, TransformListEntry, AnimatedBindingEntry>;

// A property's resolved value: a number (lengths in px), a packed 0xRRGGBBAA colour or text.
using StyleValue = std::variant<float, std::uint32_t, std::string>;

struct ComputedStyle {
  std::map<std::string, StyleValue> values;  // properties away from their defaults
  std::array<std::vector<TransformItem>, 4> transforms;  // by TransformGroup
  std::map<std::uint8_t, std::uint32_t> animated;        // target -> animated value id
  size_t transform_steps() const;
  bool operator==(const ComputedStyle&) const = default;
};

ComputedStyle computed_style_default();

// Applies one declaration by property name and records it (a later declaration of the same
// property replaces the earlier entry); nothing changes on an error.
std::optional<StyleApplyError> style_apply_named(std::vector<StyleBuilderEntry>& entries, ComputedStyle& style,
                                                 const std::string& property, const StyleInput& input);

// Applies one entry and records it; false (nothing changed) when refused: a transform list
// that would take the style past kMaxTransformSteps steps, or a declaration the property
// does not take.
bool style_list_merge_entry(std::vector<StyleBuilderEntry>& entries, ComputedStyle& style, StyleBuilderEntry entry);

// translateX 0, translateY 1, scale 2, scaleX 3, scaleY 4, rotate / rotateZ 5, rotateX 6,
// rotateY 7, skewX 8, skewY 9, perspective 10; kTransformNone otherwise.
std::uint8_t transform_kind_from_name(std::string_view name);

}  // namespace qev_core::element
