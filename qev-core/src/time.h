// The thread clock: every time reading of the engine thread goes through it, so a mock
// clock installed on the thread moves timers, deadlines and script time together.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qev_core {

// Whole seconds and nanoseconds below 1,000,000,000.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  auto operator<=>(const Duration&) const = default;

  static constexpr Duration max() { return {UINT64_MAX, 999'999'999}; }
  static Duration from_millis(uint64_t ms) { return {ms / 1000, uint32_t(ms % 1000) * 1'000'000}; }
  // Seconds as a double; NaN and negatives give 0, values past the range the largest.
  static Duration from_secs_f64(double s);
  // Whole milliseconds, the fraction dropped, saturating.
  uint64_t whole_millis() const;
  double as_secs_f64() const { return double(secs) + double(nanos) / 1e9; }
};

// A monotonic instant of the same form.
struct Instant {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

Instant instant_add(Instant at, Duration d);          // saturating
Duration instant_since(Instant later, Instant earlier);  // 0 when `later` is earlier

// A clock whose virtual time moves only when its driver advances it.
class MockClock {
 public:
  MockClock(Instant base, double wall_base_ms) : base_(base), wall_base_ms_(wall_base_ms) {}
  void advance(Duration d);
  Instant now() const;
  double date_ms() const;

  // Timers registered on the clock, woken by `advance_to` once due.
  void add_timer(Instant deadline, std::function<void()> waker);
  std::optional<Instant> next_timer() const;
  // Moves now forward to `at` (never back), then wakes every due timer, earliest first,
  // outside the lock.
  void advance_to(Instant at);
  // Frame ticks of the UI thread move the clock.
  bool frames_drive() const;
  void set_frames_drive(bool on);

 private:
  mutable std::mutex mu_;
  Instant base_;
  Duration offset_;
  double wall_base_ms_;
  std::multimap<Instant, std::function<void()>> timers_;
  bool frames_drive_ = false;
};

// The real clock (no mock) or a shared mock clock.
struct Clock {
  std::shared_ptr<MockClock> mock;
};

// Puts the previous content of the thread's clock cell back when dropped.
class ClockGuard {
 public:
  explicit ClockGuard(std::optional<Clock> previous) : previous_(std::move(previous)) {}
  ClockGuard(const ClockGuard&) = delete;
  ClockGuard& operator=(const ClockGuard&) = delete;
  ~ClockGuard();

 private:
  std::optional<Clock> previous_;
};

[[nodiscard]] ClockGuard clock_install(Clock clock);
Instant clock_instant_now();
double date_now_ms();
bool clock_is_mocked();

Instant system_instant_now();
double system_date_ms();

}  // namespace qev_core
