// The queue of finished asynchronous calls into native code: whoever finishes a call wakes
// the engine through the queue's waker.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace qev_core::runtime {

class CallQueue {
 public:
  // Stores the callable called when a call finishes, releasing an earlier one. The waker
  // runs outside the queue's guard, so it may set a new one.
  void set_waker(std::shared_ptr<std::function<void()>> waker);
  // Calls the waker, if any (outside the queue's guard).
  void wake() const;

 private:
  mutable std::mutex guard_;
  std::shared_ptr<std::function<void()>> waker_;
};

std::shared_ptr<CallQueue> call_queue_new();
void call_queue_set_waker(CallQueue& queue, std::shared_ptr<std::function<void()>> waker);

}  // namespace qev_core::runtime
