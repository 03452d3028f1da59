/*
 * Reads the accessibility props of an element from QuickJS values into AccessibilityProp variants.
 * read_accessibility_prop dispatches on the prop name and hands each value to a reader that falls
 * back to unset or default results instead of failing. Nested objects such as state, value and
 * actions are read field by field with the prop_values helpers. Exceptions raised while reading an
 * actions array are taken from the context and freed, so reading goes on.
 */
#include "qev-js/src/accessibility.h"

#include <cmath>

#include "qev-js/src/value.h"

namespace qev_js {

namespace {

using namespace qev_core::core;

// Role names by code: a name's index is its AccessibilityRole value, so this order must match the
// enum, and the assert below pins the count.
constexpr std::string_view kRoles[] = {
    "none",       "button",      "link",        "search",       "image",      "imagebutton",      "keyboardkey",
    "text",       "adjustable",  "header",      "summary",      "alert",      "checkbox",         "combobox",
    "menu",       "menubar",     "menuitem",    "progressbar",  "radio",      "radiogroup",       "scrollbar",
    "spinbutton", "switch",      "tab",         "tablist",      "timer",      "toolbar",          "list",
    "grid",       "table",       "row",         "cell",         "columnheader", "rowgroup",       "listbox",
    "option",     "group",       "region",      "navigation",   "tree",       "treeitem",         "menuitemcheckbox",
    "menuitemradio",
};
static_assert(std::size(kRoles) == 43);

// Linear lookup of text in a name-value table, giving none when the text is absent.
template <class T, size_t N>
std::optional<T> match(std::string_view text, const std::pair<std::string_view, T> (&table)[N]) {
  for (const auto& [name, value] : table)
    if (name == text) return value;
  return std::nullopt;
}

std::optional<AccessibilityCurrent> read_current(JSContext* ctx, JSValueConst v) {
  static constexpr std::pair<std::string_view, AccessibilityCurrent> kNames[] = {
      {"true", AccessibilityCurrent::True}, {"page", AccessibilityCurrent::Page},
      {"step", AccessibilityCurrent::Step}, {"location", AccessibilityCurrent::Location},
      {"date", AccessibilityCurrent::Date}, {"time", AccessibilityCurrent::Time},
  };
  // A boolean true means True and false means no current value. Otherwise a string is matched
  // against the names, and anything else gives none.
  if (JS_IsBool(v)) return JS_VALUE_GET_BOOL(v) ? std::optional(AccessibilityCurrent::True) : std::nullopt;
  auto s = prop_text(ctx, v);
  return s ? match(*s, kNames) : std::nullopt;
}

AccessibilityState read_state(JSContext* ctx, JSValueConst v) {
  AccessibilityState s;
  // A non-object gives the default state with every field unset.
  if (!JS_IsObject(v)) return s;
  // `current` is read first and interpreted last.
  auto current = js_object_get_field(ctx, v, "current");
  s.disabled = field_flag(ctx, v, "disabled");
  s.selected = field_flag(ctx, v, "selected");
  s.checked = read_checked_state(ctx, v, "checked");
  s.busy = field_flag(ctx, v, "busy");
  auto expanded = js_object_get_field(ctx, v, "expanded");
  // expanded stays Unset when the field is absent; otherwise prop_tri_state reads it.
  s.expanded = expanded ? prop_tri_state(expanded->get()) : TriState::Unset;
  s.pressed = read_checked_state(ctx, v, "pressed");
  if (current) s.current = read_current(ctx, current->get());
  return s;
}

LiveRegion read_live_region(JSContext* ctx, JSValueConst v) {
  static constexpr std::pair<std::string_view, LiveRegion> kNames[] = {
      {"none", LiveRegion::None}, {"polite", LiveRegion::Polite}, {"assertive", LiveRegion::Assertive}};
  auto s = prop_text(ctx, v);
  // Unknown names and non-strings both give None.
  return s ? match(*s, kNames).value_or(LiveRegion::None) : LiveRegion::None;
}

}  // namespace

std::optional<AccessibilityValue> read_accessibility_value(JSContext* ctx, JSValueConst v) {
  // Absent fields stay empty in the result; only a non-object gives none.
  if (!JS_IsObject(v)) return std::nullopt;
  AccessibilityValue out;
  out.min = field_number(ctx, v, "min");
  out.max = field_number(ctx, v, "max");
  out.now = field_number(ctx, v, "now");
  out.text = field_shared_str(ctx, v, "text");
  return out;
}

std::optional<CheckedState> read_checked_state(JSContext* ctx, JSValueConst obj, const char* name) {
  auto f = js_object_get_field(ctx, obj, name);
  if (!f) return std::nullopt;
  // true and false map to True and False, the string mixed maps to Mixed, and anything else gives
  // none.
  if (JS_IsBool(f->get())) return JS_VALUE_GET_BOOL(f->get()) ? CheckedState::True : CheckedState::False;
  auto s = prop_text(ctx, f->get());
  if (s && *s == "mixed") return CheckedState::Mixed;
  return std::nullopt;
}

std::optional<AccessibilityRole> accessibility_role_from_name(JSContext* ctx, JSValueConst v) {
  auto s = prop_text(ctx, v);
  if (!s) return std::nullopt;
  // The index of the matching name becomes the role code, so button gives 1.
  for (size_t i = 0; i < std::size(kRoles); ++i)
    if (kRoles[i] == *s) return static_cast<AccessibilityRole>(i);
  return std::nullopt;
}

std::optional<AccessibilityAction> read_accessibility_action(JSContext* ctx, JSValueConst v) {
  auto name = field_shared_str(ctx, v, "name");
  if (!name) return std::nullopt;
  // label may be absent, in which case the action is kept with an empty label.
  return AccessibilityAction{std::move(name), field_shared_str(ctx, v, "label")};
}

AccessibilityProp read_accessibility_role_prop(JSContext* ctx, JSValueConst v, PropWarnings& warnings) {
  auto role = accessibility_role_from_name(ctx, v);
  // Only an unknown non-empty string warns; empty strings and non-strings do not. In every case an
  // unmatched role falls back to code 0, none.
  if (!role) {
    auto s = prop_text(ctx, v);
    if (s && !s->empty()) warnings.push_back("unknown role `" + *s + "`");
  }
  return {AccessibilityProp::Role{role.value_or(0)}};
}

AccessibilityProp read_accessibility_level(JSValueConst v) {
  // Values that are neither int nor float read as 0, which gives an invalid level of 0.
  double n = 0;
  if (JS_VALUE_GET_TAG(v) == JS_TAG_INT) n = JS_VALUE_GET_INT(v);
  else if (JS_TAG_IS_FLOAT64(JS_VALUE_GET_TAG(v))) n = JS_VALUE_GET_FLOAT64(v);
  AccessibilityProp::Level out;
  // A valid level must be a whole number from 1 to 4294967295. For example, 2.5 is invalid but is
  // still stored as level 2. Negatives, zero and NaN store 0, and larger values clamp to the
  // maximum.
  out.valid = n >= 1 && n == std::trunc(n) && n <= 4294967295.0;
  out.level = !(n > 0) ? 0 : n >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(n);
  return {out};
}

AccessibilityProp read_important_for_accessibility(JSContext* ctx, JSValueConst v) {
  AccessibilityProp::ImportantForAccessibility out;
  auto s = prop_text(ctx, v);
  // Any other value leaves the default mode. no-hide-descendants gives No with descendants hidden.
  if (s && *s == "yes") {
    out.mode = ImportantMode::Yes;
  } else if (s && *s == "no") {
    out.mode = ImportantMode::No;
  } else if (s && *s == "no-hide-descendants") {
    out.mode = ImportantMode::No;
    out.hide_descendants = true;
  }
  return {out};
}

AccessibilityProp read_accessibility_actions(JSContext* ctx, JSValueConst v, PropWarnings&) {
  AccessibilityProp::Actions out;
  // JS_IsArray returns -1 on an exception, which is taken and freed here. Both -1 and 0 give an
  // empty list.
  int is_array = JS_IsObject(v) ? JS_IsArray(ctx, v) : 0;
  if (is_array < 0) JS_FreeValue(ctx, JS_GetException(ctx));
  if (is_array <= 0) return {out};
  auto n = js_array_length(ctx, v);
  // When the length read fails, its pending exception is taken and freed, and the list stays
  // empty.
  if (!n) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {out};
  }
  for (uint64_t i = 0; i < *n; ++i) {
    Scoped item(ctx, JS_GetPropertyUint32(ctx, v, static_cast<uint32_t>(i)));
    // An element whose read throws is skipped once its exception is freed. Entries without a name
    // are dropped by read_accessibility_action.
    if (item.is_exception()) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      continue;
    }
    if (auto a = read_accessibility_action(ctx, item)) out.actions.push_back(std::move(*a));
  }
  return {out};
}

std::optional<AccessibilityProp> read_accessibility_prop(JSContext* ctx, std::string_view name, JSValueConst v,
                                                         PropWarnings& warnings) {
  // Switching on the name's length first means each name is compared only against names of that
  // length.
  switch (name.size()) {
    case 4:
      if (name == "role") return read_accessibility_role_prop(ctx, v, warnings);
      break;
    case 10:
      if (name == "accessible") return AccessibilityProp{AccessibilityProp::Accessible{prop_tri_state(v)}};
      break;
    case 17:
      if (name == "accessibilityHint") return AccessibilityProp{AccessibilityProp::Hint{prop_shared_str(ctx, v)}};
      break;
    case 18:
      if (name == "accessibilityLabel") return AccessibilityProp{AccessibilityProp::Label{prop_shared_str(ctx, v)}};
      if (name == "accessibilityState") return AccessibilityProp{AccessibilityProp::State{read_state(ctx, v)}};
      if (name == "accessibilityValue")
        return AccessibilityProp{AccessibilityProp::Value{read_accessibility_value(ctx, v)}};
      if (name == "accessibilityLevel") return read_accessibility_level(v);
      break;
    case 20:
      if (name == "accessibilityActions") return read_accessibility_actions(ctx, v, warnings);
      break;
    case 23:
      if (name == "accessibilityLiveRegion")
        return AccessibilityProp{AccessibilityProp::LiveRegionProp{read_live_region(ctx, v)}};
      break;
    case 25:
      if (name == "importantForAccessibility") return read_important_for_accessibility(ctx, v);
      break;
    case 27:
      if (name == "accessibilityElementsHidden")
        return AccessibilityProp{AccessibilityProp::ElementsHidden{prop_flag(v)}};
      break;
  }
  // Names outside the family give none, and their value is never read.
  return std::nullopt;
}

}  // namespace qev_js
