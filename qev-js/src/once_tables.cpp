/*
 * Builds the canvas interface lists and the layout animation presets lazily. Each table has its
 * own once flag, so callers arriving together on first use block until a single build finishes.
 * Each builder bumps an atomic counter, which the build-count getters read.
 */
#include "qev-js/src/once_tables.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace qev_js {

namespace {

std::once_flag canvas_once;
std::optional<CanvasInterface> canvas_slot;
// Counts builder runs. call_once keeps this at 0 or 1, except that a build which throws lets the
// next caller try again.
std::atomic<uint32_t> canvas_builds{0};

std::once_flag presets_once;
std::optional<std::vector<qev_core::animation::LayoutAnimationPreset>> presets_slot;
std::atomic<uint32_t> presets_builds{0};

void build_canvas_interface_once() {
  canvas_builds.fetch_add(1);
  qev_core::canvas::CanvasNameMap names;
  CanvasInterface table;
  // All three lists are filled from the same name map.
  qev_core::canvas::canvas_path_methods(names, table.path_methods);
  qev_core::canvas::canvas_context_methods(names, table.context_methods);
  qev_core::canvas::canvas_context_properties(names, table.properties);
  names.clear();  // only the three lists are kept
  canvas_slot.emplace(std::move(table));
}

void build_layout_animation_presets_once() {
  presets_builds.fetch_add(1);
  presets_slot.emplace(qev_core::animation::layout_animation_presets());
}

}  // namespace

const CanvasInterface& canvas_interface() {
  std::call_once(canvas_once, build_canvas_interface_once);
  return *canvas_slot;
}

const std::vector<qev_core::animation::LayoutAnimationPreset>& layout_animation_presets_table() {
  std::call_once(presets_once, build_layout_animation_presets_once);
  return *presets_slot;
}

uint32_t canvas_interface_builds() { return canvas_builds.load(); }
uint32_t layout_animation_presets_builds() { return presets_builds.load(); }

}  // namespace qev_js
