// The element task executor of one tree: tasks woken from any thread are promoted to its
// ready list on the engine thread; element timers wait in a heap of deadlines.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "qev-core/src/time.h"

namespace qev_core::element {

class TaskExecutor {
 public:
  // The task runtime where blocking work of tasks runs.
  void set_runtime(std::any handle);
  const std::any& runtime() const { return runtime_; }
  // Called, from any thread, when a task is woken.
  void set_notify(std::function<void()> notify);
  // Marks a task ready from any thread and calls the notify callable outside the lock.
  void wake(std::uint64_t task);
  void promote_ready();
  bool has_ready() const { return !ready_.empty(); }
  std::vector<std::uint64_t> take_ready();
  void cancel(std::uint64_t task);

  // Element timers: a task sleeping until a deadline.
  void add_timer(Instant deadline, std::uint64_t task);
  std::optional<Instant> next_deadline() const;
  // Wakes every task whose timer is due at `now`.
  void advance_timers(Instant now);

 private:
  mutable std::mutex notify_lock_;
  std::function<void()> notify_;
  std::vector<std::uint64_t> woken_;
  std::vector<std::uint64_t> ready_;
  std::multimap<Instant, std::uint64_t> timers_;
  std::any runtime_;
};

}  // namespace qev_core::element
