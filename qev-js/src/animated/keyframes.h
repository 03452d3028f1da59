// Keyframe animations as scripts write them: a motion preset name or an object of
// keyframes and options, and the keyframes of a single animated value.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <optional>

#include "qev-core/src/animation/motion.h"

namespace qev_js::animated {

// None for an unknown name or an unusable object; never throws.
std::optional<qev_core::animation::KeyframeAnimation> motion_from_script(JSContext* ctx, JSValueConst value);

// The "keyframes" composite of one animated value: its `keyframes` list and timing options.
// None with the exception pending when a read throws.
std::optional<qev_core::animation::CompositeAnimationSpec> keyframes_composite_from_script(JSContext* ctx,
                                                                                           JSValueConst object,
                                                                                           uint32_t node);

}  // namespace qev_js::animated
