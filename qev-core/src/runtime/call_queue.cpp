/*
 * Keeps the waker under a mutex and copies it out before calling it, so a running waker may call
 * set_waker without deadlocking.
 */
#include "qev-core/src/runtime/call_queue.h"

namespace qev_core::runtime {

void CallQueue::set_waker(std::shared_ptr<std::function<void()>> waker) {
  std::lock_guard lk(guard_);
  waker_ = std::move(waker);
}

void CallQueue::wake() const {
  std::shared_ptr<std::function<void()>> waker;
  {
    std::lock_guard lk(guard_);
    waker = waker_;
  }
  // An empty pointer or an empty std::function means no call.
  if (waker && *waker) (*waker)();
}

std::shared_ptr<CallQueue> call_queue_new() { return std::make_shared<CallQueue>(); }

void call_queue_set_waker(CallQueue& queue, std::shared_ptr<std::function<void()>> waker) {
  queue.set_waker(std::move(waker));
}

}  // namespace qev_core::runtime
