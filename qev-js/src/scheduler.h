// The script task scheduler's entry into the live script context. Every host operation that
// runs script code takes the context's lock first; the engine thread and the script I/O
// runtime take it in turn. An entry that has to wait registers its waker with the lock and
// is handed the lock when the holder gives it back. An entry given up before it finishes
// leaves nothing behind: its waiter registration, its claim on the lock and what it
// captured are released.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "winlayer/src/result.h"

namespace qev_js {

// The wake cell: an optional hook under a lock. Waking calls the hook outside the lock; with
// no hook it does nothing.
class EntryWakeHook {
 public:
  void install(std::shared_ptr<std::function<void()>> hook);
  void clear();
  void wake() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<std::function<void()>> hook_;
};
// A waker holds one counted reference to the cell: copying is its clone, resetting its drop.
using EntryWaker = std::shared_ptr<const EntryWakeHook>;

// The lock of the live script context, with its list of waiters.
class ContextLock {
 public:
  struct Waiter {
    EntryWaker waker;
    bool claimed = false;  // the lock was handed to this waiter
  };
  using Registration = std::shared_ptr<Waiter>;

  // Takes the lock for `me` (none: a first try) when it was handed to `me`, or when it is
  // free and nobody waits ahead.
  bool try_take(const Registration& me);
  // Queues a waiter woken through `waker` when the lock is handed to it.
  Registration register_waiter(EntryWaker waker);
  // Leaves the waiter list; a claim already handed over is given back to the next waiter.
  void withdraw(const Registration& me);
  // Gives the lock back: the first waiter is handed it and woken.
  void release();

  bool held() const;
  std::size_t waiter_count() const;

 private:
  // Called with `mu_` held; the waker to call once it is released.
  EntryWaker hand_over_locked();

  mutable std::mutex mu_;
  bool held_ = false;
  std::deque<Registration> waiters_;
};

// One host operation's way into the context: the body with its captured arguments, run once
// the lock is taken. A body answers true when it is done; an I/O runtime entry that answers
// false keeps the lock and is polled again.
class EntryTask {
 public:
  enum class Phase { NotStarted, Waiting, Holding, Finished };

  EntryTask(ContextLock& lock, std::function<bool()> body) : lock_(&lock), body_(std::move(body)) {}
  EntryTask(EntryTask&& other) noexcept;
  EntryTask& operator=(EntryTask&&) = delete;
  EntryTask(const EntryTask&) = delete;
  ~EntryTask();

  // Advances as far as it can without blocking; true once finished.
  bool poll(const EntryWaker& waker);
  Phase phase() const { return phase_; }

 private:
  void finish();

  ContextLock* lock_;
  std::function<bool()> body_;
  ContextLock::Registration registration_;
  Phase phase_ = Phase::NotStarted;
};

// The record of the VM's script I/O runtime: the wake cell. The runtime itself is built on
// first use by the services that need it; none does yet.
struct IoRuntimeRecord {
  std::shared_ptr<EntryWakeHook> wake = std::make_shared<EntryWakeHook>();
  ~IoRuntimeRecord();
};

// The scheduler of one VM: its handle of the live context (absent after teardown), the
// context's lock and the wake cell through which a waiting engine-thread entry is resumed.
class Scheduler {
 public:
  explicit Scheduler(JSContext* ctx);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  bool live() const { return ctx_ != nullptr; }
  ContextLock& lock() { return lock_; }
  const std::shared_ptr<IoRuntimeRecord>& io() const { return io_; }
  // A waker over the wake cell.
  EntryWaker waker() const { return io_->wake; }

  // Drives `task` to its end on this thread, waiting for the lock when another holder has
  // it. Refused, with the task left unrun, without a live context ("live JS context") or
  // inside another entry ("nested asynchronous JS runtime entry").
  winlayer::Result<void, std::string> run(EntryTask& task);
  // Runs `body` with the live context after taking its lock (the same refusals).
  winlayer::Result<void, std::string> entry(const std::function<void(JSContext*)>& body);

  // The scheduler service the engine hands over, kept in place of the previous one.
  void set_service(std::shared_ptr<void> service) { service_ = std::move(service); }
  const std::shared_ptr<void>& service() const { return service_; }

  // At teardown: the wake hook is cleared, then the context handle is given up.
  void release();

 private:
  JSContext* ctx_;
  ContextLock lock_;
  std::shared_ptr<IoRuntimeRecord> io_ = std::make_shared<IoRuntimeRecord>();
  std::shared_ptr<void> service_;
  bool active_ = false;
  // Where the engine thread parks while it waits for the lock; woken through the wake cell.
  std::shared_ptr<void> parker_;
};

}  // namespace qev_js
