/*
 * Three small helpers: a cubic ease-out curve clamped to 0..1, four insets packed as an ordered
 * key/value list, and a default core node record whose content is kind 7 with a count.
 */
#include "qev-core/src/reactive/engine_utility.h"

namespace qev_core::reactive {

float ease_out_cubic(double progress) {
  double x = progress > 0 ? (progress < 1 ? progress : 1.0) : 0.0;  // NaN falls to 0
  double t = 1.0 - x;
  // Example: progress 0.5 gives t = 0.5 and a result of 1 - 0.125 = 0.875. Progress 2 clamps to x
  // = 1, giving exactly 1.
  return static_cast<float>(1.0 - t * t * t);
}

ValueObject insets_to_value_object(float top, float right, float bottom, float left) {
  return {{"top", double(top)}, {"right", double(right)}, {"bottom", double(bottom)}, {"left", double(left)}};
}

core::CoreNode core_node_record_kind7(std::uint32_t count) {
  core::CoreNode node;
  node.content = core::NodeContent{7, count};
  return node;
}

}  // namespace qev_core::reactive
