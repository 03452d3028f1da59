// The lenient value rules of native element option readers: a value of the wrong type, a
// missing property or a failed read becomes the field's default, never an exception.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <optional>
#include <string>
#include <vector>

#include "qev-core/src/core/node_prop.h"

namespace qev_js {

// The warnings of the native element prop readers; they append, the caller forwards.
using PropWarnings = std::vector<std::string>;

// An integer or floating-point number as f32; anything else is absent.
std::optional<float> prop_number(JSValueConst v);
// True only for the boolean true.
bool prop_flag(JSValueConst v);
// A boolean gives true or false, anything else unset.
qev_core::core::TriState prop_tri_state(JSValueConst v);
// A non-empty string as a shared text; anything else (and a text that cannot be handed
// out) is absent.
qev_core::core::SharedStr prop_shared_str(JSContext* ctx, JSValueConst v);
// The text of a string value; none for other values, failed conversions and texts with a
// lone surrogate.
std::optional<std::string> prop_text(JSContext* ctx, JSValueConst v);

// The same rules applied to a property of `obj` (absent when `obj` is no object).
std::optional<float> field_number(JSContext* ctx, JSValueConst obj, const char* name);
bool field_flag(JSContext* ctx, JSValueConst obj, const char* name);
qev_core::core::SharedStr field_shared_str(JSContext* ctx, JSValueConst obj, const char* name);

}  // namespace qev_js
