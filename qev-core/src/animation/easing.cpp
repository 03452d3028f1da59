/*
 * Turns script names into easing values. One function looks up a named curve's kind and default
 * parameter in a constant table. The other builds the plain easings directly. Both compare names
 * exactly, so case matters, and both return nothing for an unknown name.
 */
#include "qev-core/src/animation/easing.h"

namespace qev_core::animation {

std::optional<EasingCurveRow> easing_curve_from_name(std::string_view name) {
  // The table is built once, on the first call. Rows are searched in order and the first equal
  // name wins, so each name must appear only once.
  static const struct {
    std::string_view name;
    EasingCurveRow row;
  } kTable[] = {
      {"quad", {EasingCurve::Quad, std::nullopt}},     {"cubic", {EasingCurve::Cubic, std::nullopt}},
      {"poly", {EasingCurve::Poly, 2.0f}},             {"sin", {EasingCurve::Sin, std::nullopt}},
      {"circle", {EasingCurve::Circle, std::nullopt}}, {"exp", {EasingCurve::Exp, std::nullopt}},
      {"elastic", {EasingCurve::Elastic, 1.0f}},       {"back", {EasingCurve::Back, 1.70158f}},
      {"bounce", {EasingCurve::Bounce, std::nullopt}},
  };
  for (const auto& r : kTable)
    if (r.name == name) return r.row;
  return std::nullopt;
}

std::optional<Easing> easing_from_name(std::string_view name) {
  if (name == "linear") return easing::Linear{};
  if (name == "ease") return easing::CubicBezier{0.25f, 0.1f, 0.25f, 1.0f};
  if (name == "easeIn") return easing::EaseIn{};
  if (name == "easeOut") return easing::EaseOut{};
  if (name == "easeInOut") return easing::EaseInOut{};
  return std::nullopt;
}

}  // namespace qev_core::animation
