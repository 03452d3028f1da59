// The built-in layout animation presets that scripts reach by name.
#pragma once

#include <string>
#include <vector>

#include "qev-core/src/core/layout_animation.h"

namespace qev_core::animation {

struct LayoutAnimationPreset {
  std::string name;
  core::LayoutAnimation animation;
};

// "easeInEaseOut", "linear" and "spring", in that order.
std::vector<LayoutAnimationPreset> layout_animation_presets();

}  // namespace qev_core::animation
