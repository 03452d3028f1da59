// Animated values as scripts hold them: an object whose `__av` is the value's id. Making a
// value and starting an animation of it are recorded in the turn's change list as
// animated-value operations for the native side, which runs the animation.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>

namespace qev_js::animated {

// The animated values of one VM.
struct AnimatedState {
  int32_t next_id = 1;
};

// A new animated value starting at `initial`, or JS_EXCEPTION (the change limit, no state).
JSValue animated_value_new(JSContext* ctx, double initial);
// Starts an animation of `value` (an animated value) from a config object
// ({ type, to, duration, easing, ... }). False with an exception pending.
bool animated_start(JSContext* ctx, JSValueConst value, JSValueConst config);

}  // namespace qev_js::animated
