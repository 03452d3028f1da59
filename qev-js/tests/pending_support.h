// Drives a host's pending native calls the way the engine loop does: wait for a wake,
// then poll, until no call is left or the time is up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "qev-js/src/host.h"
#include "qev-js/src/pending_calls.h"

namespace qev_js::testing {

struct WakeCount {
  std::mutex mu;
  std::condition_variable cv;
  unsigned wakes = 0;
};

// Installs a waker that counts; call before the script starts its calls.
inline std::shared_ptr<WakeCount> count_wakes(ScriptHost& host) {
  auto count = std::make_shared<WakeCount>();
  host.set_waker([count] {
    std::lock_guard g(count->mu);
    ++count->wakes;
    count->cv.notify_all();
  });
  return count;
}

// True when every pending call settled in time.
inline bool drive_pending_calls(ScriptHost& host, WakeCount& count,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned seen = 0;
  while (pending_call_count(host.context()) > 0) {
    {
      std::unique_lock g(count.mu);
      if (!count.cv.wait_until(g, deadline, [&] { return count.wakes != seen; })) return false;
      seen = count.wakes;
    }
    run_pending_calls(host);
  }
  return true;
}

}  // namespace qev_js::testing
