#include "qev-core/src/animation/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qev_core::animation {
namespace {

std::vector<Keyframe> frames(std::vector<std::pair<std::optional<float>, float>> list) {
  std::vector<Keyframe> out;
  for (auto [offset, value] : list) out.push_back({offset, std::nullopt, value});
  return out;
}

KeyframeOptions linear_options(std::optional<std::uint32_t> iterations, AnimationDirection direction, float delay = 0) {
  KeyframeOptions o;
  o.iterations = iterations;
  o.easing = easing::Linear{};
  o.duration = 100;
  o.delay = delay;
  o.direction = direction;
  return o;
}

std::string leaf(int to, float duration) {
  std::string d = std::to_string(duration);
  d.erase(d.find_last_not_of('0') + 1);
  if (d.back() == '.') d.pop_back();
  return "anim 1 [timing linear to " + std::to_string(to) + " dur " + d + " delay 0]";
}

TEST(KeyframeCompiler, OffsetsAreCompletedClampedAndNeverDecrease) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<std::pair<std::optional<float>, float>> keyframes;
    std::string out;
  };
  const std::vector<Case> cases = {
      // (none, 0.5, none, none) become 0, 0.5, 0.75, 1.
      {{{std::nullopt, 0}, {0.5f, 1}, {std::nullopt, 2}, {std::nullopt, 3}},
       "seq(" + leaf(0, 0) + ", " + leaf(1, 50) + ", " + leaf(2, 25) + ", " + leaf(3, 25) + ")"},
      // (0, 0.75, 0.5, 1): the third stop stays at 0.75.
      {{{0.0f, 0}, {0.75f, 1}, {0.5f, 2}, {1.0f, 3}},
       "seq(" + leaf(0, 0) + ", " + leaf(1, 75) + ", " + leaf(2, 0) + ", " + leaf(3, 25) + ")"},
      // 1.7 counts as 1; NaN counts as missing.
      {{{nan, 0}, {1.7f, 1}}, "seq(" + leaf(0, 0) + ", " + leaf(1, 100) + ")"},
      // A single keyframe without an offset sits at the end.
      {{{std::nullopt, 5}}, "seq(" + leaf(5, 100) + ")"},
      // A last offset of 0.75 holds the last value for the remaining quarter.
      {{{0.0f, 0}, {0.75f, 1}}, "seq(" + leaf(0, 0) + ", " + leaf(1, 75) + ", delay 25)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug_text(keyframes_to_composite(1, frames(c.keyframes), linear_options(1, AnimationDirection::Normal))),
              c.out);
}

TEST(KeyframeCompiler, DirectionsIterationsAndDelays) {
  auto k = frames({{0.0f, 0}, {1.0f, 1}});
  std::string forward = "seq(" + leaf(0, 0) + ", " + leaf(1, 100) + ")";
  std::string backward = "seq(" + leaf(1, 0) + ", " + leaf(0, 100) + ")";
  struct Case {
    KeyframeOptions options;
    std::string out;
  };
  const std::vector<Case> cases = {
      {linear_options(0, AnimationDirection::Normal), "seq()"},
      {linear_options(3, AnimationDirection::Normal), "loop 3 reset false (" + forward + ")"},
      {linear_options(std::nullopt, AnimationDirection::Reverse), "loop forever reset false (" + backward + ")"},
      {linear_options(3, AnimationDirection::Alternate),
       "seq(loop 1 reset false (seq(" + forward + ", " + backward + ")), " + forward + ")"},
      {linear_options(std::nullopt, AnimationDirection::AlternateReverse),
       "loop forever reset false (seq(" + backward + ", " + forward + "))"},
      {linear_options(1, AnimationDirection::Normal, 50), "seq(" + leaf(0, 0) + ", delay 50, " + forward + ")"},
      {linear_options(1, AnimationDirection::Reverse, 50), "seq(" + leaf(1, 0) + ", delay 50, " + backward + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(keyframes_to_composite(1, k, c.options)), c.out);

  // A first keyframe after the start leaves the value alone during the delay.
  EXPECT_EQ(debug_text(keyframes_to_composite(1, frames({{0.25f, 0}, {1.0f, 1}}),
                                              linear_options(1, AnimationDirection::Normal, 50))),
            "seq(delay 50, seq(" + leaf(0, 25) + ", " + leaf(1, 75) + "))");
}

TEST(KeyframeCompiler, BackwardPassesPlayEasingsTimeReversed) {
  std::vector<Keyframe> k = {{0.0f, easing::EaseIn{}, 0}, {1.0f, std::nullopt, 1}};
  auto options = linear_options(1, AnimationDirection::Reverse);
  EXPECT_EQ(debug_text(keyframes_to_composite(1, k, options)),
            "seq(" + leaf(1, 0) + ", anim 1 [timing easeOut to 0 dur 100 delay 0])");
  k[0].easing = easing::CubicBezier{0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_EQ(debug_text(keyframes_to_composite(1, k, options)),
            "seq(" + leaf(1, 0) + ", anim 1 [timing bezier(0.7,0.6,0.9,0.8) to 0 dur 100 delay 0])");
}

TEST(MotionComposite, OneChildPerTrackOrTheEndStateWhenReduced) {
  const auto* fade = motion_preset_find("fadeIn");
  ASSERT_NE(fade, nullptr);
  EXPECT_EQ(motion_preset_find("FadeIn"), nullptr);
  std::array<std::uint32_t, kMotionSlots> nodes{7, 8, 9};
  EXPECT_EQ(debug_text(motion_composite(keyframe_animation_from_preset(*fade), nodes, false)),
            "par(seq(anim 7 [timing easeOut to 0 dur 0 delay 0], anim 7 [timing easeOut to 1 dur 300 delay 0]))");

  struct Case {
    std::optional<std::uint32_t> iterations;
    AnimationDirection direction;
    int end;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, AnimationDirection::Normal, 1},
                                         {std::nullopt, AnimationDirection::Reverse, 0},
                                         {0, AnimationDirection::Normal, 0},
                                         {0, AnimationDirection::AlternateReverse, 1},
                                         {2, AnimationDirection::Alternate, 0},
                                         {3, AnimationDirection::Alternate, 1},
                                         {3, AnimationDirection::AlternateReverse, 0}}) {
    KeyframeAnimation a{{{0, frames({{0.0f, 0}, {1.0f, 1}})}}, linear_options(c.iterations, c.direction)};
    EXPECT_EQ(debug_text(motion_composite(a, nodes, true)),
              "par(anim 7 [timing linear to " + std::to_string(c.end) + " dur 0 delay 0])");
  }

  auto spin = keyframe_animation_from_preset(*motion_preset_find("spin"));
  EXPECT_FALSE(spin.options.iterations);
  ASSERT_EQ(spin.tracks.size(), 1u);
  EXPECT_EQ(spin.tracks[0].property, 3);
  EXPECT_EQ(spin.tracks[0].keyframes.back().value, 360);
  auto breathe = keyframe_animation_from_preset(*motion_preset_find("breathe"));
  ASSERT_EQ(breathe.tracks.size(), 2u);
  EXPECT_EQ(breathe.tracks[1].property, 0);
  EXPECT_EQ(breathe.tracks[1].keyframes.back().value, 0.8f);
  EXPECT_EQ(breathe.options.direction, AnimationDirection::Alternate);
}

}  // namespace
}  // namespace qev_core::animation
