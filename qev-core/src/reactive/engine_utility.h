// Small helpers of the views and components: the easing of scroll and navigation
// animations, insets as the value object views send to the engine, and one kind of
// core node record.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev-core/src/core/tree.h"

namespace qev_core::reactive {

// Eased progress: 0 at 0, 1 at 1, fastest at the start; outside 0..1 (NaN too) clamped.
float ease_out_cubic(double progress);

// An ordered list of (static key, value) entries.
using ValueObject = std::vector<std::pair<std::string_view, nlohmann::json>>;

// "top", "right", "bottom", "left", in that order.
ValueObject insets_to_value_object(float top, float right, float bottom, float left);

// The default node record with content of kind 7 carrying `count`.
core::CoreNode core_node_record_kind7(std::uint32_t count);

}  // namespace qev_core::reactive
