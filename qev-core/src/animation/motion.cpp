#include "qev-core/src/animation/motion.h"

#include <algorithm>
#include <cmath>

namespace qev_core::animation {

namespace {

struct Stop {
  float offset;
  float value;
  Easing easing;
};

// Offsets completed as style sheets complete them, never decreasing.
std::vector<Stop> stops_of(const std::vector<Keyframe>& keyframes, const Easing& fallback) {
  size_t n = keyframes.size();
  std::vector<std::optional<float>> offsets(n);
  for (size_t i = 0; i < n; ++i) {
    auto o = keyframes[i].offset;
    if (o && std::isfinite(*o)) offsets[i] = std::clamp(*o, 0.0f, 1.0f);
  }
  if (n == 1 && !offsets[0]) offsets[0] = 1.0f;
  if (n > 1) {
    if (!offsets.front()) offsets.front() = 0.0f;
    if (!offsets.back()) offsets.back() = 1.0f;
  }
  for (size_t i = 0; i < n;) {
    if (offsets[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (!offsets[j]) ++j;  // the last offset is known when n > 1
    float a = *offsets[i - 1], b = *offsets[j];
    size_t k = j - i;
    for (size_t m = 1; m <= k; ++m) offsets[i + m - 1] = a + (b - a) * float(m) / float(k + 1);
    i = j;
  }
  std::vector<Stop> stops;
  float largest = 0;
  for (size_t i = 0; i < n; ++i) {
    largest = i == 0 ? *offsets[i] : std::max(largest, *offsets[i]);
    stops.push_back({largest, keyframes[i].value, keyframes[i].easing.value_or(fallback)});
  }
  return stops;
}

// The easing that plays a segment backwards.
Easing time_reversed(const Easing& e) {
  return std::visit(
      [](const auto& v) -> Easing {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, easing::EaseIn>) {
          return easing::EaseOut{};
        } else if constexpr (std::is_same_v<T, easing::EaseOut>) {
          return easing::EaseIn{};
        } else if constexpr (std::is_same_v<T, easing::CubicBezier>) {
          return easing::CubicBezier{1 - v.x2, 1 - v.y2, 1 - v.x1, 1 - v.y1};
        } else if constexpr (std::is_same_v<T, easing::Curve>) {
          auto c = v;
          if (c.mode == CurveMode::In) c.mode = CurveMode::Out;
          else if (c.mode == CurveMode::Out) c.mode = CurveMode::In;
          return c;
        } else if constexpr (std::is_same_v<T, easing::Steps>) {
          auto s = v;
          if (s.position == StepPosition::JumpStart) s.position = StepPosition::JumpEnd;
          else if (s.position == StepPosition::JumpEnd) s.position = StepPosition::JumpStart;
          return s;
        } else {
          return v;
        }
      },
      e);
}

CompositeAnimationSpec leaf(std::uint32_t node, Easing easing, float to, float duration) {
  return {composite::Animation{node, config::Timing{std::move(easing), to, duration, 0}}};
}

bool reversed(AnimationDirection d, bool backward) {
  return d == AnimationDirection::Reverse || (d == AnimationDirection::Alternate && backward) ||
         (d == AnimationDirection::AlternateReverse && !backward);
}

CompositeAnimationSpec keyframe_pass(const std::vector<Stop>& forward, std::uint32_t node, const KeyframeOptions& options,
                                     bool backward) {
  float d = std::max(options.duration, 0.0f);
  std::vector<Stop> stops = forward;
  if (reversed(options.direction, backward)) {
    stops.clear();
    for (auto it = forward.rbegin(); it != forward.rend(); ++it) stops.push_back({1 - it->offset, it->value, {}});
    // Going backwards, a segment between two stops keeps the easing it has forwards.
    for (size_t i = 0; i + 1 < stops.size(); ++i) stops[i].easing = time_reversed(forward[forward.size() - 2 - i].easing);
    if (!stops.empty()) stops.back().easing = time_reversed(forward.front().easing);
  }
  composite::Sequence seq;
  if (stops.empty()) return {std::move(seq)};
  seq.children.push_back(leaf(node, options.easing, stops[0].value, d * stops[0].offset));
  for (size_t i = 1; i < stops.size(); ++i)
    seq.children.push_back(leaf(node, stops[i - 1].easing, stops[i].value, d * (stops[i].offset - stops[i - 1].offset)));
  if (stops.back().offset < 1) seq.children.push_back({composite::Delay{d * (1 - stops.back().offset)}});
  return {std::move(seq)};
}

CompositeAnimationSpec loop_of(CompositeAnimationSpec child, std::optional<std::uint32_t> iterations) {
  return {composite::Loop{std::make_unique<CompositeAnimationSpec>(std::move(child)), iterations, false}};
}

CompositeAnimationSpec sequence_of(CompositeAnimationSpec a, CompositeAnimationSpec b) {
  composite::Sequence s;
  s.children.push_back(std::move(a));
  s.children.push_back(std::move(b));
  return {std::move(s)};
}

// The value a track rests on at the end, for reduced motion.
float end_value(const std::vector<Keyframe>& k, const KeyframeOptions& o) {
  float first = k.front().value, last = k.back().value;
  auto d = o.direction;
  bool rev = d == AnimationDirection::Reverse || d == AnimationDirection::AlternateReverse;
  if (!o.iterations) return rev ? first : last;
  std::uint32_t n = *o.iterations;
  if (n == 0) return rev ? last : first;
  bool odd = n % 2 == 1;
  switch (d) {
    case AnimationDirection::Normal: return last;
    case AnimationDirection::Reverse: return first;
    case AnimationDirection::Alternate: return odd ? last : first;
    case AnimationDirection::AlternateReverse: return odd ? first : last;
  }
  return last;
}

}  // namespace

CompositeAnimationSpec keyframes_to_composite(std::uint32_t node, const std::vector<Keyframe>& keyframes,
                                              const KeyframeOptions& options) {
  auto stops = stops_of(keyframes, options.easing);
  auto it = options.iterations;
  bool alternate =
      options.direction == AnimationDirection::Alternate || options.direction == AnimationDirection::AlternateReverse;
  auto pass = [&](bool backward) { return keyframe_pass(stops, node, options, backward); };
  auto passes = [&]() -> CompositeAnimationSpec {
    if (it && *it == 0) return {composite::Sequence{}};
    if (it && *it == 1) return pass(false);
    if (!alternate) return loop_of(pass(false), it);
    if (!it) return loop_of(sequence_of(pass(false), pass(true)), std::nullopt);
    auto pairs = loop_of(sequence_of(pass(false), pass(true)), *it / 2);
    if (*it % 2 == 0) return pairs;
    return sequence_of(std::move(pairs), pass(false));
  };
  if (options.delay <= 0) return passes();
  composite::Sequence seq;
  bool from_end =
      options.direction == AnimationDirection::Reverse || options.direction == AnimationDirection::AlternateReverse;
  if (!stops.empty()) {
    const Stop& edge = from_end ? stops.back() : stops.front();
    if (edge.offset == (from_end ? 1.0f : 0.0f)) seq.children.push_back(leaf(node, easing::Linear{}, edge.value, 0));
  }
  seq.children.push_back({composite::Delay{options.delay}});
  seq.children.push_back(passes());
  return {std::move(seq)};
}

CompositeAnimationSpec motion_composite(const KeyframeAnimation& animation,
                                        const std::array<std::uint32_t, kMotionSlots>& nodes, bool reduced) {
  composite::Parallel all{{}, true};
  for (const auto& track : animation.tracks) {
    if (track.keyframes.empty() || track.property >= kMotionSlots) continue;
    std::uint32_t node = nodes[track.property];
    all.children.push_back(reduced ? leaf(node, easing::Linear{}, end_value(track.keyframes, animation.options), 0)
                                   : keyframes_to_composite(node, track.keyframes, animation.options));
  }
  return {std::move(all)};
}

}  // namespace qev_core::animation
