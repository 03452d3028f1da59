/*
 * Holds one tree's ready tasks and timers. Only `woken_` and the notify callable are guarded by
 * `notify_lock_`; `ready_` and `timers_` are used without the lock. A task id woken from another
 * thread reaches `ready_` only when `promote_ready` runs, and a due timer reaches it through
 * `advance_timers`. `take_ready` then drains the list.
 */
#include "qev-core/src/element/task_executor.h"

#include <algorithm>

namespace qev_core::element {

void TaskExecutor::set_runtime(std::any handle) { runtime_ = std::move(handle); }

void TaskExecutor::set_notify(std::function<void()> notify) {
  std::lock_guard lk(notify_lock_);
  notify_ = std::move(notify);
}

// The callable is copied under the lock and called after the lock is released, so a notify that
// calls `wake` again does not block on the held mutex.
void TaskExecutor::wake(std::uint64_t task) {
  std::function<void()> notify;
  {
    std::lock_guard lk(notify_lock_);
    woken_.push_back(task);
    notify = notify_;
  }
  if (notify) notify();
}

void TaskExecutor::promote_ready() {
  std::lock_guard lk(notify_lock_);
  ready_.insert(ready_.end(), woken_.begin(), woken_.end());
  woken_.clear();
}

std::vector<std::uint64_t> TaskExecutor::take_ready() {
  std::vector<std::uint64_t> out;
  out.swap(ready_);
  // Sorting and then `unique` run a task woken twice only once. The result is ordered by task id,
  // not by wake order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void TaskExecutor::cancel(std::uint64_t task) {
  std::erase(ready_, task);
  std::erase_if(timers_, [&](const auto& e) { return e.second == task; });
}

void TaskExecutor::add_timer(Instant deadline, std::uint64_t task) { timers_.emplace(deadline, task); }

std::optional<Instant> TaskExecutor::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

void TaskExecutor::advance_timers(Instant now) {
  // Timers with equal deadlines leave in insertion order, and a deadline equal to `now` counts as
  // due.
  while (!timers_.empty() && timers_.begin()->first <= now) {
    ready_.push_back(timers_.begin()->second);
    timers_.erase(timers_.begin());
  }
}

}  // namespace qev_core::element
