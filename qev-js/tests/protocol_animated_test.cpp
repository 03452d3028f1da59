/*
 * Tests how script values are read into the animation protocol's native types: animation configs,
 * easings, output ranges, composite trees, keyframe motions and qev/animated operation arrays.
 * Each case evaluates a script expression, passes it to a reader and compares a one-line text of
 * the result with the expected text; when the reader returns nothing, the pending exception is
 * compared as "Name: message". The text helpers flatten each type so one string pins every field,
 * and check also requires that no exception is left pending after a case.
 */
#include "qev-js/src/protocol_animated.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qev-js/src/animated/easing.h"
#include "qev-js/src/animated/keyframes.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

namespace anim = qev_core::animation;
using testing::make_host;
using testing::nothing_pending;
using testing::take_pending_error;

struct Case {
  const char* js;
  std::string out;
};

// An absent value prints "-", so a missing start value or keyframe offset cannot be confused with
// 0.
std::string opt(const std::optional<float>& v) { return v ? fmt::format("{}", *v) : "-"; }
std::string text(const Easing& e) { return anim::debug_text(e); }
std::string text(const AnimationConfig& c) { return anim::debug_text(c); }
std::string text(const CompositeAnimationSpec& s) { return anim::debug_text(s); }

// An output range is either numbers or colours. Colours print as eight hex digits each, so 'red'
// appears as ff0000ff.
std::string text(const OutputRange& r) {
  if (auto* n = std::get_if<output_range::Numbers>(&r)) return fmt::format("numbers [{}]", fmt::join(n->values, ","));
  std::vector<std::string> hex;
  for (auto c : std::get<output_range::Colors>(r).values) hex.push_back(fmt::format("{:08x}", c));
  return fmt::format("colors [{}]", fmt::join(hex, ","));
}

std::string text(const NumberOrAnimated& v) {
  // An animated reference prints as "av id", for example {__av: 4} gives "av 4"; anything else
  // prints as the plain number.
  return v.kind == NumberOrAnimated::Animated ? fmt::format("av {}", v.id) : fmt::format("{}", v.number);
}

// Each operation kind has its own text, and enum fields print as integers. The final branch is
// reached by the one alternative not named above and prints "request id req n".
std::string text(const AnimatedOp& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, op::CreateValue>) return fmt::format("create {} {}", v.id, v.value);
        else if constexpr (std::is_same_v<T, op::Interpolate>)
          return fmt::format("interpolate {} from {} [{}] {} {} {} {}", v.id, v.input, fmt::join(v.input_range, ","),
                             text(v.output_range), int(v.extrapolate_left), int(v.extrapolate_right), text(v.easing));
        else if constexpr (std::is_same_v<T, op::Math>)
          return fmt::format("math {} op {} {} {}", v.id, int(v.op), text(v.a), text(v.b));
        else if constexpr (std::is_same_v<T, op::SetValue>) return fmt::format("set {} {}", v.id, v.value);
        else if constexpr (std::is_same_v<T, op::Animate>)
          return fmt::format("animate {} req {} [{}]", v.id, v.request, text(v.config));
        else if constexpr (std::is_same_v<T, op::StopNode>) return fmt::format("stop {}", v.id);
        else if constexpr (std::is_same_v<T, op::DropNode>) return fmt::format("drop {}", v.id);
        else if constexpr (std::is_same_v<T, op::DiffClamp>)
          return fmt::format("diffclamp {} from {} {}..{} snap {}", v.id, v.input, v.min, v.max, v.snap);
        else if constexpr (std::is_same_v<T, op::StartComposite>)
          return fmt::format("start {} {}", v.id, text(v.composite));
        else if constexpr (std::is_same_v<T, op::StopComposite>) return fmt::format("stop composite {}", v.id);
        else if constexpr (std::is_same_v<T, op::ResetComposite>) return fmt::format("reset composite {}", v.id);
        else if constexpr (std::is_same_v<T, op::DropComposite>) return fmt::format("drop composite {}", v.id);
        else if constexpr (std::is_same_v<T, op::SetOffset>) return fmt::format("offset {} {}", v.id, v.value);
        else if constexpr (std::is_same_v<T, op::FlattenOffset>) return fmt::format("flatten {}", v.id);
        else if constexpr (std::is_same_v<T, op::ExtractOffset>) return fmt::format("extract {}", v.id);
        else return fmt::format("request {} req {}", v.id, v.request);
      },
      o);
}

// The declaration must come before check. text(*r) there is a dependent call, and
// argument-dependent lookup at instantiation searches the namespace of KeyframeAnimation, not this
// one, so without it check could not find this overload.
std::string text(const anim::KeyframeAnimation& a);

// Evaluates each case's script in one VM, reads it with `read` and compares the text of the
// answer (or of the pending error, as "Name: message") with the case.
template <class R>
void check(const std::vector<Case>& cases, R&& read) {
  // All cases share one VM, and readers run inside one CallIntoJs entry.
  auto host = make_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    for (const auto& c : cases) {
      // The parentheses make the text an expression, so "{type: 'spring'}" is read as an object
      // literal rather than as a block.
      std::string js = std::string("(") + c.js + ")";
      Scoped v(ctx, JS_Eval(ctx, js.c_str(), js.size(), "test.js", JS_EVAL_TYPE_GLOBAL));
      // ASSERT inside the lambda returns only from the lambda, so a failing evaluation skips the
      // remaining cases.
      ASSERT_FALSE(v.is_exception()) << c.js;
      auto r = read(ctx, v.get());
      // An empty result means the reader failed, and the exception it left is taken out of the
      // context as its text.
      std::string got = r ? text(*r) : take_pending_error(ctx);
      EXPECT_EQ(got, c.out) << c.js;
      // After a success this catches a reader that returned a value yet left an exception; after a
      // failure, take_pending_error has already removed the one it left.
      EXPECT_TRUE(nothing_pending(ctx)) << c.js;
    }
  });
}

// Several readers report a string given where a number is expected with this exact text.
const std::string kConvNumber = "TypeError: cannot convert a string to a 64-bit float";

// Absent and null fields take the default (null stiffness gives 170), but a present value of the
// wrong type raises a conversion error, and an error thrown by a getter passes through unchanged.
// An unknown easing name falls back to easeInOut, and a negative duration is kept. A clamp pair is
// not ordered, while any other length fails. The unknown-type message is cut short, so a
// 300-character name leaves 231 x's and no closing backtick.
TEST(ProtocolAnimationConfig, DefaultsPerFieldAndStrictReads) {
  check(
      {
          {"{type: 'spring'}", "spring v - to 0 k 170 c 26 m 1"},
          {"{type: 'spring', to: 5, velocity: 2, stiffness: null}", "spring v 2 to 5 k 170 c 26 m 1"},
          {"{type: 'spring', stiffness: 'stiff'}", kConvNumber},
          {"{type: 'spring', get damping() { throw new RangeError('getter'); }}", "RangeError: getter"},
          {"{type: 'timing', to: 1}", "timing easeInOut to 1 dur 300 delay 0"},
          {"{type: 'timing', duration: 50}", "timing easeInOut to 0 dur 50 delay 0"},
          {"{type: 'timing', easing: 'bogus', delay: 10}", "timing easeInOut to 0 dur 300 delay 10"},
          {"{type: 'timing', easing: 'easeIn', duration: -5}", "timing easeIn to 0 dur -5 delay 0"},
          {"{type: 'timing', easing: [0.1, 'x', 0.3, 1, 9]}", "timing bezier(0.1,0,0.3,1) to 0 dur 300 delay 0"},
          {"{type: 'decay'}", "decay v - clamp - dec 0.998 bounce 0"},
          {"{type: 'decay', clamp: [0, 100], velocity: 3}", "decay v 3 clamp (0,100) dec 0.998 bounce 0"},
          {"{type: 'decay', clamp: [100, 0]}", "decay v - clamp (100,0) dec 0.998 bounce 0"},
          {"{type: 'decay', clamp: [1]}", "TypeError: decay: `clamp` must be [min, max]"},
          {"{type: 'decay', clamp: [1, 2, 3]}", "TypeError: decay: `clamp` must be [min, max]"},
          {"{type: 'decay', clamp: [1, '2']}", kConvNumber},
          {"{type: 'decay', clamp: 5}", "TypeError: cannot convert a number to an array"},
          {"{type: 'Spring'}", "TypeError: unknown animation type `Spring`"},
          {"{type: 5}", "TypeError: cannot convert a number to a string"},
          {"{}", "TypeError: cannot convert undefined to a string"},
          {"5", "TypeError: animation config must be an object"},
          {"null", "TypeError: animation config must be an object"},
          {"{type: 'x'.repeat(300)}", "TypeError: unknown animation type `" + std::string(231, 'x')},
      },
      animation_config_from_script);
}

// A bezier array reads missing entries as 0, for example [] gives bezier(0,0,0,0). Steps are
// truncated and bounded: 0 becomes 1, 3.9 becomes 3 and 1e9 becomes 10000. An unknown position
// gives the same result as the default, and a curve key takes precedence over steps. Mode names
// are case-sensitive, so 'OUT' reads like no mode.
TEST(ProtocolAnimationConfig, EasingFormsOfScripts) {
  check(
      {
          {"'ease'", "bezier(0.25,0.1,0.25,1)"},
          {"[]", "bezier(0,0,0,0)"},
          {"{steps: 0}", "steps(1,1)"},
          {"{steps: 3.9, position: 'start'}", "steps(3,0)"},
          {"{steps: 1e9, position: 'bogus'}", "steps(10000,1)"},
          {"{steps: NaN, position: 'jump-both'}", "steps(0,3)"},
          {"{steps: '3', curve: 'sin'}", "curve(3,0,0)"},
          {"{curve: 'back'}", "curve(7,0,1.70158)"},
          {"{curve: 'poly', param: 3, mode: 'inOut'}", "curve(2,2,3)"},
          {"{curve: 'sin', mode: 'OUT'}", "curve(3,0,0)"},
      },
      animated::easing_from_script);
  // A value that is no easing form returns nothing and leaves no exception, even when a getter
  // throws. The animation config reader, by contrast, lets getter errors through.
  auto host = make_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    for (const char* js : {"'EaseIn'", "42", "({curve: 'Quad'})", "({})", "(() => 1)",
                           "({get curve() { throw new Error('x'); }})"}) {
      Scoped v(ctx, JS_Eval(ctx, js, strlen(js), "t.js", JS_EVAL_TYPE_GLOBAL));
      EXPECT_FALSE(animated::easing_from_script(ctx, v.get())) << js;
      EXPECT_TRUE(nothing_pending(ctx)) << js;
    }
  });
}

// The first element selects the kind, and every later element must parse the same way. A number
// selects numbers, and a string with an angle unit selects angles in degrees, so '1rad' gives
// 57.29578 and spaces or an exponent are accepted. Any other string selects colours. A mismatch
// such as [0, 'red'] fails with the first kind's conversion error, and an empty array is an empty
// number list.
TEST(ProtocolOutputRange, NumbersAnglesAndColoursByTheFirstElement) {
  check(
      {
          {"[0, 1]", "numbers [0,1]"},
          {"[]", "numbers []"},
          {"['0deg', '90deg']", "numbers [0,90]"},
          {"['0rad', '1rad']", "numbers [0,57.29578]"},
          {"[' 45 deg', '1.5e1deg']", "numbers [45,15]"},
          {"['0deg', '1turn']", "TypeError: interpolate: invalid angle 1turn"},
          {"['0deg', 90]", "TypeError: cannot convert a number to a string"},
          {"['deg']", "TypeError: interpolate: invalid angle deg"},
          {"['0deg', 'infdeg']", "TypeError: interpolate: invalid angle infdeg"},
          {"['red', '#00ff00']", "colors [ff0000ff,00ff00ff]"},
          {"['red', 'no colour']", "TypeError: interpolate: invalid color in outputRange"},
          {"[0, 'red']", kConvNumber},
          {"'red'", "TypeError: interpolate: outputRange must be an array"},
          {"({})", "TypeError: interpolate: outputRange must be an array"},
          {"undefined", "TypeError: interpolate: outputRange must be an array"},
      },
      output_range_from_script);
}

TEST(ProtocolComposite, TreesOfAnimations) {
  // loops63 wraps a spring in 63 loops and loops64 in 64. The first must come back as 63 nested
  // loops and the second as invalid composite, which places the nesting limit between them.
  std::string loops63 = "{type: 'spring', node: 1}", loops64;
  for (int i = 0; i < 63; ++i) loops63 = "{type: 'loop', child: " + loops63 + "}";
  loops64 = "{type: 'loop', child: " + loops63 + "}";
  auto spring = [](int n) { return fmt::format("anim {} [spring v - to 0 k 170 c 26 m 1]", n); };
  std::string nested63 = spring(1);
  for (int i = 0; i < 63; ++i) nested63 = "loop forever reset true (" + nested63 + ")";
  const std::string kEase = "bezier(0.25,0.1,0.25,1)";
  // The reader is strict about types: stopTogether must be a boolean, a decay or spring needs a
  // numeric node, and bounce is unknown. A loop with iterations -1 or none runs forever. A motion
  // becomes one sequence per node, with a zero-duration timing to the first keyframe, while
  // reduced gives a single linear zero-duration step to the final value.
  check(
      {
          {"{type: 'sequence', children: [{type: 'spring', node: 1}, {type: 'spring', node: 2}]}",
           "seq(" + spring(1) + ", " + spring(2) + ")"},
          {"{type: 'sequence', children: 3}", "TypeError: cannot convert a number to an array"},
          {"{type: 'sequence', children: [1]}", "TypeError: animation: invalid composite"},
          {"{type: 'parallel', children: []}", "par()"},
          {"{type: 'parallel', children: [], stopTogether: false}", "par free()"},
          {"{type: 'parallel', children: [], stopTogether: 0}", "TypeError: cannot convert a number to a boolean"},
          {"{type: 'delay'}", "delay 0"},
          {"{type: 'delay', ms: 250}", "delay 250"},
          {"{type: 'loop', child: {type: 'delay'}, iterations: 3}", "loop 3 reset true (delay 0)"},
          {"{type: 'loop', child: {type: 'delay'}, iterations: -1, reset: false}", "loop forever reset false (delay 0)"},
          {"{type: 'loop', child: {type: 'delay'}}", "loop forever reset true (delay 0)"},
          {"{type: 'loop'}", "TypeError: animation: invalid composite"},
          {"{type: 'decay', node: 4}", "anim 4 [decay v - clamp - dec 0.998 bounce 0]"},
          {"{type: 'decay'}", "TypeError: cannot convert undefined to a 64-bit float"},
          {"{type: 'bounce', node: 4}", "TypeError: unknown animation type `bounce`"},
          {"{type: 'motion', nodes: [10, 11], motion: {keyframes: {opacity: [0, 1], translateX: [5]}}}",
           "par(seq(anim 10 [timing " + kEase + " to 0 dur 0 delay 0], anim 10 [timing " + kEase +
               " to 1 dur 300 delay 0]), seq(anim 11 [timing " + kEase + " to 5 dur 300 delay 0]))"},
          {"{type: 'motion', nodes: [10], motion: {keyframes: {opacity: [0, 1]}}, reduced: true}",
           "par(anim 10 [timing linear to 1 dur 0 delay 0])"},
          {"{type: 'motion', nodes: [10], motion: 'noSuchMotion'}", "TypeError: motion: unknown motion"},
          {"{type: 'motion', nodes: [10, 'x'], motion: {}}", kConvNumber},
          {loops63.c_str(), nested63},
          {loops64.c_str(), "TypeError: animation: invalid composite"},
          {"7", "TypeError: animation: invalid composite"},
      },
      [](JSContext* ctx, JSValueConst v) { return composite_from_script(ctx, v, 0); });
}

TEST(ProtocolComposite, MotionStartValuesFollowTheDirection) {
  auto host = make_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    struct Start {
      const char* js;
      std::string out;
    };
    // Nine optional start slots come back, and only slots that the motion sets hold values.
    // 'reverse' starts from the last keyframe, so opacity starts at 1; 'alternate' starts from the
    // first, so scale is 2 and rotate 90 from its first occurrence. A name with no motion gives
    // every slot absent.
    for (const auto& c : std::vector<Start>{
             {"({keyframes: {opacity: [0, 1]}})", "0,-,-,-,-,-,-,-,-"},
             {"({keyframes: {opacity: [0, 1]}, direction: 'reverse'})", "1,-,-,-,-,-,-,-,-"},
             {"({keyframes: [{opacity: 0, scale: 2}, {opacity: 1, rotate: '90deg'}], direction: 'alternate'})",
              "0,-,-,90,-,-,2,-,-"},
             {"'noSuchMotion'", "-,-,-,-,-,-,-,-,-"},
         }) {
      Scoped v(ctx, JS_Eval(ctx, c.js, strlen(c.js), "t.js", JS_EVAL_TYPE_GLOBAL));
      std::vector<std::string> slots;
      for (const auto& s : motion_start_values(ctx, v.get())) slots.push_back(opt(s));
      EXPECT_EQ(fmt::format("{}", fmt::join(slots, ",")), c.out) << c.js;
    }
  });
}

// Each track prints its property and its frames as value@offset with "/easing" when one is set.
// The options follow: iterations or "inf", easing, duration, delay and the direction as an
// integer.
std::string text(const anim::KeyframeAnimation& a) {
  std::vector<std::string> tracks;
  for (const auto& t : a.tracks) {
    std::vector<std::string> frames;
    for (const auto& k : t.keyframes)
      frames.push_back(fmt::format("{}@{}{}", k.value, opt(k.offset), k.easing ? "/" + text(*k.easing) : ""));
    tracks.push_back(fmt::format("{} {}", anim::animated_property_name(t.property), fmt::join(frames, " ")));
  }
  const auto& o = a.options;
  return fmt::format("[{}] it {} {} dur {} delay {} dir {}", fmt::join(tracks, "; "),
                     o.iterations ? std::to_string(*o.iterations) : "inf", text(o.easing), o.duration, o.delay,
                     int(o.direction));
}

TEST(ProtocolComposite, KeyframeAnimationsOfScripts) {
  const std::string kDefaults = "it 1 bezier(0.25,0.1,0.25,1) dur 300 delay 0 dir 0";
  // Named motions such as fadeIn and spin carry their own options. In the array form, offsets are
  // spread evenly over the frames counted, a non-object entry is skipped, a lone frame gets offset
  // 1, a value that cannot be read ('x', '12') is dropped, and an explicit 1.5 is kept. Turns
  // convert to degrees and 2.5 iterations become 3. Negative numbers clamp to 0 and an unknown
  // direction gives 0. Option values of the wrong type, and a throwing getter, fall back to
  // defaults without an exception, while Infinity iterations means unbounded.
  check(
      {
          {"'fadeIn'", "[opacity 0@0 1@1] it 1 easeOut dur 300 delay 0 dir 0"},
          {"'spin'", "[rotate 0@0 360@1] it inf linear dur 1000 delay 0 dir 0"},
          {"{keyframes: 3}", "[] " + kDefaults},
          {"{keyframes: [{opacity: 0}, {opacity: 1}]}", "[opacity 0@0 1@1] " + kDefaults},
          {"{keyframes: [{opacity: 1}]}", "[opacity 1@1] " + kDefaults},
          {"{keyframes: [{opacity: 0}, 5, {opacity: 1}]}", "[opacity 0@0 1@1] " + kDefaults},
          {"{keyframes: [{opacity: 0, translateX: 10}, {translateX: 'x'}, {translateX: 20, offset: 1.5}]}",
           "[opacity 0@0; translateX 10@0 20@1.5] " + kDefaults},
          {"{keyframes: [{rotate: '90deg'}, {rotate: '0.5turn'}], iterations: 2.5}",
           "[rotate 90@0 180@1] it 3 bezier(0.25,0.1,0.25,1) dur 300 delay 0 dir 0"},
          {"{keyframes: [{opacity: '12'}], iterations: -1, duration: -5, delay: -1, direction: 'Alternate'}",
           "[] it 0 bezier(0.25,0.1,0.25,1) dur 0 delay 0 dir 0"},
          {"{keyframes: {opacity: [0, {value: 1, offset: 0.8, easing: 'easeIn'}], bogus: [1, 2]}}",
           "[opacity 0@- 1@0.8/easeIn] " + kDefaults},
          {"{keyframes: {scale: [1, 2], opacity: [0]}, iterations: Infinity, duration: '150', direction: 'reverse'}",
           "[scale 1@- 2@-; opacity 0@-] it inf bezier(0.25,0.1,0.25,1) dur 300 delay 0 dir 1"},
          {"{keyframes: [], iterations: NaN, easing: 'linear', duration: Infinity}",
           "[] it 1 linear dur 300 delay 0 dir 0"},
          {"{keyframes: [], iterations: '3', get delay() { throw new Error('quiet'); }}", "[] " + kDefaults},
      },
      animated::motion_from_script);
  auto host = make_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // Names are case-sensitive, and a number, an empty object or null is no motion, so each
    // returns nothing.
    for (const char* js : {"'FadeIn'", "42", "({})", "null"}) {
      Scoped v(ctx, JS_Eval(ctx, js, strlen(js), "t.js", JS_EVAL_TYPE_GLOBAL));
      EXPECT_FALSE(animated::motion_from_script(ctx, v.get())) << js;
    }
  });
}

// The first element selects the operation. Codes up to 15 are known, and 16 and -1 are rejected,
// but [16] fails first on its missing id. In interpolate, an unknown extrapolation name prints
// like 'clamp' and an undefined easing gives linear. Snap is true only for the boolean true, and
// flatten ignores extra elements. The keyframes composite traces to offset 0.5 over 100 ms: a 0 ms
// step, a 50 ms step, then 50 ms of delay.
TEST(ProtocolAnimatedOps, OperationArraysDecodeByCode) {
  check(
      {
          {"[0, 7, 1.5]", "create 7 1.5"},
          {"[3, 7]", "TypeError: qev/animated: expected a number"},
          {"[16, 1]", "TypeError: qev/animated: unknown operation 16"},
          {"[-1, 1]", "TypeError: qev/animated: unknown operation -1"},
          {"[16]", "TypeError: qev/animated: expected an integer"},
          {"[2, 9, 'add', 1, {__av: 4}]", "math 9 op 1 1 av 4"},
          {"[2, 9, 'pow', 1, 2]", "math 9 op 4 1 2"},
          {"[2, 9, 'mod', 1, 'x']", "TypeError: qev/animated: expected a number or animated value"},
          {"[1, 3, 2, [0, 1], [0, 100], 'extend', 'bogus', undefined]",
           "interpolate 3 from 2 [0,1] numbers [0,100] 0 1 linear"},
          {"[1, 3, 2, [0, 1], ['red', 'blue'], 'identity', 'clamp', 'easeOut']",
           "interpolate 3 from 2 [0,1] colors [ff0000ff,0000ffff] 2 1 easeOut"},
          {"[1, 3, 2, [0, 1], 'red', 'extend', 'extend']", "TypeError: interpolate: outputRange must be an array"},
          {"[4, 5, 12, {type: 'timing', to: 1}]", "animate 5 req 12 [timing easeInOut to 1 dur 300 delay 0]"},
          {"[4, 5, 12]", "TypeError: animation config must be an object"},
          {"[5, 5]", "stop 5"},
          {"[6, 5]", "drop 5"},
          {"[7, 5, 3, 0, 100, true]", "diffclamp 5 from 3 0..100 snap true"},
          {"[7, 5, 3, 0, 100, 1]", "diffclamp 5 from 3 0..100 snap false"},
          {"[7, 5, 3, 0, 100]", "diffclamp 5 from 3 0..100 snap false"},
          {"[8, 2, {type: 'sequence', children: []}]", "start 2 seq()"},
          {"[8, 2, {type: 'keyframes', node: 6, keyframes: [0, {value: 1, offset: 0.5}], duration: 100}]",
           "start 2 seq(anim 6 [timing bezier(0.25,0.1,0.25,1) to 0 dur 0 delay 0], anim 6 [timing "
           "bezier(0.25,0.1,0.25,1) to 1 dur 50 delay 0], delay 50)"},
          {"[8, 2, {type: 'keyframes', node: 6, get keyframes() { throw new Error('kf'); }}]", "Error: kf"},
          {"[9, 2]", "stop composite 2"},
          {"[10, 2]", "reset composite 2"},
          {"[11, 2]", "drop composite 2"},
          {"[12, 4, 2.5]", "offset 4 2.5"},
          {"[13, 4, 'anything', {}]", "flatten 4"},
          {"[14, 4]", "extract 4"},
          {"[15, 4, 99]", "request 4 req 99"},
          {"[15, 4]", "TypeError: qev/animated: expected an integer"},
      },
      animated_op_from_args);
}

}  // namespace
}  // namespace qev_js
