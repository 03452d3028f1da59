/*
 * Turns a script's easing value into a core Easing. A string goes to the core name table, and an
 * array becomes a cubic Bézier. An object with `steps` becomes a step easing, and one with `curve`
 * becomes a named-curve easing. The helpers read properties and coerce values without leaving an
 * exception pending, so the caller sees only a result or none.
 */
#include "qev-js/src/animated/easing.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "qev-js/src/value.h"

namespace qev_js::animated {

namespace {

namespace anim = qev_core::animation;

// A property read that swallows a throwing getter (it reads as undefined).
Value quiet_get(JSContext* ctx, JSValueConst obj, const char* name) {
  JSValue v = JS_GetPropertyStr(ctx, obj, name);
  // A getter that throws has its exception taken and dropped here, so the read goes on as if the
  // property were undefined.
  if (JS_IsException(v)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    v = JS_UNDEFINED;
  }
  return Value(ctx, v);
}

std::optional<double> number_of(JSContext* ctx, JSValueConst v) {
  // Only true numbers count: a numeric string such as "3" gives none rather than being coerced.
  if (!JS_IsNumber(v)) return std::nullopt;
  double d = 0;
  JS_ToFloat64(ctx, &d, v);
  return d;
}

std::optional<std::string> string_of(JSContext* ctx, JSValueConst v) {
  if (!JS_IsString(v)) return std::nullopt;
  auto s = js_value_to_string(ctx, v);
  if (!s) JS_FreeValue(ctx, JS_GetException(ctx));
  return s;
}

// Absent or unknown text, none included, falls through to JumpEnd; "start" is taken as another
// name for "jump-start".
anim::StepPosition step_position(const std::optional<std::string>& s) {
  if (s == "start" || s == "jump-start") return anim::StepPosition::JumpStart;
  if (s == "jump-none") return anim::StepPosition::JumpNone;
  if (s == "jump-both") return anim::StepPosition::JumpBoth;
  return anim::StepPosition::JumpEnd;
}

}  // namespace

std::optional<anim::Easing> easing_from_script(JSContext* ctx, JSValueConst value) {
  if (JS_IsObject(value)) {
    int is_array = JS_IsArray(ctx, value);
    if (is_array < 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return std::nullopt;
    }
    if (is_array) {
      // Exactly four elements are read. A missing, throwing or non-numeric element stays 0, so
      // [0.4, 0] gives 0.4, 0, 0, 0, and elements past the fourth are ignored.
      float p[4] = {0, 0, 0, 0};
      for (uint32_t i = 0; i < 4; ++i) {
        JSValue e = JS_GetPropertyUint32(ctx, value, i);
        if (JS_IsException(e)) {
          JS_FreeValue(ctx, JS_GetException(ctx));
          continue;
        }
        Scoped item(ctx, e);
        p[i] = static_cast<float>(number_of(ctx, item).value_or(0));
      }
      return anim::easing::CubicBezier{p[0], p[1], p[2], p[3]};
    }
    // `steps` is checked before `curve`, so an object holding both is a step easing.
    Value steps = quiet_get(ctx, value, "steps");
    if (auto j = number_of(ctx, steps.get())) {
      // The count is clamped to 1..10000 before truncation, so 2.7 gives 2, 0.5 gives 1 and 20000
      // gives 10000; only NaN yields a count of 0.
      uint32_t count = std::isnan(*j) ? 0 : static_cast<uint32_t>(std::trunc(std::clamp(*j, 1.0, 10000.0)));
      Value position = quiet_get(ctx, value, "position");
      return anim::easing::Steps{step_position(string_of(ctx, position.get())), count};
    }
    Value curve = quiet_get(ctx, value, "curve");
    auto name = string_of(ctx, curve.get());
    auto row = name ? anim::easing_curve_from_name(*name) : std::nullopt;
    // An object whose `curve` is not a known name is none, whatever else it holds.
    if (!row) return std::nullopt;
    Value param = quiet_get(ctx, value, "param");
    auto given = number_of(ctx, param.get());
    // A numeric `param` wins; otherwise the curve row's default is used, and 0 when the row has
    // none.
    float p = given ? static_cast<float>(*given) : row->default_param.value_or(0);
    Value mode_value = quiet_get(ctx, value, "mode");
    auto mode = string_of(ctx, mode_value.get());
    // Only "inOut" and "out" are recognised; any other or missing mode means In.
    anim::CurveMode m = mode == "inOut" ? anim::CurveMode::InOut : mode == "out" ? anim::CurveMode::Out : anim::CurveMode::In;
    return anim::easing::Curve{m, row->kind, p};
  }
  // Values that are neither objects nor strings, such as numbers, give none.
  if (auto name = string_of(ctx, value)) return anim::easing_from_name(*name);
  return std::nullopt;
}

}  // namespace qev_js::animated
