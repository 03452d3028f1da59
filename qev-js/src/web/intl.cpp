/*
 * Converts a script argument to milliseconds since the epoch. Undefined reads the core clock's
 * current time. Anything else goes through number conversion and must be finite with magnitude at
 * most 8.64e15, so 8.64e15 passes and 8.64e15 + 1 throws.
 */
#include "qev-js/src/web/intl.h"

#include <cmath>

#include "qev-core/src/time.h"
#include "qev-js/src/value.h"

namespace qev_js::web {

std::optional<double> read_time_value(JSContext* ctx, JSValueConst v) {
  if (JS_IsUndefined(v)) return qev_core::date_now_ms();
  double ms = 0;
  if (JS_ToFloat64(ctx, &ms, v) < 0) return std::nullopt;
  if (!std::isfinite(ms) || std::fabs(ms) > kMaxTimeValueMs) {
    js_throw_range_error(ctx, "Invalid time value");
    return std::nullopt;
  }
  return ms;
}

}  // namespace qev_js::web
