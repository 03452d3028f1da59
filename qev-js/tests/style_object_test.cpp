// Script style objects into native styles, from real script values: the accepted builder
// entries and the exact warnings of every dropped item, and the failures that end the
// whole conversion.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qev-core/src/core/layout_animation.h"
#include "qev-js/src/style_object.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using namespace qev_core::element;
using testing::make_host;
using testing::nothing_pending;
using testing::take_pending_error;
using testing::with_script_value;

// Entries are rendered in order, separated by "; ". A declaration renders as property=debug text;
// a transform list as T<group>[kind:value ...], with @id appended to an animated item; and
// anything else is read as an animated binding, A<target>=<id>. For example, "T3[0:10.0 2:1.0@4]"
// is group 3 with two items, the second bound to animated id 4.
std::string entries_text(const std::vector<StyleBuilderEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += "; ";
    if (const auto* d = std::get_if<StyleDeclarationEntry>(&e)) {
      out += d->property + "=" + debug_text(d->input);
    } else if (const auto* t = std::get_if<TransformListEntry>(&e)) {
      out += fmt::format("T{}[", t->group);
      for (size_t i = 0; i < t->items.size(); ++i) {
        const auto& item = t->items[i];
        out += fmt::format("{}{}:{}", i ? " " : "", item.kind, qev_core::core::float_debug_text(item.value));
        if (item.animated) out += fmt::format("@{}", item.animated_id);
      }
      out += "]";
    } else {
      const auto& a = std::get<AnimatedBindingEntry>(e);
      out += fmt::format("A{}={}", a.target, a.id);
    }
  }
  return out;
}

struct Outcome {
  // `warnings` holds the collected warnings in the order they were raised.
  std::string entries;  // or "throws Name: message"
  std::vector<std::string> warnings;
};

// A null style means the conversion failed, so the pending exception is taken as its "throws Name:
// message" text. In both outcomes nothing may be left pending afterwards: success must not leak an
// exception, and failure has had its exception taken already.
Outcome convert(ScriptHost& host, const std::string& js) {
  Outcome out;
  with_script_value(host, js, [&](JSContext* ctx, JSValueConst v) {
    auto sink = ProtocolWarnings::collecting();
    auto style = protocol_style_from_value(ctx, v, sink);
    out.entries = style ? entries_text(style->entries) : "throws " + take_pending_error(ctx);
    out.warnings = *sink.collected;
    EXPECT_TRUE(nothing_pending(ctx)) << js;
  });
  return out;
}

TEST(StyleObjects, ConvertWithExactWarnings) {
  auto host = make_host();
  // The array has exactly 16 `translateX` items, the most a style may carry. Pairing it with a
  // `translate` entry makes 17, which drops the whole transform list with a warning and keeps only
  // the `translate` group.
  const std::string sixteen = "[" + [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "{translateX: 1},";
    return s;
  }() + "]";
  // An `undefined` value is skipped silently, while `null` is kept. Style arrays are flattened,
  // skipping null and false, and a later value replaces an earlier one in its original position:
  // "blue" takes `color`'s first place ahead of `margin`. Bad properties warn and are dropped
  // without stopping the rest.
  struct Case {
    std::string js;
    std::string entries;
    std::vector<std::string> warnings;
  } cases[] = {
      // Plain values.
      {"({opacity: undefined})", "", {}},
      {"({opacity: 0.5, width: '10px', color: null})", "opacity=Number(0.5); width=Str(\"10px\"); color=Null", {}},
      {"({opacity: true})", "", {"style `opacity`: unsupported value type"}},
      {"({opacity: [1]})", "", {"style `opacity`: unsupported value type"}},
      {"({opcity: 1})", "", {"unsupported style property `opcity`"}},
      {"({opacity: 'abc'})", "", {"invalid value for style `opacity`: Str(\"abc\")"}},
      {"({width: 1e20, color: 3})", "width=Number(1e20)", {"invalid value for style `color`: Number(3.0)"}},
      {"[{color: 'red', margin: 4}, null, false, [{color: 'blue'}]]",
       "color=Str(\"blue\"); margin=Number(4.0)", {}},
      // Shadow layers.
      {"({boxShadow: []})", "boxShadow=Str(\"none\")", {}},
      {"({boxShadow: [{x: 1, y: 2}]})", "boxShadow=Str(\"1px 2px 0px 0px\")", {}},
      {"({textShadow: [{x: 1, y: 2, blur: -3, color: 'red'}]})", "textShadow=Str(\"1px 2px 0px red\")", {}},
      {"({boxShadow: [{x: 1, y: 2, inset: true, spread: 3}]})", "boxShadow=Str(\"inset 1px 2px 0px 3px\")", {}},
      {"({boxShadow: [{x: 1.5, y: -2, blur: 4, color: '#000', u: undefined}, {x: 0, y: 1}]})",
       "boxShadow=Str(\"1.5px -2px 4px 0px #000, 0px 1px 0px 0px\")", {}},
      {"({boxShadow: [{x: 1}]})", "", {"style `boxShadow`: a layer needs `x` and `y`"}},
      {"({textShadow: [{x: 1, y: 2, spread: 1}]})", "", {"style `textShadow`: unsupported field `spread`"}},
      {"({boxShadow: [5]})", "", {"style `boxShadow`: a layer is an object"}},
      {"({boxShadow: [{x: '1', y: 2}]})", "", {"style `boxShadow`: `x` is a number"}},
      {"({boxShadow: [{x: {__av: 3}, y: 2}]})", "", {"style `boxShadow`: `x` cannot be animated natively"}},
      {"({boxShadow: [{x: 1, y: 2, color: 5}]})", "", {"style `boxShadow`: `color` is a color string"}},
      {"({boxShadow: [{x: 1, y: 2, inset: 1}]})", "", {"style `boxShadow`: `inset` is a boolean"}},
      {"({boxShadow: [{x: 1, y: 2}, {get x() { throw new Error('boom'); }}], opacity: 1})", "opacity=Number(1.0)",
       {"style `boxShadow`: Error: boom"}},
      // Transform lists.
      {"({transform: [{rotate: '1rad'}]})", "T3[5:57.29578]", {}},
      {"({transform: [{translateX: 10, rotate: '5deg'}, {scale: {__av: 4}}, {rotateX: '30'}, {skewY: 2.5}]})",
       "T3[0:10.0 5:5.0 2:1.0@4 6:30.0 9:2.5]", {}},
      {"({transform: [{translateX: '10px'}]})", "T3[]", {"invalid transform `translateX`"}},
      {"({transform: [{translateX: ' 7 '}, {rotate: 'xdeg'}, {scale: null}]})", "T3[0:7.0]",
       {"invalid transform `rotate`", "invalid transform `scale`"}},
      {"({transform: [{spin: 1}]})", "T3[]", {"unsupported transform `spin`"}},
      {"({transform: " + sixteen + "})", "T3[0:1.0 0:1.0 0:1.0 0:1.0 0:1.0 0:1.0 0:1.0 0:1.0 0:1.0 0:1.0 0:1.0 0:1.0 0:1.0 0:1.0 0:1.0 0:1.0]", {}},
      {"({translate: [1], transform: " + sixteen + "})", "T0[0:1.0]", {"too many transforms (at most 16)"}},
      {"({transform: 'rotate(5deg)'})", "transform=Str(\"rotate(5deg)\")", {}},
      // Standalone transforms.
      {"({scale: [2]})", "T2[2:2.0]", {}},
      {"({scale: [2, '50%']})", "T2[3:2.0 4:0.5]", {}},
      {"({translate: ['50%', 10]})", "T0[11:0.5 1:10.0]", {}},
      {"({translate: [' 2rem ', '25 %']})", "T0[0:32.0 12:0.25]", {}},
      {"({translate: [{__av: 5}, {__av: 6}]})", "T0[0:0.0@5 1:0.0@6]", {}},
      {"({rotate: [1]})", "", {"style `rotate` takes one value, or `[x, y]`"}},
      {"({scale: [1, 2, 3]})", "", {"style `scale` takes one value, or `[x, y]`"}},
      {"({translate: []})", "", {"style `translate` takes one value, or `[x, y]`"}},
      {"({translate: [1, '3em']})", "", {"invalid value in style `translate`"}},
      {"({translate: ['inf%']})", "", {"invalid value in style `translate`"}},
      {"({scale: [true]})", "", {"invalid value in style `scale`"}},
      {"({translate: {__av: 8}})", "T0[0:0.0@8]", {}},
      {"({rotate: {__av: 8}})", "T1[5:0.0@8]", {}},
      {"({scale: {__av: 8}})", "T2[2:1.0@8]", {}},
      {"({rotate: '45deg'})", "rotate=Str(\"45deg\")", {}},
      // Word lists.
      {"({transformOrigin: [10, 'top', true]})", "transformOrigin=Str(\"10px top\")", {}},
      {"({fontVariant: ['small-caps', {toString() { return 'x'; }}, 1.5]})", "fontVariant=Str(\"small-caps 1.5px\")", {}},
      // Animated bindings.
      {"({width: {__av: 2}})", "", {"style `width` cannot be animated natively"}},
      {"({opacity: {__av: 2}, left: {__av: 3}, backgroundColor: {__av: 4}})", "A0=2; A7=3; A1=4", {}},
  };
  for (const auto& c : cases) {
    auto got = convert(*host, c.js);
    EXPECT_EQ(got.entries, c.entries) << c.js;
    EXPECT_EQ(got.warnings, c.warnings) << c.js;
  }
}

// These script exceptions do not merely warn: they end the whole conversion with the exception
// left pending. This covers getters throwing inside transform items, array items or a flat
// property, a non-object transform item, and a Proxy whose `length` throws. A throwing shadow
// layer, by contrast, only warns.
TEST(StyleObjects, ScriptFailuresEndTheConversion) {
  auto host = make_host();
  struct Case {
    const char* js;
    const char* error;
  } cases[] = {
      {"({transform: [{get rotate() { throw new TypeError('no'); }}]})", "throws TypeError: no"},
      {"({transform: [5]})", "throws TypeError: cannot convert a number to an object"},
      {"({transform: [null]})", "throws TypeError: cannot convert a null to an object"},
      {"({transformOrigin: new Proxy([], {get(t, k) { if (k === 'length') throw new RangeError('len'); "
       "return t[k]; }})})",
       "throws RangeError: len"},
      {"({scale: Object.defineProperty([2, 0], 1, {get() { throw new Error('item'); }})})", "throws Error: item"},
      {"({get opacity() { throw new Error('flat'); }})", "throws Error: flat"},
  };
  for (const auto& c : cases) {
    auto got = convert(*host, c.js);
    EXPECT_EQ(got.entries, c.error) << c.js;
  }
}

TEST(StyleObjects, AnimatedReferencesAreReadOnlyWhereARuleTakesThem) {
  auto host = make_host();
  auto got = convert(*host,
                     "globalThis.avReads = 0;"
                     "const counted = (v) => Object.defineProperty(v, '__av', {get() { avReads++; }});"
                     "({transformOrigin: counted(['left']), boxShadow: counted([]), rotate: counted({}), "
                     "margin: counted({})})");
  EXPECT_EQ(got.entries, "transformOrigin=Str(\"left\"); boxShadow=Str(\"none\")");
  EXPECT_EQ(got.warnings,
            (std::vector<std::string>{"style `rotate`: unsupported value type", "style `margin`: unsupported value type"}));
  // Once for `rotate` (one read serves both of its rules) and once for `margin`.
  EXPECT_EQ(testing::run(*host, "avReads"), "2");
}

TEST(StyleObjects, TheStyleHoldsWhatTheEntriesSay) {
  auto host = make_host();
  // Checks the built native style directly rather than through `entries_text`: `opacity` is stored
  // as a float, the `scaleX` item lands in the transform group, and the animated colour is bound
  // to id 9.
  with_script_value(*host, "({opacity: 0.25, transform: [{scaleX: 2}], color: {__av: 9}})",
                    [&](JSContext* ctx, JSValueConst v) {
                      auto sink = ProtocolWarnings::collecting();
                      auto style = protocol_style_from_value(ctx, v, sink);
                      ASSERT_TRUE(style);
                      EXPECT_EQ(std::get<float>(style->style->values.at("opacity")), 0.25f);
                      EXPECT_EQ(style->style->transforms[kGroupTransform],
                                (std::vector<TransformItem>{{2, 3, 0, 0}}));
                      EXPECT_EQ(style->style->animated.at(kAnimatedColor), 9u);
                    });
}

}  // namespace
}  // namespace qev_js
