// Arguments of the Intl classes of the script layer.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <optional>

namespace qev_js::web {

inline constexpr double kMaxTimeValueMs = 8.64e15;

// A time value in ms since the epoch: undefined is now; none with a RangeError ("Invalid
// time value") or the conversion's exception pending.
std::optional<double> read_time_value(JSContext* ctx, JSValueConst v);

}  // namespace qev_js::web
