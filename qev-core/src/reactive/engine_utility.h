// Small helpers of the views and components: the easing of scroll and navigation
// animations, and insets as the value object views send to the engine.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qev_core::reactive {

// Eased progress: 0 at 0, 1 at 1, fastest at the start; outside 0..1 (NaN too) clamped.
float ease_out_cubic(double progress);

// An ordered list of (static key, value) entries.
using ValueObject = std::vector<std::pair<std::string_view, nlohmann::json>>;

// "top", "right", "bottom", "left", in that order.
ValueObject insets_to_value_object(float top, float right, float bottom, float left);

}  // namespace qev_core::reactive
