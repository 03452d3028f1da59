#include "qev-core/src/core/layout_animation.h"

#include <charconv>
#include <cmath>

namespace qev_core::core {

std::string float_debug_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string debug_text(const LayoutCurve& curve) {
  static constexpr const char* kNames[] = {"Linear", "EaseIn", "EaseOut", "EaseInEaseOut", "Spring",
                                           "Keyboard"};
  if (const auto* s = std::get_if<Spring>(&curve))
    return "Spring { damping: " + float_debug_text(s->damping) + " }";
  return kNames[curve.index()];
}

std::string debug_text(LayoutProperty property) {
  return property == LayoutProperty::Opacity ? "Opacity" : "Scale";
}

std::string debug_text(const LayoutTransition& t) {
  return "LayoutTransition { curve: " + debug_text(t.curve) + ", property: " + debug_text(t.property) +
         ", duration_ms: " + float_debug_text(t.duration_ms) + ", delay_ms: " + float_debug_text(t.delay_ms) +
         " }";
}

namespace {
std::string optional_text(const std::optional<LayoutTransition>& t) {
  return t ? "Some(" + debug_text(*t) + ")" : "None";
}
}  // namespace

std::string debug_text(const LayoutAnimation& a) {
  return "LayoutAnimation { create: " + optional_text(a.create) + ", update: " + optional_text(a.update) +
         ", delete: " + optional_text(a.delete_) + " }";
}

}  // namespace qev_core::core
