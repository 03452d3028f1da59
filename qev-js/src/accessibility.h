// Accessibility props of native elements: the eleven props of the family, read leniently
// into one `AccessibilityProp` each. Only an unknown role name warns.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <optional>
#include <string_view>

#include "qev-core/src/core/node_prop.h"
#include "qev-js/src/prop_values.h"

namespace qev_js {

using qev_core::core::AccessibilityAction;
using qev_core::core::AccessibilityProp;
using qev_core::core::AccessibilityRole;
using qev_core::core::AccessibilityValue;
using qev_core::core::CheckedState;

// None when the name is not one of the family (the value is then not read).
std::optional<AccessibilityProp> read_accessibility_prop(JSContext* ctx, std::string_view name, JSValueConst v,
                                                         PropWarnings& warnings);

std::optional<AccessibilityValue> read_accessibility_value(JSContext* ctx, JSValueConst v);
std::optional<CheckedState> read_checked_state(JSContext* ctx, JSValueConst obj, const char* name);
// The role code of a role name (exact, lower case), none otherwise.
std::optional<AccessibilityRole> accessibility_role_from_name(JSContext* ctx, JSValueConst v);
// None when the entry has no non-empty `name`.
std::optional<AccessibilityAction> read_accessibility_action(JSContext* ctx, JSValueConst v);

// The readers of the role, level, importance and action-list props.
AccessibilityProp read_accessibility_role_prop(JSContext* ctx, JSValueConst v, PropWarnings& warnings);
AccessibilityProp read_accessibility_level(JSValueConst v);
AccessibilityProp read_important_for_accessibility(JSContext* ctx, JSValueConst v);
AccessibilityProp read_accessibility_actions(JSContext* ctx, JSValueConst v, PropWarnings& warnings);

}  // namespace qev_js
