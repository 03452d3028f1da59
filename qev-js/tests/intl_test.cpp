/*
 * Checks how read_time_value turns a script value into a millisecond time value, under a mock
 * clock. Each case is evaluated as global script inside host->enter and then read. A read that
 * gives no number must leave a pending exception, which is taken and checked by name and message.
 */
#include "qev-js/src/web/intl.h"

#include <gtest/gtest.h>

#include <cmath>

#include "qev-js/tests/support.h"

namespace qev_js::web {
namespace {

TEST(IntlTimeValue, RangeOfRepresentableDates) {
  // The undefined case expects 1234.5, the same value this mock clock is built with, so undefined
  // reads as the clock's current time.
  auto clock = std::make_shared<qev_core::MockClock>(qev_core::Instant{1, 0}, 1234.5);
  // The guard is held for the whole test, so every read below sees the mock clock.
  auto guard = qev_core::clock_install(qev_core::Clock{clock});
  auto host = testing::make_host();
  // This is the next double above 8.64e15. The ±8.64e15 cases pass and these fail, which shows the
  // limit is inclusive.
  const double above = std::nextafter(8.64e15, INFINITY);
  struct Case {
    std::string js;
    std::optional<double> ms;  // none: RangeError "Invalid time value"
  } cases[] = {
      {"undefined", 1234.5},
      {"null", 0.0},
      {"8.64e15", 8.64e15},
      {"-8.64e15", -8.64e15},
      {fmt::format("{}", above), std::nullopt},
      {fmt::format("-{}", above), std::nullopt},
      {"1.5", 1.5},
      {"'42'", 42.0},
      {"'soon'", std::nullopt},
      {"({valueOf() { return 7; }})", 7.0},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
  };
  for (const auto& c : cases) {
    host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
      Scoped v(ctx, JS_Eval(ctx, c.js.c_str(), c.js.size(), "t.js", JS_EVAL_TYPE_GLOBAL));
      auto ms = read_time_value(ctx, v);
      EXPECT_EQ(ms, c.ms) << c.js;
      // Only a failed read leaves an exception. Taking it here means the next case starts with
      // nothing pending.
      if (!ms) {
        Scoped e(ctx, JS_GetException(ctx));
        EXPECT_EQ(js_string_property(ctx, e, "name"), "RangeError") << c.js;
        EXPECT_EQ(js_string_property(ctx, e, "message"), "Invalid time value") << c.js;
      }
    });
  }
  // When valueOf throws, its own TypeError propagates instead of the RangeError.
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    const std::string js = "({valueOf() { throw new TypeError('no number'); }})";
    Scoped v(ctx, JS_Eval(ctx, js.c_str(), js.size(), "t.js", JS_EVAL_TYPE_GLOBAL));
    EXPECT_FALSE(read_time_value(ctx, v));
    Scoped e(ctx, JS_GetException(ctx));
    EXPECT_EQ(js_string_property(ctx, e, "message"), "no number");
  });
}

}  // namespace
}  // namespace qev_js::web
