/*
 * Tests that making an animated value and starting its animation record change lines on the host,
 * that a bad target or config throws a TypeError, and that value ids count up until the change
 * limit refuses one.
 */
#include <gtest/gtest.h>

#include "qev-js/src/animated/values.h"
#include "qev-js/src/script_state.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using testing::joined;

// Runs `config_js` as the config of a new value's animation; the recorded changes, or the
// error thrown.
std::string start_with(const char* target_js, const char* config_js) {
  auto host = testing::make_host();
  std::string out;
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // Every case starts from a fresh host, so the value made here is id 1 and is recorded as
    // `animated 1 = 12.5`.
    Scoped value(ctx, animated::animated_value_new(ctx, 12.5));
    ASSERT_FALSE(value.is_exception());
    Scoped global(ctx, JS_GetGlobalObject(ctx));
    JS_SetPropertyStr(ctx, global, "v", JS_DupValue(ctx, value.get()));
    Scoped target(ctx, testing::eval(ctx, target_js));
    Scoped config(ctx, testing::eval(ctx, config_js));
    // On failure the thrown error is appended after the recorded changes, separated by a space.
    if (!animated::animated_start(ctx, target, config)) {
      Scoped e(ctx, JS_GetException(ctx));
      out = "throws " + js_value_to_string(ctx, e).value_or("?");
    }
  });
  auto changes = joined(testing::take_changes(*host));
  return out.empty() ? changes : changes + " " + out;
}

TEST(AnimatedValues, MakingAndStartingAreRecorded) {
  // The second case shows a plain object with `__av: 1` accepted as the target, animating the
  // value made in start_with.
  struct Case {
    const char* target;
    const char* config;
    const char* result;
  } cases[] = {
      {"v", "({ type: 'timing', to: 0, duration: 320, easing: [0.2, 0.8, 0.2, 1] })",
       "animated 1 = 12.5|animate 1 timing bezier(0.2,0.8,0.2,1) to 0 dur 320 delay 0"},
      {"({ __av: 1 })", "({ type: 'spring', to: 4 })", "animated 1 = 12.5|animate 1 spring"},
      {"({})", "({ type: 'timing' })", "animated 1 = 12.5 throws TypeError: animated value expected"},
      {"v", "({ type: 'bounce' })", "animated 1 = 12.5 throws TypeError: unknown animation type `bounce`"},
      {"v", "5", "animated 1 = 12.5 throws TypeError: animation config must be an object"},
  };
  for (const auto& c : cases) {
    std::string got = start_with(c.target, c.config);
    // Only the expected prefix is compared, so anything recorded or thrown after it does not fail
    // the case.
    EXPECT_EQ(got.substr(0, std::string(c.result).size()), c.result) << c.config;
  }
}

TEST(AnimatedValues, IdsAreTakenInOrderAndTheChangeLimitHolds) {
  auto host = testing::make_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    for (int i = 0; i < 2; ++i) JS_FreeValue(ctx, animated::animated_value_new(ctx, i));
    // Two values exist when the limit drops to 2, so the third is refused with an exception. The
    // exception is taken and freed so none stays pending.
    script_state(ctx)->dom.change_limit = 2;
    JSValue refused = animated::animated_value_new(ctx, 0);
    EXPECT_TRUE(JS_IsException(refused));
    JS_FreeValue(ctx, JS_GetException(ctx));
  });
  EXPECT_EQ(joined(testing::take_changes(*host)), "animated 1 = 0|animated 2 = 1");
}

}  // namespace
}  // namespace qev_js
