/*
 * Creates script handles for animated values and starts their animations. Each action is queued as
 * an animated-value operation in the DOM change list. Ids come from the VM's AnimatedState
 * counter.
 */
#include "qev-js/src/animated/values.h"

#include <limits>

#include "qev-js/src/dom/node.h"
#include "qev-js/src/protocol_animated.h"
#include "qev-js/src/script_state.h"
#include "qev-js/src/value.h"

namespace qev_js::animated {

JSValue animated_value_new(JSContext* ctx, double initial) {
  auto* st = script_state(ctx);
  if (!st) return js_throw_internal_error(ctx, "animated values are not set up");
  if (st->animated.next_id == std::numeric_limits<int32_t>::max())
    return js_throw_range_error(ctx, "the app made too many animated values");
  // The id is taken before the object exists, so a failure below still uses it up.
  int32_t id = st->animated.next_id++;
  Scoped value(ctx, JS_NewObject(ctx));
  if (value.is_exception() ||
      JS_DefinePropertyValueStr(ctx, value, "__av", JS_NewInt32(ctx, id), JS_PROP_ENUMERABLE) < 0)
    return JS_EXCEPTION;
  if (!dom::dom_push_change(ctx, dom::AnimatedChange{op::CreateValue{id, static_cast<float>(initial)}}))
    return JS_EXCEPTION;
  return value.release();
}

bool animated_start(JSContext* ctx, JSValueConst value, JSValueConst config) {
  auto id = animated_ref_of(ctx, value);
  // The comma expression throws the TypeError and still returns false.
  if (!id) return js_throw_type_error(ctx, "animated value expected"), false;
  auto read = animation_config_from_script(ctx, config);
  if (!read) return false;
  // The operation names its value by the id read back from the script object.
  return dom::dom_push_change(ctx, dom::AnimatedChange{op::Animate{static_cast<int32_t>(*id), 0, std::move(*read)}});
}

}  // namespace qev_js::animated
