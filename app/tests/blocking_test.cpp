/*
 * Tests that blocking jobs run on a bounded worker pool, while their results are encoded and
 * settled on the thread that polls for them. Gate and GatedClass hold jobs on a mutex and
 * condition variable until the test opens them, so the tests can watch how many jobs run at once,
 * what a dropped or refused job turns into, and how script promises settle. The last test destroys
 * the script host while a job is still waiting and checks that the job still finishes.
 */
#include "app/src/blocking.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include "app/src/module.h"
#include "app/tests/script_support.h"
#include "qev-engine/src/lib.h"

namespace app {
namespace {

using namespace std::chrono_literals;

std::string thread_name() {
  // Zero-filled, so the text stays terminated even if the call writes nothing.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Jobs that hold their thread until the gate opens, counted as they run.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // All counters are guarded by mu. running counts the jobs inside the gate now, most the highest
  // value running has reached, and started and finished count entries and exits.
  std::size_t running = 0, most = 0, started = 0, finished = 0;

  Job<int> job(int n) {
    return [this, n]() -> winlayer::Result<int, std::string> {
      std::unique_lock g(mu);
      ++started;
      most = std::max(most, ++running);
      cv.notify_all();
      // Notifies before blocking, so a waiter sees this job counted as started.
      cv.wait(g, [&] { return open; });
      --running;
      ++finished;
      cv.notify_all();
      return n;
    };
  }
  // Waits until `done` holds or the time is up; false when it never did.
  template <class Pred>
  bool wait_for(Pred done, std::chrono::seconds limit = 20s) {
    std::unique_lock g(mu);
    return cv.wait_for(g, limit, done);
  }
  void release() {
    std::lock_guard g(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(BlockingJobs, RunOnThePoolAndSettleOnTheThreadThatPolls) {
  std::string job_thread;
  std::thread::id job_id, encoder_id;
  auto method = async_method<int>(
      "Tool", "where", ParamNames<>{}, "The job stopped: ",
      [&]() -> winlayer::Result<Job<int>, std::string> {
        return Job<int>([&]() -> winlayer::Result<int, std::string> {
          job_thread = thread_name();
          job_id = std::this_thread::get_id();
          return 5;
        });
      },
      Encoder<int>([&](int n, ScriptValueHost& host) {
        encoder_id = std::this_thread::get_id();
        return host.make_number(n);
      }));
  auto records = el::collect_method_records({method});
  auto r = el::call_host_method_json(*records[0], {});
  ASSERT_TRUE(r.ok());
  // The call returns a pending call instead of a value. Running it waits for the job and encodes
  // its result.
  auto out = el::run_pending_call_json(std::move(std::get<el::PendingCall>(r.value().value)));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out.value(), 5);
  // The job ran on a pool thread named "qev-tasks", while the encoder ran on this test thread.
  EXPECT_EQ(job_thread, "qev-tasks");
  EXPECT_NE(job_id, std::this_thread::get_id());
  EXPECT_EQ(encoder_id, std::this_thread::get_id());
}

TEST(BlockingJobs, ThePoolsBoundHolds) {
  Gate gate;
  const std::size_t bound = qev_engine::kBlockingThreadsMax;
  std::vector<JobHandle<int>> handles;
  for (std::size_t i = 0; i < bound + 8; ++i) handles.push_back(submit_blocking_job(gate.job(static_cast<int>(i))));
  // Waits until the pool holds bound jobs at the gate. The 50 ms pause then gives any extra job
  // time to start if the bound were broken.
  ASSERT_TRUE(gate.wait_for([&] { return gate.running == bound; })) << gate.running << " running";
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard g(gate.mu);
    EXPECT_EQ(gate.started, bound) << "the others wait for a free thread";
  }
  // A dropped handle leaves its job running to its end.
  handles.pop_back();
  gate.release();
  // All bound + 8 jobs finish, including the one whose handle was dropped, and no more than bound
  // ever ran at once.
  ASSERT_TRUE(gate.wait_for([&] { return gate.finished == bound + 8; }));
  EXPECT_EQ(gate.most, bound);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // The outcome is handed over just after the job's body returns.
    auto outcome = handles[i].take(nullptr);
    // Retries for up to 2000 × 1 ms until the outcome has been handed over.
    for (int tries = 0; !outcome && tries < 2000; ++tries) {
      std::this_thread::sleep_for(1ms);
      outcome = handles[i].take(nullptr);
    }
    ASSERT_TRUE(outcome);
    // Index 0 of the result holds the job's value.
    ASSERT_EQ(outcome->result.index(), 0u);
    EXPECT_EQ(std::get<0>(outcome->result), static_cast<int>(i));
  }
}

TEST(BlockingJobs, AJobThePoolDropsEndsAsFailed) {
  const std::string dropped = "the job was dropped before it ran";
  std::vector<std::function<void()>> kept;
  BlockingPool keeping = [&](std::function<void()> f) { kept.push_back(std::move(f)); };
  BlockingPool refusing = [](std::function<void()>) { throw std::runtime_error("full"); };
  bool ran = false;
  auto job = [&]() -> winlayer::Result<int, std::string> {
    ran = true;
    return 1;
  };

  auto later = submit_blocking_job<int>(job, keeping);
  int wakes = 0;
  // The kept task has not run, so take returns nothing and keeps the wake callback.
  EXPECT_FALSE(later.take([&] { ++wakes; }));
  // Destroying the unrun task settles the job as dropped and calls the wake exactly once.
  kept.clear();
  EXPECT_EQ(wakes, 1);
  auto outcome = later.take(nullptr);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<2>(outcome->result).description, dropped);

  // A pool that throws on submit settles the job as dropped at once. The job body runs in neither
  // case.
  auto refused = submit_blocking_job<int>(job, refusing).take(nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<2>(refused->result).description, dropped);
  EXPECT_FALSE(ran);
}

// A class "Gated" whose `hold(n)` job waits for the gate of its number.
struct GatedClass {
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> open;
  std::atomic<int> finished{0};

  el::UiSet set() {
    el::UiSet s("test/native");
    el::register_host_module(
        s, "Gated", "test::Gated",
        {async_method<int, std::uint32_t>(
            "Gated", "hold", {"n"}, "The hold stopped: ",
            [this](std::uint32_t n) -> winlayer::Result<Job<int>, std::string> {
              return Job<int>([this, n]() -> winlayer::Result<int, std::string> {
                {
                  std::unique_lock g(mu);
                  // Each job waits under mu until its own number is in open, so releasing one
                  // number frees only that job.
                  cv.wait(g, [&] { return open.count(static_cast<int>(n)) > 0; });
                }
                ++finished;  // the last touch of this object
                return static_cast<int>(n);
              });
            },
            Encoder<int>([](int n, ScriptValueHost& host) { return host.make_number(n); }))});
    return s;
  }
  void release(int n) {
    std::lock_guard g(mu);
    open.insert(n);
    cv.notify_all();
  }
  // The script puts Gated on the global object and creates the empty settled array that the tests'
  // then callbacks push to.
  std::unique_ptr<qev_js::ScriptHost> host() {
    return testing::module_host(set(),
                                "import { nativeModule } from 'qev';\n"
                                "globalThis.Gated = nativeModule('test/native').Gated;\n"
                                "globalThis.settled = [];\n");
  }
};

TEST(BlockingJobs, TwoCallsRunTwoJobsAndSettleApart) {
  GatedClass gated;
  auto host = gated.host();
  ASSERT_TRUE(host);
  auto wakes = qev_js::testing::count_wakes(*host);
  // Both calls stay pending, one job each. The trailing 0 gives the script a plain value as its
  // result.
  testing::run_js(*host, "[1, 2].forEach((n) => Gated.hold(n).then((v) => settled.push(v))), 0");
  EXPECT_EQ(qev_js::pending_call_count(host->context()), 2u);
  gated.release(2);
  // Drives pending calls in 10 ms slices, at most 500 times, until count of the two calls have
  // settled, then reads settled.
  auto settled = [&](std::size_t count) {
    for (int i = 0; i < 500 && qev_js::pending_call_count(host->context()) > 2 - count; ++i)
      (void)qev_js::testing::drive_pending_calls(*host, *wakes, 10ms);
    return testing::run_js(*host, "settled");
  };
  EXPECT_EQ(settled(1), "[2]") << "the second settles while the first still waits";
  gated.release(1);
  EXPECT_EQ(settled(2), "[2,1]");
}

TEST(BlockingJobs, AJobOutlivesTheScriptThatWaitedForIt) {
  GatedClass gated;
  {
    auto host = gated.host();
    ASSERT_TRUE(host);
    testing::run_js(*host, "Gated.hold(1).then((v) => settled.push(v)), 0");
    EXPECT_EQ(qev_js::pending_call_count(host->context()), 1u);
  }
  // The VM is gone; the job runs to its end, and its late wake finds nobody.
  gated.release(1);
  // Polls for up to 500 × 5 ms = 2.5 s for the orphaned job to finish.
  for (int i = 0; i < 500 && gated.finished == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gated.finished, 1);
}

}  // namespace
}  // namespace app
