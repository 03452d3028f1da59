/*
 * Turns keyframe tracks into composite animation trees and supplies the named motion presets. A
 * preset's track text is parsed into a KeyframeAnimation, and motion_composite runs its tracks in
 * parallel, one node per property slot. Each track becomes timed steps between stops, repeated or
 * alternated by loops and preceded by any delay. Stops are made from keyframes by filling in and
 * ordering their offsets first, and a reversed pass mirrors them and time-reverses their easings.
 * Under reduced motion each track instead jumps to the value it would end on, and the debug_text
 * overloads render easings, configs and trees as one line of text.
 */
#include "qev-core/src/animation/motion.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sstream>
#include <string>

namespace qev_core::animation {

namespace {

// A keyframe after its offset is settled: where in the pass it falls (0 to 1), the value reached
// there, and the easing of the segment that leads out of it.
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
    // Absent or non-finite offsets count as missing, and the rest are clamped, so 1.5 becomes 1.
    if (o && std::isfinite(*o)) offsets[i] = std::clamp(*o, 0.0f, 1.0f);
  }
  // A lone keyframe with no offset sits at the end of the pass.
  if (n == 1 && !offsets[0]) offsets[0] = 1.0f;
  // With two or more keyframes, missing ends default to 0 and 1, so every gap below has known
  // neighbours on both sides and index 0 is always set before i - 1 is read.
  if (n > 1) {
    if (!offsets.front()) offsets.front() = 0.0f;
    if (!offsets.back()) offsets.back() = 1.0f;
  }
  // Each run of missing offsets is spread evenly between its neighbours: for 0, ?, ?, 1 the run
  // has k = 2 and gets 1/3 and 2/3.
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
  // A running maximum keeps offsets from going back, so 0, 0.5, 0.3 become 0, 0.5, 0.5. A keyframe
  // without its own easing takes the fallback.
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
          // Mirroring the control points through the centre and swapping them reverses the curve,
          // so (0.16, 1, 0.3, 1) becomes (0.7, 0, 0.84, 0).
          return easing::CubicBezier{1 - v.x2, 1 - v.y2, 1 - v.x1, 1 - v.y1};
        } else if constexpr (std::is_same_v<T, easing::Curve>) {
          auto c = v;
          // An InOut curve keeps its mode; only In and Out trade places.
          if (c.mode == CurveMode::In) c.mode = CurveMode::Out;
          else if (c.mode == CurveMode::Out) c.mode = CurveMode::In;
          return c;
        } else if constexpr (std::is_same_v<T, easing::Steps>) {
          auto s = v;
          // JumpNone and JumpBoth keep their position; only start and end jumps trade places.
          if (s.position == StepPosition::JumpStart) s.position = StepPosition::JumpEnd;
          else if (s.position == StepPosition::JumpEnd) s.position = StepPosition::JumpStart;
          return s;
        } else {
          // Linear and EaseInOut come back unchanged.
          return v;
        }
      },
      e);
}

// One timed step moving node to `to` over `duration`, with no delay of its own. Callers pass a
// duration of 0 where the value should be placed without a tween.
CompositeAnimationSpec leaf(std::uint32_t node, Easing easing, float to, float duration) {
  return {composite::Animation{node, config::Timing{std::move(easing), to, duration, 0}}};
}

// Whether a pass plays its stops back to front: always for Reverse, on backward passes for
// Alternate, and on forward passes for AlternateReverse.
bool reversed(AnimationDirection d, bool backward) {
  return d == AnimationDirection::Reverse || (d == AnimationDirection::Alternate && backward) ||
         (d == AnimationDirection::AlternateReverse && !backward);
}

// Builds one pass of a track. The first step reaches the first stop's value with the options'
// easing, and each later step tweens from stop to stop with the earlier stop's easing. For popIn's
// opacity at 450 ms, stops at 0, 0.4 and 1 give steps of 0, 180 and 270 ms.
CompositeAnimationSpec keyframe_pass(const std::vector<Stop>& forward, std::uint32_t node, const KeyframeOptions& options,
                                     bool backward) {
  // A negative duration is treated as 0, which makes every step instant.
  float d = std::max(options.duration, 0.0f);
  std::vector<Stop> stops = forward;
  if (reversed(options.direction, backward)) {
    stops.clear();
    // Reversing mirrors each offset, so 0.4 becomes 0.6, and lists the stops back to front. Their
    // easings are filled in on the next line.
    for (auto it = forward.rbegin(); it != forward.rend(); ++it) stops.push_back({1 - it->offset, it->value, {}});
    // Going backwards, a segment between two stops keeps the easing it has forwards.
    for (size_t i = 0; i + 1 < stops.size(); ++i) stops[i].easing = time_reversed(forward[forward.size() - 2 - i].easing);
    if (!stops.empty()) stops.back().easing = time_reversed(forward.front().easing);
  }
  composite::Sequence seq;
  // With no keyframes the pass is an empty sequence.
  if (stops.empty()) return {std::move(seq)};
  seq.children.push_back(leaf(node, options.easing, stops[0].value, d * stops[0].offset));
  for (size_t i = 1; i < stops.size(); ++i)
    seq.children.push_back(leaf(node, stops[i - 1].easing, stops[i].value, d * (stops[i].offset - stops[i - 1].offset)));
  // Pads a last stop below 1, so each non-empty pass lasts exactly d and passes of different
  // tracks stay in step across loops.
  if (stops.back().offset < 1) seq.children.emplace_back().node = composite::Delay{d * (1 - stops.back().offset)};
  return {std::move(seq)};
}

// Repeats child the given number of times, or without end when iterations is absent, with the
// loop's reset flag off.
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
  // Needs at least one keyframe; motion_composite skips empty tracks before calling this.
  float first = k.front().value, last = k.back().value;
  auto d = o.direction;
  bool rev = d == AnimationDirection::Reverse || d == AnimationDirection::AlternateReverse;
  // An endless animation rests on the last value, or on the first when its direction starts from
  // the end.
  if (!o.iterations) return rev ? first : last;
  std::uint32_t n = *o.iterations;
  // Zero iterations play nothing, so the value is the one the first pass would start from.
  if (n == 0) return rev ? last : first;
  // Alternating directions flip with each pass, so Alternate with 2 iterations goes forward then
  // back and ends on the first value.
  bool odd = n % 2 == 1;
  switch (d) {
    case AnimationDirection::Normal: return last;
    case AnimationDirection::Reverse: return first;
    case AnimationDirection::Alternate: return odd ? last : first;
    case AnimationDirection::AlternateReverse: return odd ? first : last;
  }
  // Reached only for a direction value outside the four enumerators.
  return last;
}

// Fields in order: name, duration in milliseconds, overall easing, whether it repeats forever,
// direction, and track text. Each track is a property name followed by offset:value words, and a
// semicolon ends each track but the last, as keyframe_animation_from_preset reads them.
const MotionPreset kPresets[] = {
      {"fadeIn", 300, easing::EaseOut{}, false, AnimationDirection::Normal,
       "opacity 0:0 1:1"},
      {"fadeInUp", 450, easing::CubicBezier{0.16f, 1.0f, 0.3f, 1.0f}, false, AnimationDirection::Normal,
       "opacity 0:0 1:1; translateY 0:24 1:0"},
      {"fadeInDown", 450, easing::CubicBezier{0.16f, 1.0f, 0.3f, 1.0f}, false, AnimationDirection::Normal,
       "opacity 0:0 1:1; translateY 0:-24 1:0"},
      {"fadeInLeft", 450, easing::CubicBezier{0.16f, 1.0f, 0.3f, 1.0f}, false, AnimationDirection::Normal,
       "opacity 0:0 1:1; translateX 0:-24 1:0"},
      {"fadeInRight", 450, easing::CubicBezier{0.16f, 1.0f, 0.3f, 1.0f}, false, AnimationDirection::Normal,
       "opacity 0:0 1:1; translateX 0:24 1:0"},
      {"zoomIn", 350, easing::CubicBezier{0.16f, 1.0f, 0.3f, 1.0f}, false, AnimationDirection::Normal,
       "opacity 0:0 1:1; scale 0:0.9 1:1"},
      {"popIn", 450, easing::CubicBezier{0.34f, 1.56f, 0.64f, 1.0f}, false, AnimationDirection::Normal,
       "opacity 0:0 0.4:1 1:1; scale 0:0.5 1:1"},
      {"bounceIn", 650, easing::CubicBezier{0.215f, 0.61f, 0.355f, 1.0f}, false, AnimationDirection::Normal,
       "opacity 0:0 0.6:1 1:1; scale 0:0.3 0.2:1.1 0.4:0.9 0.6:1.03 0.8:0.97 1:1"},
      {"slideInUp", 400, easing::CubicBezier{0.16f, 1.0f, 0.3f, 1.0f}, false, AnimationDirection::Normal,
       "translateY 0:64 1:0"},
      {"slideInDown", 400, easing::CubicBezier{0.16f, 1.0f, 0.3f, 1.0f}, false, AnimationDirection::Normal,
       "translateY 0:-64 1:0"},
      {"flipInX", 600, easing::EaseOut{}, false, AnimationDirection::Normal,
       "opacity 0:0 0.6:1 1:1; rotateX 0:90 0.4:-20 0.6:10 0.8:-5 1:0"},
      {"flipInY", 600, easing::EaseOut{}, false, AnimationDirection::Normal,
       "opacity 0:0 0.6:1 1:1; rotateY 0:90 0.4:-20 0.6:10 0.8:-5 1:0"},
      {"fadeOut", 250, easing::EaseIn{}, false, AnimationDirection::Normal,
       "opacity 0:1 1:0"},
      {"fadeOutUp", 300, easing::CubicBezier{0.5f, 0.0f, 0.75f, 0.0f}, false, AnimationDirection::Normal,
       "opacity 0:1 1:0; translateY 0:0 1:-24"},
      {"fadeOutDown", 300, easing::CubicBezier{0.5f, 0.0f, 0.75f, 0.0f}, false, AnimationDirection::Normal,
       "opacity 0:1 1:0; translateY 0:0 1:24"},
      {"fadeOutLeft", 300, easing::CubicBezier{0.5f, 0.0f, 0.75f, 0.0f}, false, AnimationDirection::Normal,
       "opacity 0:1 1:0; translateX 0:0 1:-24"},
      {"fadeOutRight", 300, easing::CubicBezier{0.5f, 0.0f, 0.75f, 0.0f}, false, AnimationDirection::Normal,
       "opacity 0:1 1:0; translateX 0:0 1:24"},
      {"zoomOut", 250, easing::CubicBezier{0.5f, 0.0f, 0.75f, 0.0f}, false, AnimationDirection::Normal,
       "opacity 0:1 1:0; scale 0:1 1:0.9"},
      {"popOut", 300, easing::EaseIn{}, false, AnimationDirection::Normal,
       "opacity 0:1 0.3:1 1:0; scale 0:1 0.3:1.08 1:0.5"},
      {"slideOutDown", 300, easing::CubicBezier{0.5f, 0.0f, 0.75f, 0.0f}, false, AnimationDirection::Normal,
       "translateY 0:0 1:64"},
      {"slideOutUp", 300, easing::CubicBezier{0.5f, 0.0f, 0.75f, 0.0f}, false, AnimationDirection::Normal,
       "translateY 0:0 1:-64"},
      {"shake", 500, easing::EaseInOut{}, false, AnimationDirection::Normal,
       "translateX 0:0 0.1:-8 0.3:8 0.5:-8 0.7:8 0.9:-4 1:0"},
      {"headShake", 800, easing::EaseInOut{}, false, AnimationDirection::Normal,
       "translateX 0:0 0.065:-6 0.185:5 0.315:-3 0.435:2 0.5:0 1:0; rotateY 0:0 0.065:-9 0.185:7 0.315:-5 0.435:3 0.5:0 1:0"},
      {"wiggle", 600, easing::EaseInOut{}, false, AnimationDirection::Normal,
       "rotate 0:0 0.15:-6 0.3:6 0.45:-4 0.6:4 0.75:-2 1:0"},
      {"swing", 900, easing::EaseInOut{}, false, AnimationDirection::Normal,
       "rotate 0:0 0.2:15 0.4:-10 0.6:5 0.8:-5 1:0"},
      {"pulse", 500, easing::EaseInOut{}, false, AnimationDirection::Normal,
       "scale 0:1 0.5:1.06 1:1"},
      {"heartbeat", 900, easing::EaseInOut{}, false, AnimationDirection::Normal,
       "scale 0:1 0.14:1.25 0.28:1 0.42:1.25 0.7:1 1:1"},
      {"rubberBand", 800, easing::EaseInOut{}, false, AnimationDirection::Normal,
       "scaleX 0:1 0.3:1.25 0.4:0.75 0.5:1.15 0.65:0.95 0.75:1.05 1:1; scaleY 0:1 0.3:0.75 0.4:1.25 0.5:0.85 0.65:1.05 0.75:0.95 1:1"},
      {"jello", 800, easing::EaseInOut{}, false, AnimationDirection::Normal,
       "scaleX 0:1 0.2:1.12 0.4:0.92 0.6:1.05 0.8:0.98 1:1; scaleY 0:1 0.2:0.88 0.4:1.08 0.6:0.95 0.8:1.02 1:1"},
      {"tada", 900, easing::EaseInOut{}, false, AnimationDirection::Normal,
       "scale 0:1 0.1:0.9 0.2:0.9 0.3:1.1 0.9:1.1 1:1; rotate 0:0 0.1:-3 0.2:-3 0.3:3 0.4:-3 0.5:3 0.6:-3 0.7:3 0.8:-3 0.9:3 1:0"},
      {"jump", 700, easing::EaseInOut{}, false, AnimationDirection::Normal,
       "translateY 0:0 0.4:-18 0.55:-18 0.8:0 1:0; scaleY 0:1 0.15:0.9 0.4:1.05 0.8:0.92 1:1"},
      {"flash", 800, easing::Linear{}, false, AnimationDirection::Normal,
       "opacity 0:1 0.25:0 0.5:1 0.75:0 1:1"},
      {"spin", 1000, easing::Linear{}, true, AnimationDirection::Normal,
       "rotate 0:0 1:360"},
      {"float", 1500, easing::CubicBezier{0.37f, 0.0f, 0.63f, 1.0f}, true, AnimationDirection::Alternate,
       "translateY 0:0 1:-8"},
      {"breathe", 1800, easing::CubicBezier{0.37f, 0.0f, 0.63f, 1.0f}, true, AnimationDirection::Alternate,
       "scale 0:1 1:1.05; opacity 0:1 1:0.8"},
      {"sway", 1600, easing::CubicBezier{0.37f, 0.0f, 0.63f, 1.0f}, true, AnimationDirection::Alternate,
       "rotate 0:-4 1:4"},
      {"bob", 1000, easing::Linear{}, true, AnimationDirection::Normal,
       "translateY 0:0 0.5:-12 1:0"},
      {"glow", 2000, easing::CubicBezier{0.4f, 0.0f, 0.6f, 1.0f}, true, AnimationDirection::Normal,
       "opacity 0:1 0.5:0.5 1:1"},
};

}  // namespace

// Indexed by slot. The order defines the slot numbers, and so which entry of the node array each
// property drives in motion_composite.
constexpr const char* kPropertyNames[kMotionSlots] = {"opacity", "translateX", "translateY", "rotate", "rotateX",
                                                     "rotateY", "scale",      "scaleX",     "scaleY"};

// A slot out of range yields an empty name instead of reading past the table.
const char* animated_property_name(std::uint8_t slot) { return slot < kMotionSlots ? kPropertyNames[slot] : ""; }

// Linear search with exact matching; the index found is the property's slot.
std::optional<std::uint8_t> animated_property_from_name(std::string_view name) {
  for (std::uint8_t i = 0; i < kMotionSlots; ++i)
    if (name == kPropertyNames[i]) return i;
  return std::nullopt;
}

// Linear search by exact name. The pointer returned refers to the static table and stays valid for
// the whole program; it is null when no preset matches.
const MotionPreset* motion_preset_find(std::string_view name) {
  for (const auto& p : kPresets)
    if (name == p.name) return &p;
  return nullptr;
}

KeyframeAnimation keyframe_animation_from_preset(const MotionPreset& preset) {
  KeyframeAnimation out;
  // A forever preset gets no iteration limit; every other preset plays once.
  out.options.iterations = preset.forever ? std::nullopt : std::optional<std::uint32_t>(1);
  out.options.easing = preset.easing;
  out.options.duration = preset.duration;
  out.options.direction = preset.direction;
  std::istringstream in(preset.tracks);
  std::string word;
  // Reads words split on whitespace. A word without a colon opens a new track, and any other word
  // adds a keyframe to the latest track, so "translateY 0:24 1:0" gives one track with values 24
  // at offset 0 and 0 at offset 1.
  while (in >> word) {
    // The semicolon that ends a track sticks to its last keyframe word and is dropped before
    // parsing.
    bool last_of_track = word.back() == ';';
    if (last_of_track) word.pop_back();
    auto colon = word.find(':');
    if (colon == std::string::npos) {
      // An unknown property name falls back to slot 0, opacity.
      out.tracks.push_back({animated_property_from_name(word).value_or(0), {}});
      continue;
    }
    // Offset before the colon, value after. The keyframe has no easing of its own, so the preset
    // easing applies through the fallback in stops_of.
    out.tracks.back().keyframes.push_back(
        {std::stof(word.substr(0, colon)), std::nullopt, std::stof(word.substr(colon + 1))});
  }
  return out;
}

// Turns one track into a tree for one node. Zero iterations give an empty sequence and one gives a
// single pass. Other counts loop a pass, or, when alternating, loop forward-backward pairs, so 3
// iterations give one pair followed by a forward pass.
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
    // For Normal and Reverse the direction is applied inside each pass, so the same pass repeats;
    // an absent count repeats it forever.
    if (!alternate) return loop_of(pass(false), it);
    if (!it) return loop_of(sequence_of(pass(false), pass(true)), std::nullopt);
    auto pairs = loop_of(sequence_of(pass(false), pass(true)), *it / 2);
    if (*it % 2 == 0) return pairs;
    return sequence_of(std::move(pairs), pass(false));
  };
  // Without a positive delay the passes start at once.
  if (options.delay <= 0) return passes();
  composite::Sequence seq;
  // Reverse and AlternateReverse start their first pass from the last stop, so that stop is the
  // edge held during the delay.
  bool from_end =
      options.direction == AnimationDirection::Reverse || options.direction == AnimationDirection::AlternateReverse;
  if (!stops.empty()) {
    const Stop& edge = from_end ? stops.back() : stops.front();
    // Only a stop lying exactly on the starting edge is set before the delay, by a zero-length
    // step. The node then shows the first frame's value while it waits.
    if (edge.offset == (from_end ? 1.0f : 0.0f)) seq.children.push_back(leaf(node, easing::Linear{}, edge.value, 0));
  }
  seq.children.emplace_back().node = composite::Delay{options.delay};
  seq.children.push_back(passes());
  return {std::move(seq)};
}

// Runs all tracks together in a parallel group flagged to stop together, and each track drives the
// node its property slot selects. Empty tracks and out-of-range slots are skipped. When reduced is
// set, a track becomes one zero-length step to the value end_value gives.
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

// Curve and Steps print their enumerators as numbers, so this text changes if those enums are
// reordered.
std::string debug_text(const Easing& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, easing::Linear>) return "linear";
        else if constexpr (std::is_same_v<T, easing::EaseIn>) return "easeIn";
        else if constexpr (std::is_same_v<T, easing::EaseOut>) return "easeOut";
        else if constexpr (std::is_same_v<T, easing::EaseInOut>) return "easeInOut";
        else if constexpr (std::is_same_v<T, easing::CubicBezier>)
          return fmt::format("bezier({},{},{},{})", v.x1, v.y1, v.x2, v.y2);
        else if constexpr (std::is_same_v<T, easing::Curve>)
          return fmt::format("curve({},{},{})", int(v.kind), int(v.mode), v.param);
        else
          return fmt::format("steps({},{})", v.count, int(v.position));
      },
      e);
}

namespace {
std::string opt_text(const std::optional<float>& v) { return v ? fmt::format("{}", *v) : "-"; }
}  // namespace

// Timing and Spring are tested first and anything else is read as Decay. An absent velocity or
// clamp prints as "-".
std::string debug_text(const AnimationConfig& c) {
  if (auto* t = std::get_if<config::Timing>(&c))
    return fmt::format("timing {} to {} dur {} delay {}", debug_text(t->easing), t->to, t->duration, t->delay);
  if (auto* s = std::get_if<config::Spring>(&c))
    return fmt::format("spring v {} to {} k {} c {} m {}", opt_text(s->velocity), s->to, s->stiffness, s->damping, s->mass);
  const auto& d = std::get<config::Decay>(c);
  return fmt::format("decay v {} clamp {} dec {} bounce {}", opt_text(d.velocity),
                     d.clamp ? fmt::format("({},{})", d.clamp->first, d.clamp->second) : "-", d.deceleration, d.bounce);
}

// Recurses through the children. A loop without a count prints "forever", and a parallel group
// that does not stop together is marked "free".
std::string debug_text(const CompositeAnimationSpec& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        auto list = [](const auto& children) {
          std::vector<std::string> parts;
          for (const auto& c : children) parts.push_back(debug_text(c));
          return fmt::format("{}", fmt::join(parts, ", "));
        };
        if constexpr (std::is_same_v<T, composite::Animation>)
          return fmt::format("anim {} [{}]", v.node, debug_text(v.config));
        else if constexpr (std::is_same_v<T, composite::Sequence>)
          return "seq(" + list(v.children) + ")";
        else if constexpr (std::is_same_v<T, composite::Parallel>)
          return fmt::format("par{}(", v.stop_together ? "" : " free") + list(v.children) + ")";
        else if constexpr (std::is_same_v<T, composite::Delay>)
          return fmt::format("delay {}", v.ms);
        else
          return fmt::format("loop {} reset {} ({})", v.iterations ? std::to_string(*v.iterations) : "forever", v.reset,
                             debug_text(*v.child));
      },
      s.node);
}


}  // namespace qev_core::animation
