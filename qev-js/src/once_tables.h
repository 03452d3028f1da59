// Process-wide tables built on first use, from any thread: the canvas interface
// description and the layout animation presets. The first caller builds; callers at the
// same time wait for it; nothing is rebuilt or freed afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "qev-core/src/animation/layout_presets.h"
#include "qev-core/src/canvas/interface.h"

namespace qev_js {

struct CanvasInterface {
  std::vector<qev_core::canvas::CanvasMethod> path_methods;
  std::vector<qev_core::canvas::CanvasMethod> context_methods;
  std::vector<qev_core::canvas::CanvasProperty> properties;
};

const CanvasInterface& canvas_interface();
const std::vector<qev_core::animation::LayoutAnimationPreset>& layout_animation_presets_table();

// How often each table has been built in this process: 0 before the first use, then 1.
uint32_t canvas_interface_builds();
uint32_t layout_animation_presets_builds();

}  // namespace qev_js
