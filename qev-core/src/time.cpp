/*
 * Implements saturating duration and instant arithmetic, the mock clock, and the per-thread clock
 * cell. clock_instant_now and date_now_ms read the cell: with a mock installed through
 * clock_install they read the MockClock, and otherwise they read the steady and system clocks.
 * MockClock keeps a fixed base plus an offset that only grows, and a multimap of timers keyed by
 * deadline, which advance_to drains.
 */
#include "qev-core/src/time.h"

#include <vector>

#include <chrono>
#include <cmath>

namespace qev_core {

namespace {
// One cell per thread: a clock installed on one thread is not seen by any other.
thread_local std::optional<Clock> clock_cell;

// Nanos below 1e9 on each side sum to less than 2e9, so the carry is 0 or 1. For example, {1,
// 600,000,000} + {2, 500,000,000} gives a carry of 1 and the result {4, 100,000,000}. Overflow of
// secs, or of adding the carry, gives max().
Duration duration_add(Duration a, Duration b) {
  uint64_t nanos = uint64_t(a.nanos) + b.nanos;
  uint64_t carry = nanos / 1'000'000'000;
  uint64_t secs = a.secs + b.secs;
  if (secs < a.secs || secs + carry < secs) return Duration::max();
  return {secs + carry, uint32_t(nanos % 1'000'000'000)};
}
}  // namespace

Duration Duration::from_secs_f64(double s) {
  // The negated test also catches NaN, as well as zero and negatives.
  if (!(s > 0)) return {};
  // Seconds at or beyond 2^64 do not fit in secs, so they saturate.
  if (s >= 18446744073709551616.0) return max();
  double whole = std::floor(s);
  // The min keeps a fraction that rounds up to 1e9 within range.
  auto nanos = uint32_t(std::min((s - whole) * 1e9, 999'999'999.0));
  return {uint64_t(whole), nanos};
}

uint64_t Duration::whole_millis() const {
  // Past this bound, secs * 1000 would overflow.
  if (secs > UINT64_MAX / 1000) return UINT64_MAX;
  uint64_t ms = secs * 1000;
  // For example, {2, 750,000,000} gives 2000 + 750 = 2750.
  uint64_t sum = ms + nanos / 1'000'000;
  return sum < ms ? UINT64_MAX : sum;
}

Instant instant_add(Instant at, Duration d) {
  Duration sum = duration_add({at.secs, at.nanos}, d);
  return {sum.secs, sum.nanos};
}

Duration instant_since(Instant later, Instant earlier) {
  // Equal instants also give zero.
  if (later <= earlier) return {};
  uint64_t secs = later.secs - earlier.secs;
  int64_t nanos = int64_t(later.nanos) - int64_t(earlier.nanos);
  // Borrows a second when the nanos go negative. For example, {5, 100} since {3, 900} gives {1,
  // 999,999,200}.
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  return {secs, uint32_t(nanos)};
}

void MockClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  offset_ = duration_add(offset_, d);
}

Instant MockClock::now() const {
  std::lock_guard lock(mu_);
  return instant_add(base_, offset_);
}

double MockClock::date_ms() const {
  std::lock_guard lock(mu_);
  // Wall time moves only with the offset, so script dates advance together with monotonic time.
  return wall_base_ms_ + offset_.as_secs_f64() * 1000.0;
}

void MockClock::add_timer(Instant deadline, std::function<void()> waker) {
  std::lock_guard lock(mu_);
  timers_.emplace(deadline, std::move(waker));
}

std::optional<Instant> MockClock::next_timer() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

void MockClock::advance_to(Instant at) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    // A target before the base gives 0, so the offset never moves back.
    Duration target = instant_since(at, base_);
    if (target > offset_) offset_ = target;
    Instant now = instant_add(base_, offset_);
    // The multimap is ordered by deadline, so the loop stops at the first timer that is not yet
    // due. Equal deadlines run in insertion order.
    while (!timers_.empty() && timers_.begin()->first <= now) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
  }
  // Run after the lock is released, so a waker can call add_timer or now without deadlocking on
  // the non-recursive mutex. Empty functions are skipped.
  for (auto& wake : due)
    if (wake) wake();
}

bool MockClock::frames_drive() const {
  std::lock_guard lock(mu_);
  return frames_drive_;
}

void MockClock::set_frames_drive(bool on) {
  std::lock_guard lock(mu_);
  frames_drive_ = on;
}

// Restores the earlier content, including an empty cell.
ClockGuard::~ClockGuard() { clock_cell = std::move(previous_); }

ClockGuard clock_install(Clock clock) {
  std::optional<Clock> previous(std::move(clock));
  // After the swap, the cell holds the new clock and `previous` holds what was there before.
  previous.swap(clock_cell);
  return ClockGuard(std::move(previous));
}

Instant system_instant_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  // The steady clock's epoch is unspecified, so only differences between these instants mean
  // anything.
  return {uint64_t(ns / 1'000'000'000), uint32_t(ns % 1'000'000'000)};
}

double system_date_ms() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Microseconds are converted to milliseconds, keeping the fraction.
  return double(us) / 1000.0;
}

Instant clock_instant_now() {
  if (clock_cell && clock_cell->mock) return clock_cell->mock->now();
  return system_instant_now();
}

double date_now_ms() {
  if (clock_cell && clock_cell->mock) return clock_cell->mock->date_ms();
  return system_date_ms();
}

bool clock_is_mocked() { return clock_cell && clock_cell->mock; }

}  // namespace qev_core
