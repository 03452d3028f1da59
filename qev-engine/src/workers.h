// The engine services' own threads: `qev-storage` runs the store's loop for the store's
// whole life and is waited for at its end; each `qev-fetch` runs one HTTP request and is
// never waited for. Both get the platform's default stack.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "winlayer/src/result.h"
#include "winlayer/src/thread.h"

namespace qev_engine {

// The thread and the slot where it leaves the fault that ended it, if one did.
class WorkerJoin {
 public:
  WorkerJoin() = default;
  WorkerJoin(winlayer::NamedThread thread, std::shared_ptr<std::exception_ptr> fault)
      : thread_(std::move(thread)), fault_(std::move(fault)) {}
  // Waits for the thread; gives the fault payload it left (null when it returned).
  std::exception_ptr join();
  void detach() { thread_.detach(); }

 private:
  winlayer::NamedThread thread_;
  std::shared_ptr<std::exception_ptr> fault_;
};

// Starts `loop` on a thread named `name` with the default stack; the platform's error when
// no thread can be made.
winlayer::Result<WorkerJoin, std::string> spawn_worker_thread(std::string name, std::function<void()> loop);

}  // namespace qev_engine
