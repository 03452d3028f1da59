/*
 * Builds a pool that captures the current tasks runtime, or the process-wide one when there is no
 * runtime or it has no scheduler, and spawns each job there.
 */
#include "app/src/blocking.h"

#include "qev-engine/src/lib.h"

namespace app {

BlockingPool current_blocking_pool() {
  auto runtime = qev_engine::current_tasks_runtime();
  if (!runtime || !runtime->scheduler) runtime = qev_engine::tasks_runtime_handle();
  return [runtime = std::move(*runtime)](std::function<void()> job) {
    qev_engine::spawn_blocking(runtime, std::move(job));
  };
}

}  // namespace app
