/*
 * Reads JS values into native prop types by tag alone, with no coercion: the string "5" is no
 * number and 1 is no flag.
 */
#include "qev-js/src/prop_values.h"

#include "qev-js/src/value.h"

namespace qev_js {

std::optional<float> prop_number(JSValueConst v) {
  if (JS_VALUE_GET_TAG(v) == JS_TAG_INT) return static_cast<float>(JS_VALUE_GET_INT(v));
  // Doubles are narrowed to float, so 0.1 becomes the nearest float value.
  if (JS_TAG_IS_FLOAT64(JS_VALUE_GET_TAG(v))) return static_cast<float>(JS_VALUE_GET_FLOAT64(v));
  return std::nullopt;
}

bool prop_flag(JSValueConst v) { return JS_IsBool(v) && JS_VALUE_GET_BOOL(v); }

qev_core::core::TriState prop_tri_state(JSValueConst v) {
  using qev_core::core::TriState;
  // A number such as 0, or any other non-boolean, is Unset, not False.
  if (!JS_IsBool(v)) return TriState::Unset;
  return JS_VALUE_GET_BOOL(v) ? TriState::True : TriState::False;
}

std::optional<std::string> prop_text(JSContext* ctx, JSValueConst v) {
  if (!JS_IsString(v)) return std::nullopt;
  // A text the engine cannot hand out as UTF-8 (a lone surrogate) counts as absent.
  auto s = js_value_to_utf8(ctx, v);
  // The conversion's exception is discarded so the reader never leaves one pending.
  if (!s) JS_FreeValue(ctx, JS_GetException(ctx));
  return s;
}

qev_core::core::SharedStr prop_shared_str(JSContext* ctx, JSValueConst v) {
  auto s = prop_text(ctx, v);
  // An empty string gives the same null result as a missing one.
  if (!s || s->empty()) return nullptr;
  return qev_core::core::shared_str(std::move(*s));
}

std::optional<float> field_number(JSContext* ctx, JSValueConst obj, const char* name) {
  auto f = js_object_get_field(ctx, obj, name);
  return f ? prop_number(f->get()) : std::nullopt;
}

bool field_flag(JSContext* ctx, JSValueConst obj, const char* name) {
  auto f = js_object_get_field(ctx, obj, name);
  return f && prop_flag(f->get());
}

qev_core::core::SharedStr field_shared_str(JSContext* ctx, JSValueConst obj, const char* name) {
  auto f = js_object_get_field(ctx, obj, name);
  return f ? prop_shared_str(ctx, f->get()) : nullptr;
}

}  // namespace qev_js
