/*
 * Reads the option objects of native elements into plain records without ever throwing. Pan
 * activation thresholds are stored as magnitudes, ripple colours are parsed from text, and layout
 * animation phases fall back to defaults for any field that is missing. The config reader takes
 * its top-level `duration` as each phase's default.
 */
#include "qev-js/src/gesture_options.h"

#include <cmath>
#include <string_view>

#include "qev-core/src/css/values.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

using namespace qev_core::core;

// Thresholds count in both directions, so a sign is dropped: -12 and 12 both become 12, and a
// missing value stays missing.
std::optional<float> magnitude(std::optional<float> v) {
  if (v) return std::fabs(*v);
  return v;
}

}  // namespace

std::optional<PanActivation> read_pan_activation(JSContext* ctx, JSValueConst v) {
  if (!JS_IsObject(v)) return std::nullopt;
  PanActivation out;
  out.active_offset_x = magnitude(field_number(ctx, v, "activeOffsetX"));
  out.active_offset_y = magnitude(field_number(ctx, v, "activeOffsetY"));
  out.fail_offset_x = magnitude(field_number(ctx, v, "failOffsetX"));
  out.fail_offset_y = magnitude(field_number(ctx, v, "failOffsetY"));
  return out;
}

std::optional<RippleOptions> read_ripple_options(JSContext* ctx, JSValueConst v) {
  if (!JS_IsObject(v)) return std::nullopt;
  RippleOptions out;
  if (auto color = js_object_get_field(ctx, v, "color"))
    if (auto text = prop_text(ctx, color->get())) out.color = qev_core::css::parse_color_str(*text);
  out.borderless = field_flag(ctx, v, "borderless");
  out.radius = field_number(ctx, v, "radius");
  out.foreground = field_flag(ctx, v, "foreground");
  return out;
}

LayoutAnimationPhase read_layout_animation_phase(JSContext* ctx, JSValueConst phase, float default_duration,
                                                 PropWarnings&) {
  // A missing `springDamping` gives 0.7.
  float damping = field_number(ctx, phase, "springDamping").value_or(0.7f);
  // NaN and values below the range become 0.01, and values above it become 1; e.g. 1.5 gives 1 and
  // -2 gives 0.01.
  damping = std::isnan(damping) ? 0.01f : std::fmin(std::fmax(damping, 0.01f), 1.0f);

  LayoutAnimationPhase out;
  // The curve stays ease-in-ease-out for a missing, non-text or unknown `type`.
  out.curve = EaseInEaseOut{};
  std::optional<std::string> type;
  if (auto f = js_object_get_field(ctx, phase, "type")) type = prop_text(ctx, f->get());
  if (type == "spring") out.curve = Spring{damping};
  else if (type == "linear") out.curve = Linear{};
  else if (type == "easeIn") out.curve = EaseIn{};
  else if (type == "easeOut") out.curve = EaseOut{};
  else if (type == "keyboard") out.curve = Keyboard{};

  std::optional<std::string> property;
  if (auto f = js_object_get_field(ctx, phase, "property")) property = prop_text(ctx, f->get());
  // Both script names animate the one scale property.
  out.property = property == "scaleXY" || property == "scale" ? LayoutProperty::Scale : LayoutProperty::Opacity;
  // Only a missing phase `duration` takes the caller's default.
  out.duration_ms = field_number(ctx, phase, "duration").value_or(default_duration);
  out.delay_ms = field_number(ctx, phase, "delay").value_or(0);
  return out;
}

std::optional<LayoutAnimationPhase> read_layout_animation_phase_prop(JSContext* ctx, JSValueConst config,
                                                                     float default_duration, PropWarnings& warnings,
                                                                     const char* name) {
  auto f = js_object_get_field(ctx, config, name);
  // A field that is missing or not an object gives no phase at all, so that phase is not animated
  // by this config.
  if (!f || !JS_IsObject(f->get())) return std::nullopt;
  return read_layout_animation_phase(ctx, f->get(), default_duration, warnings);
}

LayoutAnimationConfig read_layout_animation_config(JSContext* ctx, JSValueConst v, PropWarnings& warnings) {
  // E.g. `{duration: 500, create: {type: "linear"}}` gives a linear create phase of 500 ms, while
  // no top-level duration gives 300.
  float duration = field_number(ctx, v, "duration").value_or(kLayoutAnimationDefaultDuration);
  LayoutAnimationConfig out;
  out.create = read_layout_animation_phase_prop(ctx, v, duration, warnings, "create");
  out.update = read_layout_animation_phase_prop(ctx, v, duration, warnings, "update");
  out.delete_ = read_layout_animation_phase_prop(ctx, v, duration, warnings, "delete");
  return out;
}

}  // namespace qev_js
