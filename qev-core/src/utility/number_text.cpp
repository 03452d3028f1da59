/*
 * Turns a double into script text by handling the special values first, then using fmt's shortest
 * round-tripping form.
 */
#include "qev-core/src/utility/number_text.h"

#include <fmt/format.h>

#include <cmath>

namespace qev_core::utility {

std::string shortest_number_text(double v) {
  if (std::isnan(v)) return "NaN";
  // This test is also true for -0.0, so negative zero prints "0".
  if (v == 0) return "0";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

}  // namespace qev_core::utility
