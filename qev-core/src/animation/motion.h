// How animated values move: the configuration of one animation (a timing, a spring or a
// decay) and the composite trees that run several of them as one unit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qev-core/src/animation/easing.h"

namespace qev_core::animation {

namespace config {
struct Timing {
  Easing easing = easing::EaseInOut{};
  float to = 0;
  float duration = 300;
  float delay = 0;
  bool operator==(const Timing&) const = default;
};
struct Spring {
  std::optional<float> velocity;
  float to = 0;
  float stiffness = 170;
  float damping = 26;
  float mass = 1;
  bool operator==(const Spring&) const = default;
};
struct Decay {
  std::optional<float> velocity;
  std::optional<std::pair<float, float>> clamp;  // (min, max) as given
  float deceleration = 0.998f;
  float bounce = 0;
  bool operator==(const Decay&) const = default;
};
}  // namespace config

using AnimationConfig = std::variant<config::Timing, config::Spring, config::Decay>;

struct CompositeAnimationSpec;

namespace composite {
struct Animation {
  std::uint32_t node = 0;
  AnimationConfig config;
};
struct Sequence {
  std::vector<CompositeAnimationSpec> children;
};
struct Parallel {
  std::vector<CompositeAnimationSpec> children;
  bool stop_together = true;
};
struct Delay {
  float ms = 0;
};
struct Loop {
  std::unique_ptr<CompositeAnimationSpec> child;
  std::optional<std::uint32_t> iterations;  // none: without end
  bool reset = true;
};
}  // namespace composite

struct CompositeAnimationSpec {
  std::variant<composite::Animation, composite::Sequence, composite::Parallel, composite::Delay, composite::Loop> node;
};

// Keyframe animations of the nine motion properties (opacity, translateX, translateY,
// rotate, rotateX, rotateY, scale, scaleX, scaleY: slots 0 to 8).
inline constexpr std::size_t kMotionSlots = 9;

enum class AnimationDirection : std::uint8_t { Normal, Reverse, Alternate, AlternateReverse };

struct Keyframe {
  std::optional<float> offset;
  std::optional<Easing> easing;
  float value = 0;
};

struct KeyframeTrack {
  std::uint8_t property = 0;  // the motion slot
  std::vector<Keyframe> keyframes;
};

struct KeyframeOptions {
  std::optional<std::uint32_t> iterations = 1;  // none: without end
  Easing easing = easing::CubicBezier{0.25f, 0.1f, 0.25f, 1.0f};
  float duration = 300;
  float delay = 0;
  AnimationDirection direction = AnimationDirection::Normal;
};

struct KeyframeAnimation {
  std::vector<KeyframeTrack> tracks;
  KeyframeOptions options;
};

// The motion property a name gives ("opacity", "translateX", ... "scaleY"), as its slot.
std::optional<std::uint8_t> animated_property_from_name(std::string_view name);
const char* animated_property_name(std::uint8_t slot);

// A built-in keyframe animation that scripts apply by name.
struct MotionPreset {
  const char* name;
  float duration;
  Easing easing;
  bool forever;
  AnimationDirection direction;
  const char* tracks;  // "property offset:value ...; property ..."
};
const MotionPreset* motion_preset_find(std::string_view name);
KeyframeAnimation keyframe_animation_from_preset(const MotionPreset& preset);

// One track's keyframes on one animated value, as a composite.
CompositeAnimationSpec keyframes_to_composite(std::uint32_t node, const std::vector<Keyframe>& keyframes,
                                              const KeyframeOptions& options);

// A whole keyframe animation on the values of its slots: a parallel that stops together,
// one child per track; `reduced` moves each value to its end state at once.
CompositeAnimationSpec motion_composite(const KeyframeAnimation& animation,
                                        const std::array<std::uint32_t, kMotionSlots>& nodes, bool reduced);

// Compact texts for logs and tests: `seq(anim 1 [timing linear to 1 dur 300 delay 0], delay 50)`.
std::string debug_text(const Easing& easing);
std::string debug_text(const AnimationConfig& config);
std::string debug_text(const CompositeAnimationSpec& spec);

}  // namespace qev_core::animation
