/*
 * Tests of the script host's timers, animation frames, timer ids and its clock-backed Date and
 * performance globals. Each test creates VirtualTime, so time moves only through advance_ms. It
 * runs script with run and then drives the host by hand. fire_timers runs the timers due at the
 * instant it is given, next_deadline reports the earliest armed one, and run_frame_callbacks runs
 * one pass of animation frames. The expected strings are the scripts' arrays and counters read
 * back as text.
 */
#include <gtest/gtest.h>

#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using testing::make_host;
using testing::run;

// A mock clock on this thread for the length of a test.
struct VirtualTime {
  // Declared before guard, and members initialise in declaration order, so the guard installs a
  // clock that already exists.
  std::shared_ptr<qev_core::MockClock> clock =
      std::make_shared<qev_core::MockClock>(qev_core::Instant{1000, 0}, 1000.7);
  qev_core::ClockGuard guard = qev_core::clock_install(qev_core::Clock{clock});
  void advance_ms(uint64_t ms) { clock->advance(Duration::from_millis(ms)); }
};

TEST(Timers, FireByDeadlineThenId) {
  VirtualTime t;
  auto host = make_host();
  run(*host,
      "globalThis.order = [];"
      "setTimeout(() => order.push('b'), 20);"
      "setTimeout(() => order.push('a1'), 10);"
      "setTimeout(() => order.push('a2'), 10);"
      "setTimeout(() => order.push('zero'));"
      "setTimeout(() => order.push('negative'), -5);"
      "setTimeout(() => order.push('nan'), NaN);");
  // Delays of zero, omitted, negative and NaN all count as due now, so only those three run; the
  // two 10 ms timers and the 20 ms one stay armed.
  host->fire_timers(qev_core::clock_instant_now());
  EXPECT_EQ(run(*host, "order"), R"(["zero","negative","nan"])");
  // The earliest remaining deadline is the start plus 10 ms, which is 10'000'000 in the second
  // field.
  EXPECT_EQ(host->next_deadline(), (Instant{1000, 10'000'000}));
  t.advance_ms(20);
  host->fire_timers(qev_core::clock_instant_now());
  // a1 and a2 share a deadline and run in the order they were set, both before b at 20 ms.
  EXPECT_EQ(run(*host, "order"), R"(["zero","negative","nan","a1","a2","b"])");
  EXPECT_FALSE(host->next_deadline());
}

TEST(Timers, IntervalsRearmWithAOneMillisecondFloor) {
  VirtualTime t;
  auto host = make_host();
  run(*host, "globalThis.n = 0; globalThis.id = setInterval(() => { n++; }, 0);");
  host->fire_timers(qev_core::clock_instant_now());
  EXPECT_EQ(run(*host, "n"), "1");  // once per pass
  // A zero interval rearms 1 ms after the pass, not at the same instant.
  EXPECT_EQ(host->next_deadline(), (Instant{1000, 1'000'000}));
  // A second pass at the same instant finds nothing due, so a zero interval cannot run twice
  // within one instant.
  host->fire_timers(qev_core::clock_instant_now());
  EXPECT_EQ(run(*host, "n"), "1");
  t.advance_ms(1);
  host->fire_timers(qev_core::clock_instant_now());
  EXPECT_EQ(run(*host, "n"), "2");
  // clearTimeout also cancels an interval, after which no deadline remains.
  run(*host, "clearTimeout(id)");
  t.advance_ms(5);
  host->fire_timers(qev_core::clock_instant_now());
  EXPECT_EQ(run(*host, "n"), "2");
  EXPECT_FALSE(host->next_deadline());
}

TEST(Timers, ClearingCancelsWhicheverSetterMadeTheTimer) {
  VirtualTime t;
  auto host = make_host();
  run(*host,
      "globalThis.fired = [];"
      "const a = setTimeout(() => fired.push('a'), 5);"   // 1
      "setTimeout(() => fired.push('b'), 5);"             // 2
      "setTimeout(() => fired.push('c'), 5);"             // 3
      "clearInterval(a); clearTimeout('3'); clearTimeout(0);");
  t.advance_ms(5);
  host->fire_timers(qev_core::clock_instant_now());
  // clearInterval cancels the timeout a (id 1), clearTimeout('3') cancels id 3 through the string,
  // and id 0 matches nothing, so only b runs.
  EXPECT_EQ(run(*host, "fired"), R"(["b"])");
}

TEST(Timers, AThrowingTimerLeavesTheOthersAndItsIntervalArmed) {
  VirtualTime t;
  testing::LogCapture log;
  auto host = make_host();
  run(*host, "globalThis.n = 0; setInterval(() => { n++; throw new Error('tick'); }, 1); setTimeout(() => { n += 10; }, 1);");
  t.advance_ms(1);
  // The interval runs and throws (n is 1), its error reaches the "js" log as one message, and the
  // timeout still adds 10, giving 11.
  host->fire_timers(qev_core::clock_instant_now());
  EXPECT_EQ(run(*host, "n"), "11");
  EXPECT_EQ(log.messages("js").size(), 1u);
  t.advance_ms(1);
  host->fire_timers(qev_core::clock_instant_now());
  // The interval stays armed after throwing, so one more millisecond gives 12; the timeout does
  // not repeat.
  EXPECT_EQ(run(*host, "n"), "12");
}

TEST(AnimationFrames, RunOncePerPassInRequestOrder) {
  VirtualTime t;
  auto host = make_host();
  run(*host,
      "globalThis.calls = [];"
      "requestAnimationFrame((now) => { calls.push(['a', typeof now]); requestAnimationFrame(() => calls.push('again')); });"
      "const b = requestAnimationFrame(() => calls.push('b'));"
      "requestAnimationFrame(() => calls.push('c'));"
      "cancelAnimationFrame(b);");
  EXPECT_TRUE(host->frame_callbacks_pending());
  // 'a' receives a numeric timestamp, b was cancelled, and the frame that 'a' requests during this
  // pass waits for the next pass.
  host->run_frame_callbacks();
  EXPECT_EQ(run(*host, "calls"), R"([["a","number"],"c"])");
  EXPECT_TRUE(host->frame_callbacks_pending());
  host->run_frame_callbacks();
  // The second pass runs only 'again', after which nothing is pending.
  EXPECT_EQ(run(*host, "calls.length"), "3");
  EXPECT_FALSE(host->frame_callbacks_pending());
  // Cancelling an id that has already run does not throw.
  EXPECT_EQ(run(*host, "cancelAnimationFrame(1); 'ok'"), "ok");
}

TEST(TimeStore, IdsSkipZeroWhenTheyWrap) {
  TimerStore store;
  store.next_id = UINT32_MAX - 1;
  // With next_id at UINT32_MAX - 1, the first insert yields UINT32_MAX and the next yields 1,
  // skipping 0.
  EXPECT_EQ(store.insert(Value(), {}, false, {}), UINT32_MAX);
  EXPECT_EQ(store.insert(Value(), {}, false, {}), 1u);
}

TEST(VirtualClockGlobals, DateAndPerformanceFollowTheVirtualClock) {
  VirtualTime t;
  auto host = make_host();
  EXPECT_EQ(run(*host, "Date.now()"), "1000");
  EXPECT_EQ(run(*host, "new Date().getTime()"), "1000");
  EXPECT_EQ(run(*host, "new Date(0).getTime()"), "0");
  // Date called as a function ignores its argument and returns the current time as text, the same
  // text as new Date(1000).
  EXPECT_EQ(run(*host, "Date(0) === new Date(1000).toString()"), "true");
  EXPECT_EQ(run(*host, "performance.now()"), "0");
  // performance.now() counts from the clock's start, while timeOrigin reads as the mock's second
  // argument.
  EXPECT_EQ(run(*host, "performance.timeOrigin"), "1000.7");
  t.advance_ms(250);
  EXPECT_EQ(run(*host, "performance.now()"), "250");
  EXPECT_EQ(run(*host, "Date.now()"), "1250");
  // Subclasses of Date also read the virtual clock.
  EXPECT_EQ(run(*host, "class D extends Date {}; new D() instanceof D && new D().getTime()"), "1250");
  EXPECT_EQ(run(*host, "Date.prototype.constructor === Date && Date.length"), "7");
  EXPECT_EQ(run(*host, "'use strict'; Date.prototype = {}"), "throws: Error: 'prototype' is read-only");
  EXPECT_EQ(run(*host, "typeof Date.UTC === 'function' && typeof Date.parse"), "function");
}

TEST(VirtualClockGlobals, BudgetsStillEndARunawayScriptWhileVirtualTimeStandsStill) {
  VirtualTime t;
  ScriptLimits limits;
  limits.call_budget = Duration::from_millis(30);
  HostOptions o;
  o.limits = limits;
  auto host = make_host(std::move(o));
  // A 30 ms call budget still interrupts an endless loop although the virtual clock never moves;
  // rfind at position 0 checks that the text starts with the interrupted error.
  EXPECT_EQ(run(*host, "for (;;) {}").rfind("throws: Error: interrupted", 0), 0u);
}

TEST(VirtualClockGlobals, AbsentWithoutAVirtualClock) {
  auto host = make_host();
  EXPECT_EQ(run(*host, "typeof performance"), "undefined");
  // Without a virtual clock there is no performance global, and Date.now() reads a real time past
  // 1.6e12 ms.
  EXPECT_EQ(run(*host, "Date.now() > 1.6e12"), "true");
}

}  // namespace
}  // namespace qev_js
