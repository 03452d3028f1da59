/*
 * Applies script style declarations, transform lists and animated bindings to a `ComputedStyle`,
 * and records each one as a builder entry. A declaration's property is looked up in a fixed table
 * that gives its value kind, and `resolve` turns the raw input into a stored value of that kind.
 * `record` keeps at most one entry per property, transform group or animation target. A repeat
 * replaces the earlier entry in place, so the entry list keeps first-set order. The file also
 * renders inputs and error names for debugging and maps transform names to kind codes.
 */
#include "qev-core/src/element/style.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "qev-core/src/core/layout_animation.h"
#include "qev-core/src/css/values.h"

namespace qev_core::element {

namespace {

// Decides which inputs a property accepts and which parser reads a string.
enum class ValueKind : std::uint8_t { Number, Length, Color, Text };

struct Property {
  std::string_view name;
  ValueKind kind;
};

// Searched linearly by exact, case-sensitive name; the first match wins.
constexpr Property kProperties[] = {
    {"opacity", ValueKind::Number},        {"flex", ValueKind::Number},
    {"flexGrow", ValueKind::Number},       {"flexShrink", ValueKind::Number},
    {"zIndex", ValueKind::Number},         {"aspectRatio", ValueKind::Number},
    {"fontWeight", ValueKind::Number},     {"width", ValueKind::Length},
    {"height", ValueKind::Length},         {"minWidth", ValueKind::Length},
    {"maxWidth", ValueKind::Length},       {"minHeight", ValueKind::Length},
    {"maxHeight", ValueKind::Length},      {"top", ValueKind::Length},
    {"left", ValueKind::Length},           {"right", ValueKind::Length},
    {"bottom", ValueKind::Length},         {"margin", ValueKind::Length},
    {"marginTop", ValueKind::Length},      {"marginRight", ValueKind::Length},
    {"marginBottom", ValueKind::Length},   {"marginLeft", ValueKind::Length},
    {"padding", ValueKind::Length},        {"paddingTop", ValueKind::Length},
    {"paddingRight", ValueKind::Length},   {"paddingBottom", ValueKind::Length},
    {"paddingLeft", ValueKind::Length},    {"gap", ValueKind::Length},
    {"borderWidth", ValueKind::Length},    {"borderRadius", ValueKind::Length},
    {"fontSize", ValueKind::Length},       {"lineHeight", ValueKind::Length},
    {"letterSpacing", ValueKind::Length},  {"color", ValueKind::Color},
    {"backgroundColor", ValueKind::Color}, {"borderColor", ValueKind::Color},
    {"tintColor", ValueKind::Color},       {"boxShadow", ValueKind::Text},
    {"textShadow", ValueKind::Text},       {"transformOrigin", ValueKind::Text},
    {"fontVariant", ValueKind::Text},      {"fontFamily", ValueKind::Text},
    {"display", ValueKind::Text},          {"position", ValueKind::Text},
    {"flexDirection", ValueKind::Text},    {"alignItems", ValueKind::Text},
    {"justifyContent", ValueKind::Text},   {"textAlign", ValueKind::Text},
    {"overflow", ValueKind::Text},         {"transform", ValueKind::Text},
    {"translate", ValueKind::Text},        {"rotate", ValueKind::Text},
    {"scale", ValueKind::Text},
};

const Property* find_property(std::string_view name) {
  for (const auto& p : kProperties)
    if (p.name == name) return &p;
  return nullptr;
}

// Numbers and lengths accept either a number or a string that the matching CSS parser reads.
// Colours accept only a parsed string, and text kinds accept any string. For example,
// `of_number(1)` for "color" gives none, which becomes `InvalidValue`.
std::optional<StyleValue> resolve(ValueKind kind, const StyleInput& input) {
  switch (kind) {
    case ValueKind::Number:
      if (input.kind == StyleInput::Number) return StyleValue(input.number);
      // The parse runs before the kind test, but its result is used only for `Str` inputs.
      if (auto n = css::css_float_from_text(input.text); input.kind == StyleInput::Str && n) return StyleValue(*n);
      return std::nullopt;
    case ValueKind::Length:
      if (input.kind == StyleInput::Number) return StyleValue(input.number);
      if (auto n = css::css_length_from_text(input.text); input.kind == StyleInput::Str && n) return StyleValue(*n);
      return std::nullopt;
    case ValueKind::Color:
      if (auto c = css::parse_color_str(input.text); input.kind == StyleInput::Str && c) return StyleValue(*c);
      return std::nullopt;
    case ValueKind::Text:
      if (input.kind == StyleInput::Str) return StyleValue(input.text);
      return std::nullopt;
  }
  // Reached only for a `kind` outside the enum.
  return std::nullopt;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The doubled braces are the fmt escape for a literal brace.
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Replaces the first entry of the same alternative that `same` accepts, keeping its position. If
// there is none, the entry is appended.
template <class Entry, class Same>
void record(std::vector<StyleBuilderEntry>& entries, Entry entry, Same same) {
  for (auto& e : entries)
    if (auto* old = std::get_if<Entry>(&e); old && same(*old)) {
      *old = std::move(entry);
      return;
    }
  entries.emplace_back(std::move(entry));
}

}  // namespace

std::string debug_text(const StyleInput& input) {
  switch (input.kind) {
    case StyleInput::Number: return "Number(" + core::float_debug_text(input.number) + ")";
    case StyleInput::Str: return "Str(" + debug_quoted(input.text) + ")";
    case StyleInput::Null: break;
  }
  // Reached for `Null` through the break in the switch.
  return "Null";
}

const char* style_apply_error_name(StyleApplyError e) {
  // Any value other than `UnknownProperty` is named "InvalidValue".
  return e == StyleApplyError::UnknownProperty ? "UnknownProperty" : "InvalidValue";
}

size_t ComputedStyle::transform_steps() const {
  size_t n = 0;
  // Adds the item counts of all four groups.
  for (const auto& g : transforms) n += g.size();
  return n;
}

ComputedStyle computed_style_default() { return ComputedStyle{}; }

std::optional<StyleApplyError> style_apply_named(std::vector<StyleBuilderEntry>& entries, ComputedStyle& style,
                                                 const std::string& property, const StyleInput& input) {
  const Property* p = find_property(property);
  if (!p) return StyleApplyError::UnknownProperty;
  // A null input erases the value, putting the property back to its default. It is still recorded,
  // so replaying the entries repeats the removal.
  if (input.kind == StyleInput::Null) {
    style.values.erase(property);
  } else {
    auto v = resolve(p->kind, input);
    // Returns before `record`, so a refused value leaves both the style and the entries unchanged.
    if (!v) return StyleApplyError::InvalidValue;
    style.values[property] = std::move(*v);
  }
  // The raw input is recorded rather than the resolved value, so a replay resolves it again.
  record(entries, StyleDeclarationEntry{property, input},
         [&](const StyleDeclarationEntry& old) { return old.property == property; });
  return std::nullopt;
}

bool style_list_merge_entry(std::vector<StyleBuilderEntry>& entries, ComputedStyle& style, StyleBuilderEntry entry) {
  // Accepted exactly when `style_apply_named` reports no error.
  if (auto* d = std::get_if<StyleDeclarationEntry>(&entry))
    return !style_apply_named(entries, style, d->property, d->input);
  if (auto* t = std::get_if<TransformListEntry>(&entry)) {
    // The `transforms` array has four groups, so a larger group index is refused.
    if (t->group >= style.transforms.size()) return false;
    // Counts the steps outside this group, because this group's steps are about to be replaced.
    // With group sizes 3, 0, 0, 10, a new list of 14 items for group 3 gives 3 + 14 = 17 > 16,
    // which is refused; 13 items gives exactly 16, which is accepted.
    size_t others = style.transform_steps() - style.transforms[t->group].size();
    if (others + t->items.size() > kMaxTransformSteps) return false;
    style.transforms[t->group] = t->items;
    // The group is copied into a local for the predicate to compare against, since `*t` is moved
    // into `record`.
    std::uint8_t group = t->group;
    record(entries, std::move(*t), [&](const TransformListEntry& old) { return old.group == group; });
    return true;
  }
  // The only alternative left. A binding overwrites any earlier id for the same target, and the
  // target value is not checked.
  auto& a = std::get<AnimatedBindingEntry>(entry);
  style.animated[a.target] = a.id;
  std::uint8_t target = a.target;
  record(entries, a, [&](const AnimatedBindingEntry& old) { return old.target == target; });
  return true;
}

std::uint8_t transform_kind_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::uint8_t> kKinds[] = {
      {"translateX", 0}, {"translateY", 1}, {"scale", 2}, {"scaleX", 3},  {"scaleY", 4},      {"rotate", 5},
      {"rotateZ", 5},    {"rotateX", 6},    {"rotateY", 7}, {"skewX", 8}, {"skewY", 9}, {"perspective", 10},
  };
  // Matching is exact and case-sensitive. "rotate" and "rotateZ" share kind 5.
  for (const auto& [n, k] : kKinds)
    if (n == name) return k;
  return kTransformNone;
}

}  // namespace qev_core::element
