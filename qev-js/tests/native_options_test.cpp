// Accessibility props and the gesture, ripple and layout-animation options of native
// elements, read from real script values: wrong types fall back to defaults, only an
// unknown role warns, and nothing is left pending.
#include <gtest/gtest.h>

#include "qev-js/src/accessibility.h"
#include "qev-js/src/gesture_options.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using namespace qev_core::core;
using testing::make_host;
using testing::nothing_pending;
using testing::with_script_value;

using A = AccessibilityProp;

// Fills a default-constructed AccessibilityState through fill, so each case names only the fields
// that differ from the defaults.
AccessibilityState state(auto&& fill) {
  AccessibilityState s;
  fill(s);
  return s;
}

TEST(AccessibilityProps, ReadLenientlyWithDefaults) {
  auto host = make_host();
  struct Case {
    // Prop names match case-sensitively. "Role" and "accessibilityHints" are not accessibility
    // props, so they read as nullopt.
    const char* name;
    const char* js;
    std::optional<A> prop;
    // The expected warnings must match exactly. Only a non-empty unknown role string such as
    // 'Button' warns; '' and 3 give Role{0} silently.
    PropWarnings warnings;
  } cases[] = {
      {"accessible", "true", A{A::Accessible{TriState::True}}, {}},
      {"accessible", "false", A{A::Accessible{TriState::False}}, {}},
      {"accessible", "1", A{A::Accessible{TriState::Unset}}, {}},
      {"accessibilityLabel", "'Play'", A{A::Label{shared_str("Play")}}, {}},
      {"accessibilityLabel", "''", A{A::Label{}}, {}},
      {"accessibilityLabel", "5", A{A::Label{}}, {}},
      {"accessibilityLabel", "'\\uD800'", A{A::Label{}}, {}},
      {"accessibilityLabel", "'\\u00e9'", A{A::Label{shared_str("\xC3\xA9")}}, {}},
      {"accessibilityHint", "'Starts the video'", A{A::Hint{shared_str("Starts the video")}}, {}},
      {"accessibilityHints", "'not read'", std::nullopt, {}},
      {"Role", "'button'", std::nullopt, {}},
      {"role", "'button'", A{A::Role{1}}, {}},
      {"role", "'menuitemradio'", A{A::Role{42}}, {}},
      {"role", "'Button'", A{A::Role{0}}, {"unknown role `Button`"}},
      {"role", "''", A{A::Role{0}}, {}},
      {"role", "3", A{A::Role{0}}, {}},
      {"accessibilityState", "4", A{A::State{}}, {}},
      {"accessibilityState", "({checked: 'mixed', pressed: true, disabled: true, busy: 1})",
       A{A::State{state([](auto& s) {
         // busy: 1 is not a boolean and is left at its default.
         s.checked = CheckedState::Mixed;
         s.pressed = CheckedState::True;
         s.disabled = true;
       })}},
       {}},
      {"accessibilityState", "({checked: 'MIXED', pressed: false, selected: true, expanded: 0})",
       A{A::State{state([](auto& s) {
         // Matching is case-sensitive, so 'MIXED' leaves checked at its default, and expanded: 0
         // is ignored. pressed: false is stored as False instead of left at its default.
         s.pressed = CheckedState::False;
         s.selected = true;
       })}},
       {}},
      {"accessibilityState", "({expanded: false, current: 'false'})",
       A{A::State{state([](auto& s) { s.expanded = TriState::False; })}}, {}},
      {"accessibilityState", "({current: false})", A{A::State{}}, {}},
      {"accessibilityState", "({current: 'true'})",
       A{A::State{state([](auto& s) { s.current = AccessibilityCurrent::True; })}}, {}},
      {"accessibilityState", "({current: true})",
       A{A::State{state([](auto& s) { s.current = AccessibilityCurrent::True; })}}, {}},
      {"accessibilityState", "({current: 'location'})",
       A{A::State{state([](auto& s) { s.current = AccessibilityCurrent::Location; })}}, {}},
      {"accessibilityValue", "'50%'", A{A::Value{}}, {}},
      {"accessibilityValue", "({min: 0, max: 10.5, now: '5', text: 'half'})",
       A{A::Value{AccessibilityValue{0.0f, 10.5f, std::nullopt, shared_str("half")}}}, {}},
      {"accessibilityElementsHidden", "true", A{A::ElementsHidden{true}}, {}},
      {"accessibilityElementsHidden", "'true'", A{A::ElementsHidden{false}}, {}},
      {"importantForAccessibility", "'yes'", A{A::ImportantForAccessibility{ImportantMode::Yes, false}}, {}},
      {"importantForAccessibility", "'no'", A{A::ImportantForAccessibility{ImportantMode::No, false}}, {}},
      {"importantForAccessibility", "'no-hide-descendants'",
       A{A::ImportantForAccessibility{ImportantMode::No, true}}, {}},
      {"importantForAccessibility", "'YES'", A{A::ImportantForAccessibility{ImportantMode::Auto, false}}, {}},
      {"accessibilityLiveRegion", "'polite'", A{A::LiveRegionProp{LiveRegion::Polite}}, {}},
      {"accessibilityLiveRegion", "'POLITE'", A{A::LiveRegionProp{LiveRegion::None}}, {}},
      {"accessibilityLiveRegion", "'assertive'", A{A::LiveRegionProp{LiveRegion::Assertive}}, {}},
      {"accessibilityActions", "[{label: 'x'}, {name: ''}, {name: 'activate', label: 'Open'}, {name: 'tap'}]",
       A{A::Actions{{AccessibilityAction{shared_str("activate"), shared_str("Open")},
                     AccessibilityAction{shared_str("tap"), nullptr}}}},
       {}},
      {"accessibilityActions", "({name: 'activate'})", A{A::Actions{}}, {}},
      {"accessibilityLevel", "2", A{A::Level{true, 2}}, {}},
      {"accessibilityLevel", "2.5", A{A::Level{false, 2}}, {}},
      {"accessibilityLevel", "0", A{A::Level{false, 0}}, {}},
      {"accessibilityLevel", "-3", A{A::Level{false, 0}}, {}},
      {"accessibilityLevel", "1e10", A{A::Level{false, 4294967295u}}, {}},
      {"accessibilityLevel", "'3'", A{A::Level{false, 0}}, {}},
  };
  // Case notes. current accepts the boolean true and the strings 'true' and 'location'; false and
  // 'false' leave it unset. Level is true with its value only for positive whole numbers. 2.5
  // truncates to 2 with the flag false, negative numbers and strings give 0, and 1e10 saturates at
  // 4294967295. Actions keep only entries with a non-empty name, give a missing label as null, and
  // read a non-array as empty.
  for (const auto& c : cases) {
    with_script_value(*host, c.js, [&](JSContext* ctx, JSValueConst v) {
      PropWarnings warnings;
      auto got = read_accessibility_prop(ctx, c.name, v, warnings);
      EXPECT_EQ(got, c.prop) << c.name << " = " << c.js;
      EXPECT_EQ(warnings, c.warnings) << c.name << " = " << c.js;
      // Lenient reading must not leave any exception behind, whatever the input.
      EXPECT_TRUE(nothing_pending(ctx)) << c.name << " = " << c.js;
    });
  }
}

// A throwing getter is swallowed and its field read as absent. The other fields of the same
// object, here selected, are still read.
TEST(AccessibilityProps, ThrowingGettersCountAsAbsent) {
  auto host = make_host();
  with_script_value(*host, "({get disabled() { throw new Error('x'); }, selected: true})",
                    [&](JSContext* ctx, JSValueConst v) {
                      PropWarnings warnings;
                      auto got = read_accessibility_prop(ctx, "accessibilityState", v, warnings);
                      EXPECT_EQ(got, A{A::State{state([](auto& s) { s.selected = true; })}});
                      EXPECT_TRUE(nothing_pending(ctx));
                    });
}

// Offsets are stored as absolute values, so -20 gives 20 and -0.5 gives 0.5. A non-number offset
// stays nullopt. A non-object such as true or null gives no options at all, while {} gives the
// default options.
TEST(GestureOptions, PanActivationAndRipple) {
  auto host = make_host();
  struct PanCase {
    const char* js;
    std::optional<PanActivation> pan;
  } pans[] = {
      {"({activeOffsetX: -20, activeOffsetY: 5, failOffsetX: -0.5, failOffsetY: 'x'})",
       PanActivation{20.0f, 5.0f, 0.5f, std::nullopt}},
      {"({})", PanActivation{}},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : pans)
    with_script_value(*host, c.js, [&](JSContext* ctx, JSValueConst v) {
      EXPECT_EQ(read_pan_activation(ctx, v), c.pan) << c.js;
      EXPECT_TRUE(nothing_pending(ctx)) << c.js;
    });

  // The color '#ff000080' packs to 0xFF000080. An unparseable color string or a non-string color
  // leaves color unset. borderless: 1 is not a boolean and gives false, and radius '3' is ignored
  // as a string.
  struct RippleCase {
    const char* js;
    std::optional<RippleOptions> ripple;
  } ripples[] = {
      {"({color: '#ff000080', radius: 12, borderless: true, foreground: true})",
       RippleOptions{0xFF000080u, 12.0f, true, true}},
      {"({color: 'no colour', radius: 3, borderless: 1, foreground: true})",
       RippleOptions{std::nullopt, 3.0f, false, true}},
      {"({color: 7, radius: '3'})", RippleOptions{}},
      {"true", std::nullopt},
  };
  for (const auto& c : ripples)
    with_script_value(*host, c.js, [&](JSContext* ctx, JSValueConst v) {
      EXPECT_EQ(read_ripple_options(ctx, v), c.ripple) << c.js;
      EXPECT_TRUE(nothing_pending(ctx)) << c.js;
    });
}

// Each phase present as an object defaults to EaseInEaseOut, Opacity, 300 and no delay. A numeric
// top-level duration, such as 120, replaces the 300; the string '500' is ignored. A phase's own
// duration and delay win over it, as delete's 80 and 10 do. springDamping is kept within 0.01 to
// 1: 5 gives 1.0, 0 gives 0.01, and a missing value gives 0.7. Types match case-sensitively, so
// 'Spring' falls back to the default. 'scaleXY' and 'scale' give Scale, while 'size' and 7 stay
// Opacity. A non-object phase or config gives an empty transition.
TEST(GestureOptions, LayoutAnimationConfigs) {
  auto host = make_host();
  // Builds an expected transition; delay defaults to 0 to match the reader's default.
  auto phase = [](LayoutCurve curve, LayoutProperty property, float duration, float delay = 0) {
    return LayoutTransition{curve, property, duration, delay};
  };
  struct Case {
    const char* js;
    LayoutAnimationConfig config;
  } cases[] = {
      {"({create: {}, update: {}, delete: {}})",
       {phase(EaseInEaseOut{}, LayoutProperty::Opacity, 300), phase(EaseInEaseOut{}, LayoutProperty::Opacity, 300),
        phase(EaseInEaseOut{}, LayoutProperty::Opacity, 300)}},
      {"({duration: '500', create: {type: 'linear'}})", {phase(Linear{}, LayoutProperty::Opacity, 300), {}, {}}},
      {"({duration: 120, create: {type: 'spring', springDamping: 5, property: 'scaleXY'}, update: 3,"
       " delete: {type: 'keyboard', property: 'scale', duration: 80, delay: 10}})",
       {phase(Spring{1.0f}, LayoutProperty::Scale, 120), {}, phase(Keyboard{}, LayoutProperty::Scale, 80, 10)}},
      {"({create: {type: 'spring'}, update: {type: 'spring', springDamping: 0}, delete: {type: 'Spring'}})",
       {phase(Spring{0.7f}, LayoutProperty::Opacity, 300), phase(Spring{0.01f}, LayoutProperty::Opacity, 300),
        phase(EaseInEaseOut{}, LayoutProperty::Opacity, 300)}},
      {"({create: {type: 'easeIn', property: 7, delay: '5'}, update: {type: 'easeOut', property: 'size'}})",
       {phase(EaseIn{}, LayoutProperty::Opacity, 300), phase(EaseOut{}, LayoutProperty::Opacity, 300), {}}},
      {"({})", {}},
      {"'fade'", {}},
  };
  for (const auto& c : cases)
    with_script_value(*host, c.js, [&](JSContext* ctx, JSValueConst v) {
      PropWarnings warnings;
      auto got = read_layout_animation_config(ctx, v, warnings);
      // debug_text of the result is printed on a mismatch, to show which phase differs.
      EXPECT_EQ(got, c.config) << c.js << "\n" << debug_text(got);
      // None of these configs produce warnings, even the malformed ones.
      EXPECT_TRUE(warnings.empty());
      EXPECT_TRUE(nothing_pending(ctx)) << c.js;
    });
}

}  // namespace
}  // namespace qev_js
