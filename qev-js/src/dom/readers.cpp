/*
 * Reads script object properties into native values: a list of strings, and a (value, index) pair
 * that is removed from its object as it is taken. String reads clear any exception they hit and
 * fall back to an empty or shorter list.
 */
#include "qev-js/src/dom/readers.h"

#include <cmath>

#include "qev-js/src/value.h"

namespace qev_js::dom {

// A non-object, a missing or non-array property, or an unreadable length gives an empty list;
// elements that fail to convert are skipped, so the result can be shorter than the length.
std::vector<std::string> string_array_prop(JSContext* ctx, JSValueConst obj, const char* name) {
  std::vector<std::string> out;
  if (!JS_IsObject(obj)) return out;
  Scoped array(ctx, JS_GetPropertyStr(ctx, obj, name));
  int64_t len = 0;
  if (array.is_exception() || JS_IsArray(ctx, array) <= 0) {
    if (array.is_exception()) JS_FreeValue(ctx, JS_GetException(ctx));
    return out;
  }
  Scoped length(ctx, JS_GetPropertyStr(ctx, array, "length"));
  if (length.is_exception() || JS_ToInt64(ctx, &len, length) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return out;
  }
  for (int64_t i = 0; i < len; ++i) {
    Scoped e(ctx, JS_GetPropertyUint32(ctx, array, uint32_t(i)));
    auto text = e.is_exception() ? std::nullopt : js_value_to_string(ctx, e);
    if (text)
      out.push_back(std::move(*text));
    else
      JS_FreeValue(ctx, JS_GetException(ctx));
  }
  return out;
}

std::optional<PendingPair> take_pending_pair(JSContext* ctx, JSValueConst obj, const char* name) {
  if (!JS_IsObject(obj)) return std::nullopt;
  Scoped pair(ctx, JS_GetPropertyStr(ctx, obj, name));
  if (pair.is_exception() || !JS_IsObject(pair)) return std::nullopt;
  JSAtom atom = JS_NewAtom(ctx, name);
  // The property is deleted before the pair's elements are read, so a later failure still leaves
  // it removed.
  int deleted = JS_DeleteProperty(ctx, obj, atom, 0);
  JS_FreeAtom(ctx, atom);
  if (deleted < 0) return std::nullopt;
  // The returned pair owns this reference; only the error path below frees it here.
  JSValue value = JS_GetPropertyUint32(ctx, pair, 0);
  if (JS_IsException(value)) return std::nullopt;
  Scoped second(ctx, JS_GetPropertyUint32(ctx, pair, 1));
  double d = 0;
  if (second.is_exception() || JS_ToFloat64(ctx, &d, second) < 0) {
    JS_FreeValue(ctx, value);
    return std::nullopt;
  }
  // NaN or non-positive gives 0, 2.7 truncates to 2, and anything at or above 4294967295 clamps to
  // that maximum.
  uint32_t index = std::isnan(d) || d <= 0 ? 0 : d >= 4294967295.0 ? 4294967295u : uint32_t(d);
  return PendingPair{value, index};
}

}  // namespace qev_js::dom
