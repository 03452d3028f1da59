// Writes, marking, batches, the two-pass flush with its run limit, and bringing memos,
// computations and effects up to date.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qev-core/src/reactive/runtime.h"
#include "qev-core/src/reactive/scope.h"
#include "qev-core/src/reactive/signal.h"
#include "qev-core/tests/reactive_test_support.h"
#include "winlayer/src/log.h"
#include "winlayer/tests/log_capture.h"

namespace qev_core::reactive {
namespace {

using testing::RuntimeTest;
using FlushTest = RuntimeTest;

// Counts calls to the equality function. Tests that read it reset it first.
int g_eq_calls = 0;
bool counting_int_eq(const Value& a, const Value& b) {
  ++g_eq_calls;
  return typed_value_eq<int>(a, b);
}

TEST_F(FlushTest, EqualityModesDecideWhetherAWriteNotifies) {
  struct Case {
    const char* name;
    EqualityMode mode;
    Value initial;
    std::vector<Value> writes;
    int expected_reruns;
  };
  // The same Value is used as both initial value and write, so SamePointer sees one block. A
  // separately built string with equal text counts as a change.
  Value block = Value::of(std::string("shared"));
  // Truthiness traces: true over true does not notify, 5 over false notifies, and an absent value
  // over false does not notify. Always notifies on every write, even one that repeats the value.
  const Case cases[] = {
      {"function, equal", EqualityMode::Function, Value::of(3), {Value::of(3)}, 0},
      {"function, different", EqualityMode::Function, Value::of(3), {Value::of(4)}, 1},
      {"always, same value twice", EqualityMode::Always, Value::of(3), {Value::of(3), Value::of(3)}, 2},
      {"truthiness, true over true", EqualityMode::Truthiness, Value::of(true), {Value::of(true)}, 0},
      {"truthiness, non-boolean over false", EqualityMode::Truthiness, Value::of(false), {Value::of(5)}, 1},
      {"truthiness, absent over false", EqualityMode::Truthiness, Value::of(false), {Value{}}, 0},
      {"same pointer, same block", EqualityMode::SamePointer, block, {block}, 0},
      {"same pointer, equal content elsewhere", EqualityMode::SamePointer, block,
       {Value::of(std::string("shared"))}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeHandle s = create_signal_node(c.initial, c.mode, &counting_int_eq);
    int runs = 0;
    create_effect([&] { ++runs, reactive_read_value(s.index, true); });
    std::uint64_t batch = rt().batch;
    for (const Value& w : c.writes) set_and_notify(s.index, w);
    // runs includes the effect's first run on creation, so subtracting 1 leaves only the re-runs
    // caused by the writes.
    EXPECT_EQ(runs - 1, c.expected_reruns);
    if (c.expected_reruns == 0) {
      // A write that notifies nobody must not open a batch, so the counter stays put.
      EXPECT_EQ(rt().batch, batch);
    }
  }
}

TEST_F(FlushTest, FunctionModeDoesNotAskTheFunctionWhenTheOldValueIsAbsent) {
  NodeHandle s = create_signal_node(Value{}, EqualityMode::Function, &counting_int_eq);
  g_eq_calls = 0;
  // With the old value absent, Function mode counts the write as a change without calling the
  // function, and the new value is stored.
  set_and_notify(s.index, Value::of(1));
  EXPECT_EQ(g_eq_calls, 0);
  EXPECT_EQ(*node(s).value.get<int>(), 1);
}

TEST_F(FlushTest, AWriteNobodyReadsOnlyStoresTheValue) {
  Signal<int> s = create_signal(1);
  // A signal with no readers just stores the write. No batch opens and no effect is queued.
  std::uint64_t batch = rt().batch;
  signal_set(s, 2);
  EXPECT_EQ(signal_get(s), 2);
  EXPECT_EQ(rt().batch, batch);
  EXPECT_FALSE(rt().pending_effects.present);
}

TEST_F(FlushTest, OutsideABatchEffectsHaveRunWhenTheWriteReturns) {
  Signal<int> s = create_signal(1);
  int seen = 0;
  create_effect([&] { seen = signal_get(s); });
  // Outside a batch the whole flush runs inside signal_set, leaving both queues empty when it
  // returns.
  signal_set(s, 5);
  EXPECT_EQ(seen, 5);
  EXPECT_FALSE(rt().pending_effects.present);
  EXPECT_FALSE(rt().refresh_queue.present);
}

TEST_F(FlushTest, InsideABatchMemosAreCurrentAfterTheWriteAndEffectsWaitForTheFlush) {
  Signal<int> s = create_signal(1);
  Memo<int> doubled = create_memo<int>([&] { return signal_get(s) * 2; });
  int effect_runs = 0;
  create_effect([&] { ++effect_runs, memo_get(doubled); });
  int memo_value_after_write = 0;
  std::uint32_t scope = new_scope();
  run_under_owner(scope, [&] {
    // Under run_under_owner the write is batched. The memo is already brought to 4 * 2 = 8, but
    // the effect keeps its single run until run_under_owner returns and flushes.
    signal_set(s, 4);
    memo_value_after_write = *node(doubled.handle).value.get<int>();
    EXPECT_EQ(effect_runs, 1);
  }).take();
  EXPECT_EQ(memo_value_after_write, 8);
  EXPECT_EQ(effect_runs, 2);
}

TEST_F(FlushTest, DirectReadersBecomeDirtyAndTheEffectRunsOncePerStep) {
  Signal<int> a = create_signal(1);
  Memo<int> m = create_memo<int>([&] { return signal_get(a) + 1; });
  int effect_runs = 0;
  NodeHandle e = create_effect([&] { ++effect_runs, signal_get(a), memo_get(m); });
  run_in_batch(false, [&] {
    // Both direct readers of a are marked Dirty. The effect reads both a and m, yet runs only once
    // more, for a total of 2.
    signal_set(a, 2);
    EXPECT_EQ(node(m.handle).state, NodeState::Dirty);
    EXPECT_EQ(node(e).state, NodeState::Dirty);
  }).take();
  EXPECT_EQ(effect_runs, 2);
  EXPECT_EQ(memo_get(m), 3);
}

TEST_F(FlushTest, ComputationsRunBeforeEffectsWhateverTheQueueOrder) {
  Signal<int> s = create_signal(0);
  std::vector<std::string> order;
  // The effect is created before the computation, but the flush still runs the computation first.
  create_effect([&] { signal_get(s), order.push_back("effect"); });
  create_computation_node([&] { signal_get(s), order.push_back("computation"); });
  order.clear();
  signal_set(s, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"computation", "effect"}));
}

TEST_F(FlushTest, WritesMadeByAnEffectRunTheirReadersInTheNextStepOfTheSameFlush) {
  Signal<int> a = create_signal(0);
  Signal<int> b = create_signal(0);
  std::vector<std::string> order;
  Memo<int> b_plus = create_memo<int>([&] { return signal_get(b) + 1; });
  create_effect([&] {
    if (signal_get(a) == 0) return;
    order.push_back("writer");
    signal_set(b, signal_get(a));
    order.push_back(std::string("memo refreshed by the write: ") +
                    (*node(b_plus.handle).value.get<int>() == signal_get_untracked(a) + 1 ? "yes" : "no"));
  });
  create_effect([&] { signal_get(b), order.push_back("effect of b"); });
  create_computation_node([&] { signal_get(b), order.push_back("computation of b"); });
  order.clear();
  std::uint64_t batch = rt().batch;
  // The writer sets b to 5 during the flush. Right after the write, b_plus still holds its old
  // value ("no"). The computation and then the effect of b run in a following step, and b_plus
  // reaches 5 + 1 = 6 once read.
  signal_set(a, 5);
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "memo refreshed by the write: no", "computation of b",
                                             "effect of b"}));
  EXPECT_EQ(memo_get(b_plus), 6);
  EXPECT_GT(rt().batch, batch + 1);  // the second step opened its own batch
}

TEST_F(FlushTest, AnEffectMadeInABatchWaitsWhileAComputationRunsAtOnce) {
  int effect_runs = 0, computation_runs = 0;
  // Inside a batch, a new effect's first run waits for the flush. A new computation runs on
  // creation.
  run_in_batch(false, [&] {
    create_effect([&] { ++effect_runs; });
    create_computation_node([&] { ++computation_runs; });
    EXPECT_EQ(effect_runs, 0);
    EXPECT_EQ(computation_runs, 1);
  }).take();
  EXPECT_EQ(effect_runs, 1);
}

TEST_F(FlushTest, ADiamondRunsItsReaderOnce) {
  Signal<int> s = create_signal(1);
  Memo<int> left = create_memo<int>([&] { return signal_get(s) + 1; });
  Memo<int> right = create_memo<int>([&] { return signal_get(s) * 10; });
  int runs = 0, sum = 0;
  create_effect([&] { ++runs, sum = memo_get(left) + memo_get(right); });
  // With s = 2, left = 3 and right = 20, giving sum 23. The effect reads both memos but runs only
  // once more.
  signal_set(s, 2);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(sum, 23);
}

TEST_F(FlushTest, AMemoIsComputedOnceAndAnEqualResultStopsThePropagation) {
  Signal<int> s = create_signal(1);
  int parity_runs = 0, reader_runs = 0, effect_runs = 0;
  Memo<int> parity = create_memo<int>([&] { return ++parity_runs, signal_get(s) % 2; });
  Memo<int> reader = create_memo<int>([&] { return ++reader_runs, memo_get(parity) + 100; });
  create_effect([&] { ++effect_runs, memo_get(reader); });
  EXPECT_EQ(memo_get(reader), 101);
  EXPECT_EQ(parity_runs, 1);
  EXPECT_EQ(reader_runs, 1);

  // Going from 1 to 3, parity recomputes but still yields 1. The equal result stops propagation,
  // so neither reader nor the effect re-runs. At 4, parity becomes 0 and reader yields 100.
  signal_set(s, 3);  // same parity
  EXPECT_EQ(parity_runs, 2);
  EXPECT_EQ(reader_runs, 1);
  EXPECT_EQ(effect_runs, 1);

  signal_set(s, 4);
  EXPECT_EQ(reader_runs, 2);
  EXPECT_EQ(effect_runs, 2);
  EXPECT_EQ(memo_get(reader), 100);
}

TEST_F(FlushTest, ATrackedReadOfAMemoInCheckRerunsItOnlyWhenASourceChanged) {
  Signal<int> s = create_signal(1);
  int outer_runs = 0;
  Memo<int> parity = create_memo<int>([&] { return signal_get(s) % 2; });
  Memo<int> outer = create_memo<int>([&] { return ++outer_runs, memo_get(parity); });
  run_in_batch(false, [&] {
    // outer reads s only through parity, so it is marked Check, not Dirty. Reading outer first
    // brings parity up to date, and outer re-runs only if parity's value changed: not for 3, yes
    // for 4.
    signal_set(s, 3);
    EXPECT_EQ(node(outer.handle).state, NodeState::Check);
    EXPECT_EQ(memo_get(outer), 1);
    EXPECT_EQ(outer_runs, 1);
    signal_set(s, 4);
    EXPECT_EQ(memo_get(outer), 0);
    EXPECT_EQ(outer_runs, 2);
  }).take();
}

TEST_F(FlushTest, TheFirstRunOfAMemoGetsNoPreviousValueAndLaterRunsGetTheLastResult) {
  Signal<int> s = create_signal(1);
  std::vector<int> seen;
  // On the first run previous is null and -1 is logged. The re-run after s = 2 receives the last
  // result, 1 * 3 = 3.
  Memo<int> m = create_memo<int>([&](const int* previous) {
    seen.push_back(previous ? *previous : -1);
    return signal_get(s) * 3;
  });
  signal_set(s, 2);
  memo_get(m);
  EXPECT_EQ(seen, (std::vector<int>{-1, 3}));
}

TEST_F(FlushTest, AFailingMemoKeepsItsValueRecordsTheFailureAndRetries) {
  Signal<int> s = create_signal(1);
  Signal<bool> fail = create_signal(false);
  NodeHandle child{};
  Memo<int> m = create_memo<int>([&] {
    child = create_signal(0).handle;
    int v = signal_get(s);
    if (signal_get(fail)) throw std::runtime_error("cannot compute");
    return v * 10;
  });
  run_in_batch(false, [&] {
    signal_set(fail, true);
    signal_set(s, 2);
    // The failed re-run keeps the value 10, records the message and node, stays Dirty, and
    // disposes the signal it created during that run.
    EXPECT_EQ(memo_get(m), 10);  // the failed run keeps the old value
    ASSERT_EQ(rt().failures.size(), 1u);
    EXPECT_EQ(rt().failures[0].message, "cannot compute");
    EXPECT_EQ(rt().failures[0].node, m.handle.index);
    EXPECT_EQ(node(m.handle).state, NodeState::Dirty);
    EXPECT_FALSE(reactive_node_alive(child));  // made in the failed run

    // A retry in the same batch that succeeds keeps its value.
    signal_set(fail, false);
    // A retry reading s = 2 succeeds with 20, and the failure list is not extended by the flush.
    EXPECT_EQ(memo_get(m), 20);
  }).take();
  EXPECT_EQ(memo_get(m), 20);
  EXPECT_EQ(rt().failures.size(), 1u);
}

TEST_F(FlushTest, AFailureOfANonTextPayloadIsRecordedAsAPanic) {
  // A thrown non-exception payload is recorded as "a panic". Owner and observer are restored to
  // kNoNode afterwards.
  create_effect([] { throw 42; });
  ASSERT_EQ(rt().failures.size(), 1u);
  EXPECT_EQ(rt().failures[0].message, "a panic");
  EXPECT_EQ(rt().owner, kNoNode);
  EXPECT_EQ(rt().observer, kNoNode);
}

TEST_F(FlushTest, ADirtyOwnerRunsBeforeTheEffectItOwnsAndMayDisposeIt) {
  Signal<int> s = create_signal(0);
  int inner_runs = 0;
  std::vector<NodeHandle> inner;
  create_effect([&] {
    // The inner effect subscribes to s before the outer effect does, so it sits first in s's
    // subscribers.
    inner.push_back(create_effect([&] { ++inner_runs, signal_get(s); }));
    signal_get(s);  // after the inner effect, so the inner one is woken first
  });
  ASSERT_EQ(node(s.handle).subscribers.front().node, inner.back().index);
  // The outer owner still runs first. Its re-run disposes the old inner effect and creates a
  // replacement, whose first run makes inner_runs 2, and the stale effect is skipped.
  signal_set(s, 1);
  EXPECT_EQ(inner.size(), 2u);
  EXPECT_FALSE(reactive_node_alive(inner[0]));
  EXPECT_EQ(inner_runs, 2);  // the first once, its replacement once; the stale one never again
}

TEST_F(FlushTest, AComputeThatDisposesItsOwnerLeavesTheDisposedMarkerCurrent) {
  std::uint32_t scope = new_scope();
  run_under_owner(scope, [&] {
    // The computation disposes its owner during its first run. Afterwards the current owner stays
    // kDisposedOwner instead of being restored to scope.
    create_computation_node([&] { dispose_node(scope); });
    EXPECT_EQ(reactive_runtime_or_panic().owner, kDisposedOwner);
  }).take();
}

TEST_F(FlushTest, AResultIsNeverStoredIntoASlotReusedMeanwhile) {
  Signal<int> trigger = create_signal(0);
  std::uint32_t self = kNoNode;
  Signal<int> reused{};
  Memo<int> m = create_memo<int>([&] {
    if (signal_get(trigger) == 1) {
      // The memo frees its own slot mid-run, and an unowned signal immediately takes that slot.
      dispose_node(self);
      reused = run_under_owner(kNoNode, [] { return create_signal(5); }).take();
    }
    return 99;
  });
  self = m.handle.index;
  signal_set(trigger, 1);
  // The returned 99 is discarded, so the new occupant of the slot keeps its value 5.
  ASSERT_EQ(reused.handle.index, self);
  EXPECT_EQ(signal_get(reused), 5);
}

TEST_F(FlushTest, AQueuedNodeDisposedBeforeItsTurnDoesNothing) {
  Signal<int> s = create_signal(0);
  int runs = 0;
  NodeHandle victim{};
  create_computation_node([&] {
    // The flush runs computations first, so this disposes the queued effect before its turn. That
    // keeps runs at its creation-time 1.
    if (signal_get(s) == 1) dispose_node(victim.index);
  });
  victim = create_effect([&] { ++runs, signal_get(s); });
  signal_set(s, 1);
  EXPECT_EQ(runs, 1);
}


TEST_F(FlushTest, TheRunLimitStopsARunawayFlushAndLaterWritesWork) {
  winlayer::testing::LogCapture logger(winlayer::log::Level::Info);

  // Its first run writes what it reads, and every re-run does again.
  Signal<int> s = create_signal(0);
  // Each run writes s = s + 1, which re-dirties the effect itself. The flush stops after kRunLimit
  // re-runs, leaving s at 1 + kRunLimit. It empties both queues, resets the run counter, sets
  // runaway_reported and logs an error.
  NodeHandle runaway = create_effect([&] { signal_set(s, signal_get(s) + 1); });
  EXPECT_FALSE(rt().refresh_queue.present);
  EXPECT_FALSE(rt().pending_effects.present);
  EXPECT_EQ(rt().runs, 0u);
  EXPECT_TRUE(rt().runaway_reported);
  ASSERT_FALSE(logger.records.empty());
  EXPECT_EQ(logger.records[0].level, winlayer::log::Level::Error);
  EXPECT_EQ(logger.records[0].target, "js");
  EXPECT_EQ(logger.records[0].module, "qev_core::element::reactive");
  EXPECT_EQ(logger.records[0].message, "potential infinite loop: an effect keeps changing what it reads");
  EXPECT_EQ(signal_get_untracked(s), 1 + static_cast<int>(kRunLimit));

  // The effect left waiting is not queued again; other readers work normally.
  EXPECT_EQ(node(runaway).state, NodeState::Dirty);
  // If the waiting effect re-ran, s would read 101. It stays at 100.
  signal_set(s, 100);
  EXPECT_EQ(signal_get_untracked(s), 100);
  Signal<int> other = create_signal(0);
  int seen = 0;
  create_effect([&] { seen = signal_get(other); });
  signal_set(other, 7);
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace qev_core::reactive
