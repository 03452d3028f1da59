// How an animation moves through its time: the easing curves that timings, interpolations
// and keyframes carry, and the constant tables of their script names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace qev_core::animation {

enum class CurveMode : std::uint8_t { In, Out, InOut };
enum class EasingCurve : std::uint32_t { Quad, Cubic, Poly, Sin, Circle, Exp, Elastic, Back, Bounce };
enum class StepPosition : std::uint8_t { JumpStart, JumpEnd, JumpNone, JumpBoth };

namespace easing {
struct Linear { bool operator==(const Linear&) const = default; };
struct EaseIn { bool operator==(const EaseIn&) const = default; };
struct EaseOut { bool operator==(const EaseOut&) const = default; };
struct EaseInOut { bool operator==(const EaseInOut&) const = default; };
struct CubicBezier {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const CubicBezier&) const = default;
};
struct Curve {
  CurveMode mode = CurveMode::In;
  EasingCurve kind = EasingCurve::Quad;
  float param = 0;
  bool operator==(const Curve&) const = default;
};
struct Steps {
  StepPosition position = StepPosition::JumpEnd;
  std::uint32_t count = 0;
  bool operator==(const Steps&) const = default;
};
}  // namespace easing

using Easing = std::variant<easing::Linear, easing::EaseIn, easing::EaseOut, easing::EaseInOut, easing::CubicBezier,
                            easing::Curve, easing::Steps>;

// A named curve of the curve table: its kind and the default of its parameter, if it has one.
struct EasingCurveRow {
  EasingCurve kind;
  std::optional<float> default_param;
};
std::optional<EasingCurveRow> easing_curve_from_name(std::string_view name);

// The easings written as a plain name ("linear", "ease", "easeIn", "easeOut", "easeInOut").
std::optional<Easing> easing_from_name(std::string_view name);

}  // namespace qev_core::animation
