// Easing curves as scripts write them: a name, a Bézier array, steps or a named curve.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <optional>

#include "qev-core/src/animation/easing.h"

namespace qev_js::animated {

// None for any form it does not understand; never throws and leaves no exception pending.
std::optional<qev_core::animation::Easing> easing_from_script(JSContext* ctx, JSValueConst value);

}  // namespace qev_js::animated
