/*
 * Serialises entries into one JS context with a first-come hand-over lock. An EntryTask either
 * takes the ContextLock or queues as a waiter. On release the lock passes straight to the first
 * waiter, which is marked claimed and woken through its EntryWaker. Scheduler::run polls one task
 * in a loop, parking on a condition variable between polls, and the wake hook installed on the IO
 * record sets the parker's flag so any wake ends the wait. Nested runs are refused.
 */
#include "qev-js/src/scheduler.h"

#include <condition_variable>

namespace qev_js {

// ---- the wake cell ------------------------------------------------------------------

void EntryWakeHook::install(std::shared_ptr<std::function<void()>> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void EntryWakeHook::clear() {
  std::lock_guard lock(mu_);
  hook_.reset();
}

void EntryWakeHook::wake() const {
  std::shared_ptr<std::function<void()>> hook;
  {
    std::lock_guard lock(mu_);
    // Only the shared pointer is copied under the lock; installing or clearing the hook never
    // waits on a running hook.
    hook = hook_;
  }
  // Called outside the lock: a hook that wakes the engine cannot deadlock an installer.
  if (hook && *hook) (*hook)();
}

IoRuntimeRecord::~IoRuntimeRecord() {
  // A wake that arrives later finds no hook.
  wake->clear();
}

// ---- the context lock -----------------------------------------------------------------

bool ContextLock::try_take(const Registration& me) {
  std::lock_guard lock(mu_);
  // A waiter the lock was handed to takes it without touching held_, which stayed set through the
  // hand-over.
  if (me && me->claimed) {
    me->claimed = false;  // the lock is now held by `me`
    return true;
  }
  if (held_) return false;
  if (waiters_.empty()) {
    held_ = true;
    return true;
  }
  // With the lock free and waiters queued, only the front waiter may take it. Example: with [A, B]
  // queued, B gets false and A gets true, and a caller without a registration cannot jump the
  // queue.
  if (me && waiters_.front() == me) {
    waiters_.pop_front();
    held_ = true;
    return true;
  }
  return false;
}

ContextLock::Registration ContextLock::register_waiter(EntryWaker waker) {
  auto me = std::make_shared<Waiter>();
  me->waker = std::move(waker);
  std::lock_guard lock(mu_);
  waiters_.push_back(me);
  return me;
}

// Runs with mu_ held and returns the waker, so the caller can call it after unlocking.
EntryWaker ContextLock::hand_over_locked() {
  if (waiters_.empty()) {
    held_ = false;
    return nullptr;
  }
  Registration next = waiters_.front();
  waiters_.pop_front();
  next->claimed = true;  // held_ stays set: the lock passes straight to `next`
  return next->waker;
}

void ContextLock::withdraw(const Registration& me) {
  EntryWaker wake;
  {
    std::lock_guard lock(mu_);
    // A waiter handed the lock that gives up must pass it on, or the lock would stay held with no
    // owner.
    if (me->claimed) {
      me->claimed = false;
      wake = hand_over_locked();
    } else {
      std::erase(waiters_, me);
    }
  }
  if (wake) wake->wake();
}

void ContextLock::release() {
  EntryWaker wake;
  {
    std::lock_guard lock(mu_);
    wake = hand_over_locked();
  }
  if (wake) wake->wake();
}

bool ContextLock::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ContextLock::waiter_count() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

// ---- entry tasks -------------------------------------------------------------------------

EntryTask::EntryTask(EntryTask&& other) noexcept
    : lock_(other.lock_),
      body_(std::move(other.body_)),
      registration_(std::move(other.registration_)),
      phase_(other.phase_) {
  other.body_ = nullptr;
  other.phase_ = Phase::Finished;
}

// A dropped task leaves the queue or releases the lock it holds, depending on how far it got.
EntryTask::~EntryTask() {
  switch (phase_) {
    case Phase::Waiting:
      lock_->withdraw(registration_);
      break;
    case Phase::Holding:
      lock_->release();
      break;
    case Phase::NotStarted:
    case Phase::Finished:
      break;
  }
  // The captured arguments go with the body, after the lock is whole again.
  body_ = nullptr;
}

bool EntryTask::poll(const EntryWaker& waker) {
  switch (phase_) {
    case Phase::Finished:
      return true;
    case Phase::NotStarted:
      // The first attempt goes without a registration. Only after failing does the task queue
      // itself with the waker it was polled with.
      if (!lock_->try_take(nullptr)) {
        registration_ = lock_->register_waiter(waker);
        phase_ = Phase::Waiting;
        return false;
      }
      phase_ = Phase::Holding;
      break;
    case Phase::Waiting:
      if (!lock_->try_take(registration_)) return false;
      registration_.reset();
      phase_ = Phase::Holding;
      break;
    case Phase::Holding:
      break;
  }
  // A body returning false is unfinished: the task keeps the lock and stays Holding until a later
  // poll finishes it.
  if (!body_()) return false;
  finish();
  return true;
}

void EntryTask::finish() {
  phase_ = Phase::Finished;
  lock_->release();
  body_ = nullptr;
}

// ---- the scheduler -------------------------------------------------------------------------

namespace {
struct Parker {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};
}  // namespace

Scheduler::Scheduler(JSContext* ctx) : ctx_(ctx) {
  auto parker = std::make_shared<Parker>();
  parker_ = parker;
  // The hook outlives nothing it needs: it holds the parker itself.
  io_->wake->install(std::make_shared<std::function<void()>>([parker] {
    {
      std::lock_guard lock(parker->mu);
      parker->woken = true;
    }
    parker->cv.notify_all();
  }));
}

winlayer::Result<void, std::string> Scheduler::run(EntryTask& task) {
  if (!ctx_) return winlayer::err(std::string("live JS context"));
  if (active_) return winlayer::err(std::string("nested asynchronous JS runtime entry"));
  // Clears active_ on every return path, including the early successful return from the loop.
  struct Active {
    bool& flag;
    ~Active() { flag = false; }
  } active{active_};
  active_ = true;
  auto* parker = static_cast<Parker*>(parker_.get());
  EntryWaker wake = waker();
  for (;;) {
    {
      std::lock_guard lock(parker->mu);
      // Clearing the flag before the poll means a wake that comes during the poll is kept, and the
      // following wait returns at once.
      parker->woken = false;
    }
    if (task.poll(wake)) return {};
    std::unique_lock lock(parker->mu);
    parker->cv.wait(lock, [&] { return parker->woken; });
  }
}

winlayer::Result<void, std::string> Scheduler::entry(const std::function<void(JSContext*)>& body) {
  // The body runs once and always reports done, so the lock is released as soon as it returns.
  EntryTask task(lock_, [&] {
    body(ctx_);
    return true;
  });
  return run(task);
}

void Scheduler::release() {
  // After this, wakes do nothing and run refuses with an error because ctx_ is null.
  io_->wake->clear();
  ctx_ = nullptr;
}

}  // namespace qev_js
