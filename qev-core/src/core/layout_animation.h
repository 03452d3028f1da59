// How the platform animates layout changes: one transition each for created, updated and
// deleted nodes. A plain value, carried by the platform request and kept by the tree.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace qev_core::core {

struct Linear { bool operator==(const Linear&) const = default; };
struct EaseIn { bool operator==(const EaseIn&) const = default; };
struct EaseOut { bool operator==(const EaseOut&) const = default; };
struct EaseInEaseOut { bool operator==(const EaseInEaseOut&) const = default; };
struct Spring {
  float damping = 0;
  bool operator==(const Spring&) const = default;
};
struct Keyboard { bool operator==(const Keyboard&) const = default; };
using LayoutCurve = std::variant<Linear, EaseIn, EaseOut, EaseInEaseOut, Spring, Keyboard>;

enum class LayoutProperty { Opacity, Scale };

struct LayoutTransition {
  LayoutCurve curve;
  LayoutProperty property = LayoutProperty::Opacity;
  float duration_ms = 0;
  float delay_ms = 0;
  bool operator==(const LayoutTransition&) const = default;
};

struct LayoutAnimation {
  std::optional<LayoutTransition> create;
  std::optional<LayoutTransition> update;
  std::optional<LayoutTransition> delete_;
  bool operator==(const LayoutAnimation&) const = default;
};

// The structured debug text: `LayoutAnimation { create: None, … }`.
std::string debug_text(const LayoutCurve& curve);
std::string debug_text(LayoutProperty property);
std::string debug_text(const LayoutTransition& transition);
std::string debug_text(const LayoutAnimation& animation);
// A float in its debug form: integral values keep ".0", others the shortest round trip.
std::string float_debug_text(float v);

}  // namespace qev_core::core
