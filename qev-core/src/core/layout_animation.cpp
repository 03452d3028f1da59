/*
 * Writes layout animation values as struct-like debug text, with floats through float_debug_text
 * and optional transitions as Some(...) or None.
 */
#include "qev-core/src/core/layout_animation.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qev_core::core {

std::string float_debug_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  float mag = std::fabs(v);
  // Zero, and magnitudes from 1e-4 up to but not including 1e16, use fixed form; smaller or larger
  // ones use exponent form. Without a precision, to_chars gives the shortest text that reads back
  // as the same float.
  if (mag != 0 && (mag < 1e-4f || mag >= 1e16f)) {
    // Exponent form: 1e20, 1.5e-7 (no plus sign, no leading zeros).
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool negative = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    // Leading zeros are removed from the exponent but one digit always stays, so 1.5e-07 becomes
    // 1.5e-7 and 1e+20 becomes 1e20.
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mantissa + "e" + (negative ? "-" : "") + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Fixed form writes whole values without a point, so 3 becomes 3.0 and -0 becomes -0.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_text(const LayoutCurve& curve) {
  static constexpr const char* kNames[] = {"Linear", "EaseIn", "EaseOut", "EaseInEaseOut", "Spring",
                                           "Keyboard"};
  if (const auto* s = std::get_if<Spring>(&curve))
    return "Spring { damping: " + float_debug_text(s->damping) + " }";
  // Only Spring has fields, so for the others the variant index picks the name, and the table must
  // follow LayoutCurve's order.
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
