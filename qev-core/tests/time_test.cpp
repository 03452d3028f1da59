/*
 * Tests the saturating conversions and carry arithmetic of Duration and Instant, and the thread's
 * clock, which a MockClock can replace while an install guard is alive.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "qev-core/src/time.h"

namespace qev_core {
namespace {

TEST(Duration, ConversionsSaturate) {
  struct Case {
    double secs;
    Duration d;
  } cases[] = {
      {1.5, {1, 500'000'000}}, {0, {}}, {-3, {}}, {NAN, {}}, {1e30, Duration::max()}, {INFINITY, Duration::max()},
  };
  // Negative and NaN seconds give a zero duration; values past the range, and infinity, give
  // Duration::max().
  for (const auto& c : cases) EXPECT_EQ(Duration::from_secs_f64(c.secs), c.d) << c.secs;
  EXPECT_EQ(Duration::from_millis(2500), (Duration{2, 500'000'000}));
  // Whole milliseconds truncate: 2 s plus 999,999 ns is 2000.999999 ms, reported as 2000.
  EXPECT_EQ((Duration{2, 999'999}).whole_millis(), 2000u);
  // Adding past the largest second count saturates at UINT64_MAX s and 999,999,999 ns instead of
  // wrapping.
  EXPECT_EQ(instant_add({UINT64_MAX, 0}, {1, 0}), (Instant{UINT64_MAX, 999'999'999}));
  // Nanoseconds carry into seconds: 1.6 s plus 0.6 s gives 2.2 s.
  EXPECT_EQ(instant_add({1, 600'000'000}, {0, 600'000'000}), (Instant{2, 200'000'000}));
  // Nanoseconds borrow from seconds: 2 s 100 ns minus 1 s 200 ns gives 0 s 999,999,900 ns.
  EXPECT_EQ(instant_since({2, 100}, {1, 200}), (Duration{0, 999'999'900}));
  // An earlier instant minus a later one clamps to zero.
  EXPECT_EQ(instant_since({1, 0}, {2, 0}), Duration{});
}

TEST(ThreadClock, AMockClockMovesOnlyWhenAdvancedAndTheGuardRestores) {
  EXPECT_FALSE(clock_is_mocked());
  // The mock starts at instant 50 s and at date 1000.5 ms; both move only through advance.
  auto mock = std::make_shared<MockClock>(Instant{50, 0}, 1000.5);
  {
    auto guard = clock_install(Clock{mock});
    EXPECT_TRUE(clock_is_mocked());
    EXPECT_EQ(clock_instant_now(), (Instant{50, 0}));
    EXPECT_EQ(date_now_ms(), 1000.5);
    mock->advance(Duration::from_millis(20));
    EXPECT_EQ(clock_instant_now(), (Instant{50, 20'000'000}));
    // The date moves by the same 20 ms as the instant: 1000.5 becomes 1020.5.
    EXPECT_DOUBLE_EQ(date_now_ms(), 1020.5);
  }
  EXPECT_FALSE(clock_is_mocked());
  // Once the guard is gone the real clock answers again, and its epoch milliseconds are far above
  // the mock's.
  EXPECT_GT(date_now_ms(), 1.6e12);
}

}  // namespace
}  // namespace qev_core
