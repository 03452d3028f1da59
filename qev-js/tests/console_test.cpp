/*
 * Checks console logging and the base globals: each console call becomes one record under target
 * js, its text made of the argument texts joined by spaces, at the level its method names. It also
 * covers how timer_id_from_js reads timer ids, and the lengths and argument errors of the base
 * global functions.
 */
#include <gtest/gtest.h>

#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using testing::LogCapture;
using testing::make_host;
using testing::run;
using winlayer::log::Level;

TEST(Console, OneRecordPerCallWithTheValueTexts) {
  struct Case {
    const char* call;
    const char* line;  // first line of the logged message
  } cases[] = {
      {"console.log('a', 1, [1, 'x'], { b: 2 })", "a 1 [1,\"x\"] {\"b\":2}"},
      {"console.log()", ""},
      {"console.log(function () {})", "[Function (anonymous)]"},
      {"console.log(class K {})", "[Function K]"},
      {"const o = {}; o.self = o; console.log(o)", "[object Object]"},
      {"console.log([1n, 2])", "1,2"},
      {"console.log(Symbol('s'))", ""},
      {"console.log('a', Symbol('s'), 'b')", "a  b"},
      {"console.log(new Error('boom'))", "Error: boom"},
      {"console.log(new TypeError('boom'))", "Error: boom"},
      {"console.log(new Error())", "Error: "},
      {"console.log(undefined, null, true, 1.5)", "undefined null true 1.5"},
      {"console.log(Promise.resolve(1))", "[object Promise]"},
      {"console.log(new Map())", "[object Map]"},
      {"console.log('\\ud800x')", ""},
      {"console.log({ toJSON() { return undefined; } })", "[object Object]"},
  };
  // Each case gets a fresh host and capture. Plain values print as JSON, a cyclic object or one
  // JSON cannot print as an [object ...] tag, symbols and a lone surrogate as empty text, and any
  // error as Error: with its message.
  for (const auto& c : cases) {
    LogCapture log;
    auto host = make_host();
    run(*host, c.call);
    auto js = log.messages("js");
    ASSERT_EQ(js.size(), 1u) << c.call;
    // Only the first line is compared, since error text carries a stack after it.
    EXPECT_EQ(js[0].substr(0, js[0].find('\n')), c.line) << c.call;
    EXPECT_EQ(log.records[0].level, Level::Info) << c.call;
  }
}

TEST(Console, ErrorTextCarriesTheStack) {
  LogCapture log;
  auto host = make_host();
  run(*host, "function thrower() { return new Error('boom'); } console.log(thrower())");
  auto js = log.messages("js");
  ASSERT_EQ(js.size(), 1u);
  // The error text starts with its message line, and the stack names the function that made it.
  EXPECT_EQ(js[0].rfind("Error: boom\n", 0), 0u);
  EXPECT_NE(js[0].find("thrower"), std::string::npos) << js[0];
}

TEST(Console, MethodsLogAtTheirLevelsAndNothingAboveTheMaximum) {
  LogCapture log(Level::Warn);
  auto host = make_host();
  run(*host, "console.log('l'); console.info('i'); console.debug('d'); console.warn('w'); console.error('e')");
  // With the maximum at Warn, log, info and debug are dropped.
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[0].level, Level::Warn);
  EXPECT_EQ(log.records[0].message, "w");
  EXPECT_EQ(log.records[1].level, Level::Error);
  EXPECT_EQ(log.records[1].target, "js");
  LogCapture all;
  run(*host, "console.debug('d')");
  // A capture with no maximum records the debug call.
  ASSERT_EQ(all.records.size(), 1u);
  EXPECT_EQ(all.records[0].level, Level::Debug);
}

TEST(Console, TimerIdsFromScriptValues) {
  auto host = make_host();
  struct Case {
    const char* js;
    std::optional<uint32_t> id;
  } cases[] = {
      {"' 12 '", 12},   {"7.9", 7},           {"'4294967295'", 4294967295u}, {"'1e2'", 100},
      {"0", {}},        {"-3", {}},           {"4294967296", {}},            {"'abc'", {}},
      {"'0x10'", {}},   {"true", {}},         {"'Infinity'", {}},            {"'nan'", {}},
      {"NaN", {}},      {"'\\u00a03\\u3000'", 3}, {"''", {}},                {"'1.5.2'", {}},
  };
  // Ids are read after trimming spaces, non-ASCII space characters included; fractions are cut off
  // and exponents accepted, so ids run from 1 to 4294967295, while zero, negatives, hex, booleans,
  // NaN, infinity, empty and malformed text give none.
  for (const auto& c : cases) {
    std::optional<uint32_t> got;
    host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
      JSValue v = JS_Eval(ctx, c.js, strlen(c.js), "t.js", JS_EVAL_TYPE_GLOBAL);
      got = timer_id_from_js(ctx, v);
      JS_FreeValue(ctx, v);
    });
    EXPECT_EQ(got, c.id) << c.js;
  }
  // No value at all gives no id.
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) { EXPECT_FALSE(timer_id_from_js(ctx, std::nullopt)); });
}

TEST(BaseGlobals, LengthsAndMissingArguments) {
  auto host = make_host();
  EXPECT_EQ(run(*host, "[console.log.length, __qev_import.length, If.length, Each.length, setTimeout.length, "
                       "setInterval.length, requestAnimationFrame.length, cancelAnimationFrame.length, "
                       "clearTimeout.length, clearInterval.length]"),
            "[0,2,1,1,1,1,1,0,0,0]");
  // A missing required argument throws an arity error, a clear call with none does nothing, and a
  // non-function callback fails conversion.
  EXPECT_EQ(run(*host, "setTimeout()"),
            "throws: Error: Error calling function with 0 argument(s) while 1 where expected");
  EXPECT_EQ(run(*host, "clearTimeout(); 'ok'"), "ok");
  EXPECT_EQ(run(*host, "setTimeout(5)"), "throws: Error: Error converting from js 'number' into type 'function'");
  // console is not among the global object's enumerable own keys.
  EXPECT_EQ(run(*host, "Object.keys(globalThis).includes('console')"), "false");
}

}  // namespace
}  // namespace qev_js
