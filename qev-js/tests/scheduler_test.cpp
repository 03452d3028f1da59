#include "qev-js/src/scheduler.h"

#include <gtest/gtest.h>

#include <thread>

#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using testing::make_host;

// A waker that counts its wakes.
struct CountingWaker {
  std::shared_ptr<EntryWakeHook> cell = std::make_shared<EntryWakeHook>();
  std::shared_ptr<int> wakes = std::make_shared<int>(0);
  CountingWaker() {
    cell->install(std::make_shared<std::function<void()>>([w = wakes] { ++*w; }));
  }
  EntryWaker waker() const { return cell; }
};

// An entry that keeps the lock until `done` is set, as the script I/O runtime's entries do.
EntryTask holding_entry(ContextLock& lock, const std::shared_ptr<bool>& done) {
  return EntryTask(lock, [done] { return *done; });
}

TEST(ContextLock, AnEntryGivenUpWhileWaitingLeavesNoRegistration) {
  ContextLock lock;
  CountingWaker w;
  auto done = std::make_shared<bool>(false);
  EntryTask holder = holding_entry(lock, done);
  EXPECT_FALSE(holder.poll(w.waker()));
  EXPECT_EQ(holder.phase(), EntryTask::Phase::Holding);

  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  bool ran = false;
  {
    EntryTask waiting(lock, [c = std::move(captured), &ran] {
      ran = true;
      return true;
    });
    EXPECT_FALSE(waiting.poll(w.waker()));
    EXPECT_EQ(waiting.phase(), EntryTask::Phase::Waiting);
    EXPECT_EQ(lock.waiter_count(), 1u);
  }
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_TRUE(watch.expired());  // its captured arguments went with it
  *done = true;
  EXPECT_TRUE(holder.poll(w.waker()));
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(*w.wakes, 0);  // nobody was left to wake

  int next = 0;
  EntryTask later(lock, [&] { return ++next > 0; });
  EXPECT_TRUE(later.poll(w.waker()));
  EXPECT_EQ(next, 1);
  EXPECT_FALSE(ran);
}

TEST(ContextLock, AClaimHandedToAnAbandonedEntryPassesToTheNext) {
  ContextLock lock;
  CountingWaker first_waker, second_waker;
  auto done = std::make_shared<bool>(false);
  auto holder = std::make_unique<EntryTask>(holding_entry(lock, done));
  holder->poll(first_waker.waker());
  int order = 0, first = 0, second = 0;
  auto first_task = std::make_unique<EntryTask>(lock, [&] { return (first = ++order) > 0; });
  EntryTask second_task(lock, [&] { return (second = ++order) > 0; });
  EXPECT_FALSE(first_task->poll(first_waker.waker()));
  EXPECT_FALSE(second_task.poll(second_waker.waker()));

  // Dropped while holding: the lock goes to the first waiter, which is woken.
  holder.reset();
  EXPECT_EQ(*first_waker.wakes, 1);
  EXPECT_TRUE(lock.held());
  // The first waiter gives its claim back unused: the second is handed the lock.
  first_task.reset();
  EXPECT_EQ(*second_waker.wakes, 1);
  EXPECT_TRUE(second_task.poll(second_waker.waker()));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(lock.held());
}

TEST(Scheduler, TheEngineEntryWaitsForAnotherHolderAndRunsWhenItLetsGo) {
  JSContext* const fake = reinterpret_cast<JSContext*>(0x10);
  Scheduler scheduler(fake);
  CountingWaker io_waker;
  auto done = std::make_shared<bool>(false);
  EntryTask io_entry = holding_entry(scheduler.lock(), done);
  ASSERT_FALSE(io_entry.poll(io_waker.waker()));

  std::atomic<JSContext*> seen{nullptr};
  std::thread engine([&] {
    auto r = scheduler.entry([&](JSContext* ctx) { seen = ctx; });
    EXPECT_TRUE(r.ok());
  });
  // Let the engine entry register (or not yet: either way it runs only after the release).
  while (scheduler.lock().waiter_count() == 0) std::this_thread::yield();
  EXPECT_EQ(seen.load(), nullptr);
  *done = true;
  EXPECT_TRUE(io_entry.poll(io_waker.waker()));
  engine.join();
  EXPECT_EQ(seen.load(), fake);
  EXPECT_FALSE(scheduler.lock().held());
}

TEST(Scheduler, RefusesANestedEntryAndOneWithoutALiveContext) {
  JSContext* const fake = reinterpret_cast<JSContext*>(0x10);
  Scheduler scheduler(fake);
  std::string inner;
  auto outer = scheduler.entry([&](JSContext*) {
    auto r = scheduler.entry([](JSContext*) { ADD_FAILURE() << "a nested entry ran"; });
    inner = r.ok() ? "ran" : r.error();
  });
  EXPECT_TRUE(outer.ok());
  EXPECT_EQ(inner, "nested asynchronous JS runtime entry");
  EXPECT_FALSE(scheduler.lock().held());

  // Released: the wake hook is gone and no entry runs.
  EntryWaker waker = scheduler.waker();
  scheduler.release();
  waker->wake();  // no hook: nothing happens
  auto after = scheduler.entry([](JSContext*) { ADD_FAILURE() << "ran without a context"; });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "live JS context");
}

TEST(Scheduler, TheIoRecordClearsItsHookWhenReleased) {
  auto record = std::make_unique<IoRuntimeRecord>();
  int woken = 0;
  record->wake->install(std::make_shared<std::function<void()>>([&] { ++woken; }));
  EntryWaker waker = record->wake;
  waker->wake();
  record.reset();
  waker->wake();  // outlives the record; wakes nothing
  EXPECT_EQ(woken, 1);
}

// Host entries go through the scheduler: one made while the I/O runtime holds the context
// waits, and one given up releases what it carried.
TEST(Scheduler, AHostEntryGivenUpReleasesItsWork) {
  auto host = make_host();
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  bool ran = false;
  {
    EntryTask task = host->prepare_entry(BudgetPhase::CallIntoJs, [c = std::move(captured), &ran](JSContext*) {
      ran = true;
    });
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
  EntryTask task = host->prepare_entry(BudgetPhase::CallIntoJs, [&](JSContext* ctx) { ran = ctx == host->context(); });
  EXPECT_TRUE(host->run_prepared(task));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qev_js
