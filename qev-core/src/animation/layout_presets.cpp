/*
 * Builds the named layout animation presets anew on each call, and every transition in them
 * animates opacity.
 */
#include "qev-core/src/animation/layout_presets.h"

namespace qev_core::animation {

std::vector<LayoutAnimationPreset> layout_animation_presets() {
  using namespace core;
  auto transition = [](LayoutCurve curve, float ms) {
    return LayoutTransition{curve, LayoutProperty::Opacity, ms, 0};
  };
  // All three transitions of such a preset share one curve and one duration.
  auto same = [&](LayoutCurve curve, float ms) {
    return LayoutAnimation{transition(curve, ms), transition(curve, ms), transition(curve, ms)};
  };
  return {
      {"easeInEaseOut", same(EaseInEaseOut{}, 300)},
      {"linear", same(Linear{}, 500)},
      {"spring", LayoutAnimation{transition(Linear{}, 700), transition(Spring{0.4f}, 700), transition(Linear{}, 700)}},
  };
}

}  // namespace qev_core::animation
