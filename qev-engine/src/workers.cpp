/*
 * Starts named threads that run a loop, catching any exception the loop throws into a shared slot.
 * `WorkerJoin::join` waits for the thread and then hands that exception back. Both the thread and
 * the handle hold the slot, so either one may outlive the other.
 */
#include "qev-engine/src/workers.h"

namespace qev_engine {

std::exception_ptr WorkerJoin::join() {
  // A default-made handle, or one already joined or detached, skips the wait.
  if (thread_.joinable()) thread_.join();
  // A default-made handle has no slot and reports null.
  return fault_ ? *fault_ : nullptr;
}

winlayer::Result<WorkerJoin, std::string> spawn_worker_thread(std::string name, std::function<void()> loop) {
  auto fault = std::make_shared<std::exception_ptr>();
  auto thread = winlayer::NamedThread::spawn(std::move(name), winlayer::kDefaultStack,
                                             [loop = std::move(loop), fault]() {
                                               try {
                                                 loop();
                                               } catch (...) {
                                                 *fault = std::current_exception();
                                               }
                                             });
  if (!thread) return winlayer::err(std::move(thread).error());
  return WorkerJoin(std::move(thread).value(), std::move(fault));
}

}  // namespace qev_engine
