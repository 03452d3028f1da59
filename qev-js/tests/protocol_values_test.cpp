/*
 * Checks how script values become native protocol data, and how failures come back as pending
 * script exceptions. The areas covered are warning sinks, animated-value ids, JSON for native
 * components, style flattening, truthiness, the animated-op argument readers and
 * command-to-request translation. Each case evaluates a snippet through with_script_value and
 * compares one of two texts: the converted result, or the pending exception rendered by
 * take_pending_error as "Name: message". The helpers convert, flatten, read_first and command each
 * wrap one converter in that pattern.
 */
#include "qev-js/src/protocol_values.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using testing::LogCapture;
using testing::make_host;
using testing::take_pending_error;
using testing::with_script_value;

// The JSON text of a conversion, or the thrown error as "Name: message".
std::string convert(ScriptHost& host, const std::string& js) {
  std::string out;
  with_script_value(host, js, [&](JSContext* ctx, JSValueConst v) {
    uint64_t entries = 0;
    // Depth starts at 0 and the entry counter at 0. The counter is shared by reference across the
    // whole value, which is what makes the limits in DepthAndEntryLimitsAreRangeErrors
    // total-based.
    auto j = native_value_from_script(ctx, v, 0, entries);
    // An empty result means the converter left an exception pending, so it is taken and rendered
    // in place of JSON.
    out = j ? j->dump() : take_pending_error(ctx);
  });
  return out;
}

// In log mode a text is logged only the first time it is seen. The seen set stops growing at
// kProtocolWarningsSeenCap, and texts arriving after that are not logged at all.
TEST(ProtocolWarnings, LogModeLogsEachDistinctTextOnceUpToTheCap) {
  LogCapture log;
  auto sink = ProtocolWarnings::logging();
  protocol_warn(sink, "same");
  protocol_warn(sink, "same");
  EXPECT_EQ(log.messages("qev_js::protocol"), std::vector<std::string>{"same"});

  // The loop starts at 1 because "same" already holds one slot, so cap minus one more distinct
  // texts fill the seen set exactly to the cap.
  for (size_t i = 1; i < kProtocolWarningsSeenCap; ++i) protocol_warn(sink, "w" + std::to_string(i));
  EXPECT_EQ(sink.seen.size(), kProtocolWarningsSeenCap);
  // The set is full here, so this new text is neither recorded nor logged, as the size checks on
  // both sides show.
  protocol_warn(sink, "one too many");
  EXPECT_EQ(sink.seen.size(), kProtocolWarningsSeenCap);
  EXPECT_EQ(log.messages("qev_js::protocol").size(), kProtocolWarningsSeenCap);
}

// A collecting sink keeps every warning, duplicates included, and logs nothing. Forwarding it into
// a logging sink replays the warnings in order through the target's deduplication, so "a", "b",
// "a" logs as "a", "b".
TEST(ProtocolWarnings, ForwardingACollectingSinkLogsInArrivalOrder) {
  LogCapture log;
  auto target = ProtocolWarnings::logging();
  auto source = ProtocolWarnings::collecting();
  for (const char* m : {"a", "b", "a"}) protocol_warn(source, m);
  EXPECT_EQ(source.collected->size(), 3u);
  EXPECT_TRUE(log.messages("qev_js::protocol").empty());
  protocol_warnings_forward(target, std::move(source));
  EXPECT_EQ(log.messages("qev_js::protocol"), (std::vector<std::string>{"a", "b"}));

  // A log-mode source forwards nothing.
  auto quiet = ProtocolWarnings::logging();
  // This sink only has a seen entry and no collected list, so forwarding it adds nothing and the
  // log count stays at 2.
  quiet.seen.insert("c");
  protocol_warnings_forward(target, std::move(quiet));
  EXPECT_EQ(log.messages("qev_js::protocol").size(), 2u);
}

// The cases show how __av is read. It may be inherited, fractions are truncated (7.9 gives 7), and
// the whole unsigned 32-bit range is accepted. Negatives, 2^32, strings, null, NaN, a missing key,
// non-objects and a throwing getter all give nullopt.
TEST(ProtocolAnimatedRef, ReadsU32IdsAndSwallowsFailures) {
  auto host = make_host();
  struct Case {
    const char* js;
    std::optional<uint32_t> id;
  } cases[] = {
      {"({__av: 7})", 7u},
      {"({__av: 7.9})", 7u},
      {"({__av: 4294967295})", 4294967295u},
      {"Object.create({__av: 3})", 3u},
      {"({__av: -1})", std::nullopt},
      {"({__av: 4294967296})", std::nullopt},
      {"({__av: '7'})", std::nullopt},
      {"({__av: null})", std::nullopt},
      {"({__av: NaN})", std::nullopt},
      {"({})", std::nullopt},
      {"7", std::nullopt},
      {"({get __av() { throw new Error('no'); }})", std::nullopt},
  };
  for (const auto& c : cases) {
    with_script_value(*host, c.js, [&](JSContext* ctx, JSValueConst v) {
      EXPECT_EQ(animated_ref_of(ctx, v), c.id) << c.js;
      // No case leaves an exception pending, not even the throwing getter, so every failure is
      // swallowed into nullopt rather than reported.
      Scoped left(ctx, JS_GetException(ctx));
      EXPECT_TRUE(JS_IsNull(left.get())) << c.js;
    });
  }
}

// Object keys come out sorted ("bb, b, a" becomes a, b, bb). Undefined, functions and symbols are
// dropped from objects but become null in arrays. Classes, errors, promises, proxies and BigInts
// become null. Date and Map come out as empty objects, array holes become null, and strings come
// out as UTF-8.
TEST(ProtocolNativeValue, ConvertsByKind) {
  auto host = make_host();
  struct Case {
    const char* js;
    const char* json;
  } cases[] = {
      {"({b: 1, a: [1, 'x', true, null]})", R"({"a":[1,"x",true,null],"b":1})"},
      {"({u: undefined, f: () => 1, s: Symbol('s')})", "{}"},
      {"[undefined, () => 1, Symbol('s')]", "[null,null,null]"},
      {"undefined", "null"},
      {"({c: class {}, e: new Error('x'), p: Promise.resolve(1), x: new Proxy({}, {}), n: 10n})",
       R"({"c":null,"e":null,"n":null,"p":null,"x":null})"},
      {"({d: new Date(0), m: new Map([[1, 2]])})", R"({"d":{},"m":{}})"},
      {"[1, , 3]", "[1,null,3]"},
      {"'t\\u00e9xt'", "\"t\xC3\xA9xt\""},
      {"({bb: 1, b: 2, a: 3})", R"({"a":3,"b":2,"bb":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(*host, c.js), c.json) << c.js;
}

// Integral numbers become JSON integers: non-negative ones unsigned (even -0), negative ones
// signed, including values beyond 32 bits such as -3e10. 9e15 stays a float although it is
// integral, so integer forms cover only a bounded magnitude. 9007199254740993 has already been
// rounded by the script parser to 2^53. NaN and Infinity become null.
TEST(ProtocolNativeValue, NumberForms) {
  auto host = make_host();
  struct Case {
    const char* js;
    nlohmann::json::value_t type;
    const char* json;
  } cases[] = {
      {"7", nlohmann::json::value_t::number_unsigned, "7"},
      {"-7", nlohmann::json::value_t::number_integer, "-7"},
      {"2.0", nlohmann::json::value_t::number_unsigned, "2"},
      {"-0", nlohmann::json::value_t::number_unsigned, "0"},
      {"-3e10", nlohmann::json::value_t::number_integer, "-30000000000"},
      {"1.5", nlohmann::json::value_t::number_float, "1.5"},
      {"9e15", nlohmann::json::value_t::number_float, "9e+15"},
      {"9007199254740993", nlohmann::json::value_t::number_float, "9.007199254740992e+15"},
      {"NaN", nlohmann::json::value_t::null, "null"},
      {"Infinity", nlohmann::json::value_t::null, "null"},
  };
  for (const auto& c : cases) {
    with_script_value(*host, c.js, [&](JSContext* ctx, JSValueConst v) {
      uint64_t entries = 0;
      auto j = native_value_from_script(ctx, v, 0, entries);
      ASSERT_TRUE(j) << c.js;
      EXPECT_EQ(j->type(), c.type) << c.js;
      EXPECT_EQ(j->dump(), c.json) << c.js;
    });
  }
}

// nested(65) passes and nested(66) fails, so the outermost array counts as depth 0. Entries are
// counted over the whole value: two 600000-element arrays (1.2 million) exceed 1048576. Object
// keys holding undefined still count even though they are dropped. A length of 2^32-1 trips the
// limit even with no elements set, and a self-containing array fails on depth.
TEST(ProtocolNativeValue, DepthAndEntryLimitsAreRangeErrors) {
  // Building million-entry values takes longer than the default call budget under sanitizers.
  HostOptions options;
  options.limits.call_budget = Duration{60, 0};
  auto host = make_host(std::move(options));
  const std::string limit =
      "RangeError: a native component value is nested deeper than 64 or has more than 1048576 entries";
  // nested(n) builds n empty arrays inside one another, for example "[[]]" for n = 2.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string js;
    bool ok;
  } cases[] = {
      {nested(65), true},
      {nested(66), false},
      {"new Array(1048576).fill(1)", true},
      {"new Array(1048577).fill(1)", false},
      {"({a: new Array(600000).fill(1), b: new Array(600000).fill(1)})", false},
      {"(() => { const o = {}; for (let i = 0; i < 1048576; i++) o['k' + i] = undefined; return o; })()", true},
      {"(() => { const o = {}; for (let i = 0; i <= 1048576; i++) o['k' + i] = undefined; return o; })()", false},
      {"(() => { const a = []; a.length = 4294967295; return a; })()", false},
      {"(() => { const a = []; a.push(a); return a; })()", false},
  };
  for (const auto& c : cases) {
    std::string out = convert(*host, c.js);
    // Passing cases are only checked not to be the limit error. The snippet shown on failure is
    // cut to 80 characters because some cases are long loops.
    if (c.ok)
      EXPECT_NE(out, limit) << c.js.substr(0, 80);
    else
      EXPECT_EQ(out, limit) << c.js.substr(0, 80);
  }
}

// A throwing getter's own error surfaces unchanged, even when the getter is nested inside an
// array, rather than being replaced by a generic conversion error.
TEST(ProtocolNativeValue, ThrowingGetterFailsWithItsOwnError) {
  auto host = make_host();
  EXPECT_EQ(convert(*host, "({get a() { throw new TypeError('bad getter'); }})"), "TypeError: bad getter");
  EXPECT_EQ(convert(*host, "[1, {get b() { throw new TypeError('deep'); }}]"), "TypeError: deep");
}

// Entries as "key=json" joined by spaces, or the thrown error.
std::string flatten(ScriptHost& host, const std::string& js) {
  std::string out;
  with_script_value(host, js, [&](JSContext* ctx, JSValueConst v) {
    std::vector<StyleEntry> entries;
    // A false return leaves the exception pending for take_pending_error.
    if (!flatten_style_entries(ctx, v, entries)) {
      out = take_pending_error(ctx);
      return;
    }
    for (const auto& e : entries) {
      auto j = json_from_js(ctx, e.value.get());
      if (!out.empty()) out += ' ';
      // Undefined is printed as the word rather than dumped, so an entry overridden to undefined
      // stays visible in the output.
      out += e.key + "=" + (JS_IsUndefined(e.value.get()) ? "undefined" : j->dump());
    }
  });
  return out;
}

// Objects contribute their entries and arrays are walked recursively. Null, false, undefined,
// strings and numbers contribute nothing. A key keeps the position of its first appearance but
// takes the last value, and that value may be undefined. Cyclic arrays stop at 64 levels of
// arrays, and getter errors propagate unchanged.
TEST(ProtocolStyleEntries, FlattensInFirstAppearanceOrderWithLaterValues) {
  auto host = make_host();
  struct Case {
    const char* js;
    const char* entries;
  } cases[] = {
      {"({color: 'red', margin: 4})", R"(color="red" margin=4)"},
      {"[{color: 'red', margin: 4}, {color: 'blue'}]", R"(color="blue" margin=4)"},
      {"[null, false, [{width: 2}], undefined]", "width=2"},
      {"'color'", ""},
      {"4", ""},
      {"[{color: 'red'}, {color: undefined}]", "color=undefined"},
      {"[{a: 1}, [[{b: 2}], {a: 3}]]", "a=3 b=2"},
      {"(() => { const a = [{x: 1}]; a.push(a); return a; })()",
       "RangeError: a style value is nested deeper than 64 arrays"},
      {"[{get a() { throw new TypeError('nope'); }}]", "TypeError: nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten(*host, c.js), c.entries) << c.js;
}

// script_truthy follows the language's truthiness: 0, -0, NaN, the empty string, null, undefined
// and false are falsy, while empty objects, empty arrays, functions and symbols are truthy.
TEST(ProtocolTruthy, FollowsTheLanguage) {
  auto host = make_host();
  struct Case {
    const char* js;
    bool truthy;
  } cases[] = {
      {"0", false},  {"-0", false}, {"NaN", false}, {"''", false},  {"null", false},
      {"undefined", false}, {"false", false}, {"1", true}, {"-1", true}, {"0.5", true},
      {"'x'", true}, {"({})", true}, {"[]", true}, {"(() => 0)", true}, {"Symbol()", true},
  };
  for (const auto& c : cases)
    with_script_value(*host, c.js, [&](JSContext* ctx, JSValueConst v) { EXPECT_EQ(script_truthy(ctx, v), c.truthy) << c.js; });
}

}  // namespace
}  // namespace qev_js

namespace qev_js {
namespace {

// Reads the first argument of the array `js` with `reader`; the answer's text or the error.
template <class R, class F>
std::string read_first(ScriptHost& host, const std::string& js, R&& reader, F&& show) {
  std::string out;
  with_script_value(host, js, [&](JSContext* ctx, JSValueConst v) {
    // AnimatedOpArgs pairs the context with the argument array, and each reader consumes one
    // argument at the cursor `next`.
    AnimatedOpArgs args{ctx, v};
    auto r = reader(args);
    out = r ? show(*r) : take_pending_error(ctx);
    // The cursor moves to 1 even when the reader fails with a type error, including when the array
    // is empty, unlike a read whose property access throws.
    EXPECT_EQ(args.next, 1u) << js;
  });
  return out;
}

// read_int truncates toward zero, clamps to the 32-bit signed range (1e12 gives 2147483647) and
// maps NaN to 0. read_number rejects booleans and missing arguments. read_array requires a real
// array and converts elements strictly, so the float conversion's own message comes through.
// Readers that reject an argument name the expected type.
TEST(ProtocolAnimatedArgs, ReadersConvertOrNameTheExpectedType) {
  auto host = make_host();
  auto num = [](auto x) { return fmt::format("{}", x); };
  struct Case {
    const char* args;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{{"[3.9]", "3"}, {"[-3.9]", "-3"}, {"[1e12]", "2147483647"},
                                         {"[-1e12]", "-2147483648"}, {"[NaN]", "0"}, {"[7]", "7"},
                                         {"['3']", "TypeError: qev/animated: expected an integer"}})
    EXPECT_EQ(read_first(*host, c.args, read_int, num), c.out) << c.args;
  for (const auto& c : std::vector<Case>{{"[2]", "2"}, {"[0.1]", "0.1"}, {"[]", "TypeError: qev/animated: expected a number"},
                                         {"[true]", "TypeError: qev/animated: expected a number"}})
    EXPECT_EQ(read_first(*host, c.args, read_number, num), c.out) << c.args;
  for (const auto& c : std::vector<Case>{{"['ab']", "ab"}, {"[1]", "TypeError: qev/animated: expected a string"}})
    EXPECT_EQ(read_first(*host, c.args, read_string, [](const std::string& s) { return s; }), c.out) << c.args;
  auto list = [](const std::vector<float>& v) { return fmt::format("{}", fmt::join(v, ",")); };
  for (const auto& c : std::vector<Case>{{"[[1, 2.5]]", "1,2.5"}, {"[[]]", ""},
                                         {"[[1, '2']]", "TypeError: cannot convert a string to a 64-bit float"},
                                         {"[{length: 1, 0: 1}]", "TypeError: qev/animated: expected an array"}})
    EXPECT_EQ(read_first(*host, c.args, read_array, list), c.out) << c.args;
  auto either = [](const NumberOrAnimated& v) {
    return v.kind == NumberOrAnimated::Animated ? fmt::format("animated {}", v.id) : fmt::format("number {}", v.number);
  };
  for (const auto& c : std::vector<Case>{{"[1.5]", "number 1.5"}, {"[{__av: 4}]", "animated 4"},
                                         {"[{__av: -1}]", "TypeError: qev/animated: expected a number or animated value"}})
    EXPECT_EQ(read_first(*host, c.args, read_number_or_animated, either), c.out) << c.args;
  EXPECT_EQ(read_first(*host, "[]", read_value, [](const Value& v) { return JS_IsUndefined(v.get()) ? "undefined" : "?"; }),
            "undefined");
}

TEST(ProtocolAnimatedArgs, AThrowingReadDoesNotMoveTheCursor) {
  auto host = make_host();
  // The evaluated array is ignored; the surrounding call only provides a context inside a host
  // entry.
  with_script_value(*host, "[1, 2, 3].map((x) => x)", [&](JSContext* ctx, JSValueConst) {
    const std::string js = "new Proxy([], {get() { throw new Error('trap'); }})";
    Scoped args(ctx, JS_Eval(ctx, js.c_str(), js.size(), "t.js", JS_EVAL_TYPE_GLOBAL));
    AnimatedOpArgs a{ctx, args.get()};
    // Every property read on this proxy throws, so the reader fails with the trap's error. The
    // cursor stays at 0, because only a completed read, valid or not, advances it.
    EXPECT_FALSE(read_number(a));
    EXPECT_EQ(take_pending_error(ctx), "Error: trap");
    EXPECT_EQ(a.next, 0u);
  });
}

}  // namespace
}  // namespace qev_js

namespace qev_js {
namespace {

// The request a command makes ("none" for no request), or the thrown error.
std::string command(JSContext* ctx, const std::string& name, const char* argument_js) {
  // A null argument_js stands for calling the command with undefined.
  JSValue arg = argument_js ? JS_Eval(ctx, argument_js, strlen(argument_js), "t.js", JS_EVAL_TYPE_GLOBAL) : JS_UNDEFINED;
  EXPECT_FALSE(JS_IsException(arg)) << argument_js;
  auto out = native_command_from_script(ctx, name, arg);
  switch (out.kind) {
    case NativeCommandOutcome::Request: return qev_core::core::debug_text(*out.request);
    case NativeCommandOutcome::None: return "none";
    case NativeCommandOutcome::Exception: return take_pending_error(ctx);
  }
  // Only reached if the outcome kind is outside the three handled values.
  return "?";
}

// Most fields are lenient. Wrong types and throwing getters fall back to defaults without an
// exception, and boolean flags change only for a real false (0 and null keep the default true).
// scrollToIndex fields convert strictly and throw on strings and booleans, while null counts as
// absent. Integers are truncated and clamped to the unsigned 32-bit range, with NaN and negatives
// becoming 0. zoomTo gets a center only when both x and y are given. sendInput yields no request
// for unknown keys, non-finite coordinates or missing text. native args go through the
// component-value conversion and its limits. Names are case-sensitive.
TEST(ProtocolNativeCommands, RequestsByNameWithLenientAndStrictFields) {
  struct Case {
    const char* name;
    const char* argument;  // null: no argument
    std::string out;
  };
  const std::vector<Case> cases = {
      {"scrollTo", nullptr, "ScrollTo { x: 0.0, y: 0.0, animated: true }"},
      {"scrollTo", "({x: '5', y: 2.5, animated: 0})", "ScrollTo { x: 0.0, y: 2.5, animated: true }"},
      {"scrollTo", "({get x() { throw new Error('g'); }, animated: false})", "ScrollTo { x: 0.0, y: 0.0, animated: false }"},
      {"scrollToEnd", "5", "ScrollToEnd { animated: true }"},
      {"scrollToIndex", "({index: -3})", "ScrollToIndex { index: 0, view_position: 0.0, view_offset: 0.0, animated: true }"},
      {"scrollToIndex", "({index: 4294967295, animated: false})",
       "ScrollToIndex { index: 4294967295, view_position: 0.0, view_offset: 0.0, animated: false }"},
      {"scrollToIndex", "({index: 2.9, viewOffset: null})",
       "ScrollToIndex { index: 2, view_position: 0.0, view_offset: 0.0, animated: true }"},
      {"scrollToIndex", "({index: '1'})", "TypeError: cannot convert a string to a 64-bit float"},
      {"scrollToIndex", "({viewPosition: 0.5})", "ScrollToIndex { index: 0, view_position: 0.5, view_offset: 0.0, animated: true }"},
      {"scrollToIndex", "({viewOffset: true})", "TypeError: cannot convert a boolean to a 64-bit float"},
      {"zoomTo", "({scale: 2, x: 1})", "ZoomTo { scale: 2.0, center: None, animated: true }"},
      {"zoomTo", "({x: 1, y: 2})", "ZoomTo { scale: 1.0, center: Some((1.0, 2.0)), animated: true }"},
      {"seek", "12", "Seek(12.0)"},
      {"seek", "'12'", "Seek(0.0)"},
      {"setJsResponder", "false", "SetJsResponder { block: false }"},
      {"setJsResponder", "0", "SetJsResponder { block: true }"},
      {"setJsResponder", "null", "SetJsResponder { block: true }"},
      {"setJsResponder", nullptr, "SetJsResponder { block: true }"},
      {"setSelection", "({start: 2.7, end: -1})", "SetSelection { start: 2, end: 0 }"},
      {"setSelection", "({start: 1e20, end: NaN})", "SetSelection { start: 4294967295, end: 0 }"},
      {"sendInput", "({type: 'key', key: 'Enter'})", "SendInput(Key(Enter))"},
      {"sendInput", "({type: 'key', key: 'Space'})", "none"},
      {"sendInput", "({type: 'click', x: 10, y: NaN})", "none"},
      {"sendInput", "({type: 'click', x: 10, y: 20})", "SendInput(Click { x: 10.0, y: 20.0 })"},
      {"sendInput", "({type: 'text', text: 'hi'})", "SendInput(Text(\"hi\"))"},
      {"sendInput", "({type: 'text'})", "none"},
      {"sendInput", "'text'", "none"},
      {"injectJavaScript", "'go()'", "InjectJavaScript(\"go()\")"},
      {"injectJavaScript", "42", "InjectJavaScript(\"\")"},
      {"postMessage", "'hello'", "PostMessage(\"hello\")"},
      {"native", "({name: 5, args: {b: 1, a: [true]}})", "Native { name: \"\", args: {\"a\":[true],\"b\":1} }"},
      {"native", "({name: 'zoom', args: (() => { let a = []; for (let i = 0; i < 70; i++) a = [a]; return a; })()})",
       "RangeError: a native component value is nested deeper than 64 or has more than 1048576 entries"},
      {"native", "({name: 'zoom', get args() { throw new TypeError('args'); }})", "TypeError: args"},
      {"native", "'zoom'", "Native { name: \"\", args: null }"},
      {"layoutAnimation", "7", "LayoutAnimation(LayoutAnimation { create: None, update: None, delete: None })"},
      {"focus", "({})", "Focus"},
      {"blur", nullptr, "Blur"},
      {"reload", nullptr, "Reload"},
      {"goBack", nullptr, "GoBack"},
      {"goForward", nullptr, "GoForward"},
      {"stopLoading", nullptr, "StopLoading"},
      {"clearJsResponder", nullptr, "ClearJsResponder"},
      {"Focus", nullptr, "none"},
      {"scroll", nullptr, "none"},
  };
  auto host = make_host();
  // All commands run inside one host entry in the CallIntoJs phase, so the context stays valid
  // across cases.
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    for (const auto& c : cases) EXPECT_EQ(command(ctx, c.name, c.argument), c.out) << c.name << " " << (c.argument ? c.argument : "");
  });
}

}  // namespace
}  // namespace qev_js
