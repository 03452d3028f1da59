// Option objects of native elements read leniently into plain records: `panActivation`,
// `ripple`, and the argument of the `layoutAnimation` command.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <optional>

#include "qev-core/src/core/layout_animation.h"
#include "qev-core/src/core/node_prop.h"
#include "qev-js/src/prop_values.h"

namespace qev_js {

using LayoutAnimationPhase = qev_core::core::LayoutTransition;
using LayoutAnimationConfig = qev_core::core::LayoutAnimation;

inline constexpr float kLayoutAnimationDefaultDuration = 300;

// None when the value is not an object.
std::optional<qev_core::core::PanActivation> read_pan_activation(JSContext* ctx, JSValueConst v);
std::optional<qev_core::core::RippleOptions> read_ripple_options(JSContext* ctx, JSValueConst v);

// Never fails: a non-object argument gives no phases.
LayoutAnimationConfig read_layout_animation_config(JSContext* ctx, JSValueConst v, PropWarnings& warnings);
// The phase under `name` when it is an object, else none.
std::optional<LayoutAnimationPhase> read_layout_animation_phase_prop(JSContext* ctx, JSValueConst config,
                                                                     float default_duration, PropWarnings& warnings,
                                                                     const char* name);
// One phase object: `springDamping` (0.7, clamped to 0.01..1), `type`, `property`,
// `duration` (the default) and `delay` (0).
LayoutAnimationPhase read_layout_animation_phase(JSContext* ctx, JSValueConst phase, float default_duration,
                                                 PropWarnings& warnings);

}  // namespace qev_js
