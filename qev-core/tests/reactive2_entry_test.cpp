// Entry points: runtime and handle checks with their fatal messages, reads, writes under
// each equality mode, owner queries, typed writes and owner handles.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qev-core/src/reactive/entry.h"
#include "qev-core/src/reactive/owner_handles.h"
#include "qev-core/src/reactive/scope.h"
#include "qev-core/src/reactive/signal.h"
#include "qev-core/tests/reactive2_support.h"

namespace qev_core::reactive {
namespace {

using testing2::fatal_message;
using EntryTest = testing2::SlotsTest;

// The message shared by every signal handle that fails the liveness check.
constexpr const char* kSignalGone = "a signal read or written after its owner was disposed";

// With no current runtime, each hard entry point stops with kNoRuntimeMessage, while the soft ones
// return an empty result instead.
TEST(EntryWithoutRuntime, EveryEntryPointStopsButTheSoftOnes) {
  ReactiveRuntime* previous = reactive_runtime_swap_current(nullptr);
  const std::string no_runtime(kNoRuntimeMessage);
  std::vector<std::pair<const char*, std::function<void()>>> stopping = {
      {"runtime lookup", [] { reactive_runtime_or_panic(); }},
      {"signal creation", [] { create_signal_node(Value::of(1), EqualityMode::Function, nullptr); }},
      {"typed write", [] { signal_set(Signal<int>{NodeHandle{0, 1}}, 2); }},
      {"cleanup", [] { reactive_on_cleanup(OnceFn([] {})); }},
      {"current owner", [] { reactive_current_owner(); }},
      {"queued command", [] { queue_runtime_command(1, Value::of(1)); }},
  };
  for (auto& [name, call] : stopping) EXPECT_EQ(fatal_message(call), no_runtime) << name;
  EXPECT_FALSE(reactive_current_owner_try().has_value());
  EXPECT_FALSE(node_value_downcast_opt(NodeHandle{0, 1}, type_id<int>()).has_value());
  EXPECT_FALSE(owner_capture_handler().owner.has_value());
  // Reinstalls the runtime swapped out at the start so that later tests still find it.
  reactive_runtime_set_current(previous);
}

// The current runtime is per thread, so a write from a new thread finds none and stops, and the
// signal keeps 1.
TEST_F(EntryTest, AWriteFromAnotherThreadStopsWithTheRuntimeMessage) {
  Signal<int> s = create_signal(1);
  std::string message;
  std::thread([&] { message = fatal_message([&] { signal_set(s, 2); }); }).join();
  EXPECT_EQ(message, kNoRuntimeMessage);
  EXPECT_EQ(signal_get_untracked(s), 1);
}

// freed comes from a disposed scope. reused comes from a slot that create_signal(5) took again
// under a newer generation. Both fail the generation check.
TEST_F(EntryTest, AStaleHandleStopsWithTheMessageOfItsKindAtTheCallersLine) {
  NodeHandle freed;
  NodeHandle reused;
  {
    Scoped<Signal<int>> made = build_under_scope([] { return create_signal(1); });
    freed = made.value.handle;
    dispose_scope_handle(made.scope);
  }
  {
    Scoped<Signal<int>> made = build_under_scope([] { return create_signal(1); });
    reused = made.value.handle;
    dispose_scope_handle(made.scope);
    create_signal(5);  // takes a freed slot again
  }
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // The message names the handle's kind (signal, memo or prop), and an index beyond the arena
  // fails like a freed handle.
  std::vector<Case> cases = {
      {"read of a freed signal", [&] { signal_get(Signal<int>{freed}); }, kSignalGone},
      {"write to a reused slot", [&] { signal_set(Signal<int>{reused}, 3); }, kSignalGone},
      {"memo read", [&] { memo_get(Memo<int>{freed}); }, "a memo read or written after its owner was disposed"},
      {"prop check", [&] { reactive_node_expect_alive(freed, kProp); },
       "a prop read or written after its owner was disposed"},
      {"index past the arena", [&] { signal_get(Signal<int>{NodeHandle{999, 1}}); }, kSignalGone},
  };
  for (auto& c : cases) {
    std::string where;
    EXPECT_EQ(fatal_message(c.call, &where), c.message) << c.name;
    // The stop is reported at the caller's location in this file, not inside the runtime.
    EXPECT_NE(where.find("reactive2_entry_test.cpp"), std::string::npos) << c.name;
  }
}

// Reads compare the stored type with the requested one and stop with kWrongType on a mismatch,
// including through a typed handle of the wrong element type.
TEST_F(EntryTest, ReadsCheckTheTypeAndThatAValueIsHeld) {
  Signal<int> s = create_signal(4);
  std::uint32_t index = s.handle.index;
  EXPECT_EQ(*reactive_read_typed(index, false, type_id<int>()).get<int>(), 4);
  EXPECT_EQ(fatal_message([&] { reactive_read_typed(index, true, type_id<long>()); }), kWrongType);
  EXPECT_EQ(fatal_message([&] { signal_get(Signal<float>{s.handle}); }), kWrongType);
  // Emptying the slot's value makes even an untyped read stop.
  rt().nodes[index].value.reset();
  EXPECT_EQ(fatal_message([&] { reactive_read_value(index, false); }), "a signal always holds a value");
}

// A memo runs once when created, and runs again only when a tracked or refreshing read finds it
// stale.
TEST_F(EntryTest, TrackedReadsRefreshStaleMemosAndUntrackedOnesDoNot) {
  Signal<int> s = create_signal(1);
  int runs = 0;
  Memo<int> m = create_memo<int>([&] {
    ++runs;
    return signal_get(s) * 10;
  });
  EXPECT_EQ(runs, 1);
  // Inside a batch the write only marks the memo dirty.
  run_in_batch(false, [&] {
    signal_set(s, 2);
    EXPECT_EQ(node(m.handle).state, NodeState::Dirty);
    EXPECT_EQ(memo_get_untracked(m), 10);
    EXPECT_EQ(runs, 1);
    // A refreshing read recomputes the dirty memo on the spot: 2 × 10 = 20.
    EXPECT_EQ(*reactive_read_refreshed(m.handle.index, type_id<int>()).get<int>(), 20);
    EXPECT_EQ(runs, 2);
  }).take();
  EXPECT_EQ(runs, 2);

  // A memo in check state whose source memo comes out equal does not run.
  Memo<int> parity = create_memo<int>([&] { return signal_get(s) % 2; });
  int outer_runs = 0;
  Memo<int> outer = create_memo<int>([&] {
    ++outer_runs;
    return memo_get(parity) + 100;
  });
  NodeHandle effect = create_effect([&] { memo_get(outer); });
  (void)effect;
  // s moves from 2 to 4 and parity stays 0, so outer is checked but not re-run.
  signal_set(s, 4);  // parity stays 0
  EXPECT_EQ(memo_get(outer), 100);
  EXPECT_EQ(outer_runs, 1);
}

// A read is recorded unless it matches the last source entry: a, b, a leaves three entries, while
// a, a collapses to one.
TEST_F(EntryTest, OnlyTheLastSourceEntryIsComparedWhenRecordingARead) {
  Signal<int> a = create_signal(1);
  Signal<int> b = create_signal(2);
  NodeHandle aba = create_effect([&] {
    signal_get(a);
    signal_get(b);
    signal_get(a);
  });
  NodeHandle aa = create_effect([&] {
    signal_get(a);
    signal_get(a);
  });
  EXPECT_EQ(node(aba).sources.size(), 3u);
  EXPECT_EQ(node(aa).sources.size(), 1u);
}

// One row per equality mode: the starting value, a write the mode treats as equal (except under
// Always), and a write it treats as different.
struct ModeCase {
  const char* name;
  EqualityMode mode;
  EqualityFn fn;
  std::function<Value()> first, same, other;
  int notifications_for_same;  // 0 or 1
};

// For each row, writing 'same' notifies as notifications_for_same says, and writing 'other' always
// notifies once more.
TEST_F(EntryTest, EachEqualityModeDecidesWhetherAWriteNotifies) {
  auto shared = Value::of(std::string("one"));
  std::vector<ModeCase> cases = {
      {"same pointer", EqualityMode::SamePointer, nullptr, [&] { return shared; }, [&] { return shared; },
       [] { return Value::of(std::string("one")); }, 0},
      {"always", EqualityMode::Always, nullptr, [] { return Value::of(1); }, [] { return Value::of(1); },
       [] { return Value::of(2); }, 1},
      {"boolean", EqualityMode::Truthiness, nullptr, [] { return Value::of(true); },
       [] { return Value::of(true); }, [] { return Value::of(false); }, 0},
      {"custom", EqualityMode::Function, &typed_value_eq<int>, [] { return Value::of(7); },
       [] { return Value::of(7); }, [] { return Value::of(8); }, 0},
  };
  for (auto& c : cases) {
    NodeHandle h = create_signal_node(c.first(), c.mode, c.fn);
    int notified = 0;
    create_effect([&, h] {
      reactive_read_value(h.index, true);
      ++notified;
    });
    // Drops the count from the effect's creation run.
    notified = 0;
    Value held = rt().nodes[h.index].value;
    set_and_notify(h.index, c.same());
    EXPECT_EQ(notified, c.notifications_for_same) << c.name;
    // When the write counts as equal, the old holder itself is kept, not just an equal value.
    if (c.notifications_for_same == 0) {
      EXPECT_TRUE(rt().nodes[h.index].value.same_block(held)) << c.name;
    }
    set_and_notify(h.index, c.other());
    EXPECT_EQ(notified, c.notifications_for_same + 1) << c.name;
  }
}

// With no readers, a write stores the value without opening a batch or queuing effects or
// refreshes.
TEST_F(EntryTest, AWriteNobodyReadsOpensNoBatch) {
  Signal<int> s = create_signal(1);
  std::uint64_t batch = rt().batch;
  signal_set(s, 2);
  EXPECT_EQ(rt().batch, batch);
  EXPECT_FALSE(rt().pending_effects.present);
  EXPECT_FALSE(rt().refresh_queue.present);
  EXPECT_EQ(signal_get_untracked(s), 2);
}

// The first effect writes b while the flush started by a's write is running. That write joins the
// same flush, so the second effect sees 2 exactly once.
TEST_F(EntryTest, AWriteInsideARunningFlushQueuesForTheSameFlush) {
  Signal<int> a = create_signal(0);
  Signal<int> b = create_signal(0);
  std::vector<int> seen;
  create_effect([&] { signal_set(b, signal_get(a) * 2); });
  create_effect([&] { seen.push_back(signal_get(b)); });
  seen.clear();
  std::uint64_t batch = rt().batch;
  signal_set(a, 1);
  EXPECT_EQ(seen, std::vector<int>({2}));
  EXPECT_GT(rt().batch, batch);
  EXPECT_FALSE(rt().pending_effects.present);
}

// With no owner, a cleanup is dropped and never runs; under the disposed marker it runs at once.
TEST_F(EntryTest, DisposedMarkerAndNoOwnerRules) {
  int ran = 0;
  rt().owner = kNoNode;
  reactive_on_cleanup(OnceFn([&] { ++ran; }));
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(reactive_current_owner().has_value());

  rt().owner = kDisposedOwner;
  reactive_on_cleanup(OnceFn([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  // A signal created under the disposed marker is dead from the start.
  Signal<int> s = create_signal(1);
  EXPECT_FALSE(reactive_node_alive(s.handle));
  EXPECT_EQ(fatal_message([&] { signal_get(s); }), kSignalGone);
  EXPECT_EQ(reactive_current_owner(), (OptionalHandle(NodeHandle{kDisposedOwner, 0})));
  OwnerCapturedHandler handler = owner_capture_handler();
  EXPECT_EQ(handler.owner, (OptionalHandle(NodeHandle{0xFFFFFFFD, 0})));
  rt().owner = kNoNode;
  // Resetting to no owner makes the handler capture none.
  EXPECT_FALSE(owner_capture_handler().owner.has_value());
}

// A scope owns what is built inside it, and a node created outside any scope has no owner. After
// disposal the scope is not live, its children report no owner, and resolving it yields
// kDisposedOwner.
TEST_F(EntryTest, OwnerQueriesFollowLivenessAndDisposal) {
  Scoped<NodeHandle> made = build_under_scope([] { return create_signal(1).handle; });
  NodeHandle child = made.value;
  EXPECT_EQ(owner_of_node(child), made.scope);
  EXPECT_TRUE(reactive_owner_is_live(made.scope));
  EXPECT_EQ(reactive_owner_resolve(made.scope), made.scope->index);
  EXPECT_FALSE(owner_of_node(std::nullopt).has_value());
  EXPECT_EQ(reactive_owner_resolve(std::nullopt), kNoNode);

  Signal<int> top = create_signal(0);  // no owner
  EXPECT_FALSE(owner_of_node(top.handle).has_value());

  dispose_scope_handle(made.scope);
  EXPECT_FALSE(reactive_owner_is_live(made.scope));
  EXPECT_FALSE(owner_of_node(child).has_value());
  EXPECT_EQ(reactive_owner_resolve(made.scope), kDisposedOwner);
}

// The soft read returns nothing instead of stopping on a wrong type, a generation mismatch, an
// index beyond the arena or a node created dead.
TEST_F(EntryTest, SoftReadsNeverStop) {
  Signal<int> s = create_signal(3);
  EXPECT_EQ(*node_value_downcast_opt(s.handle, type_id<int>()).get<int>(), 3);
  EXPECT_FALSE(node_value_downcast_opt(s.handle, type_id<float>()).has_value());
  EXPECT_FALSE(node_value_downcast_opt(NodeHandle{s.handle.index, 9}, type_id<int>()).has_value());
  EXPECT_FALSE(node_value_downcast_opt(NodeHandle{12345, 1}, type_id<int>()).has_value());
  rt().owner = kDisposedOwner;
  NodeHandle gone = create_signal(1).handle;
  rt().owner = kNoNode;
  EXPECT_FALSE(node_value_downcast_opt(gone, type_id<int>()).has_value());
}

// both() holds only when both values downcast to int. Otherwise equal is true exactly when neither
// does, so a single int, even beside an empty value, gives false.
TEST_F(EntryTest, DowncastPairTellsBothNeitherAndOne) {
  struct Case {
    Value a, b;
    bool both, equal;
  };
  std::vector<Case> cases = {
      {Value::of(1), Value::of(2), true, false},
      {Value::of(1.0f), Value::of(std::string("x")), false, true},
      {Value::of(1), Value::of(1.0f), false, false},
      {Value(), Value::of(1), false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto p = downcast_value_pair<int>(cases[i].a, cases[i].b);
    EXPECT_EQ(p.both(), cases[i].both) << i;
    if (!p.both()) {
      EXPECT_EQ(p.equal, cases[i].equal) << i;
    }
  }
}

// Two types of one layout keep distinct identities; a downcast to one fails for the other.
struct LayoutA {
  int tag;
  void* object;
  bool operator==(const LayoutA&) const = default;
};
struct LayoutB {
  int tag;
  void* object;
  bool operator==(const LayoutB&) const = default;
};

// Type ids stay distinct for identical layouts, so a downcast to the other type yields null.
TEST_F(EntryTest, TypedWritesKeepTheOldHolderOnAnEqualValueAndTypesStayDistinct) {
  EXPECT_NE(type_id<LayoutA>(), type_id<LayoutB>());
  Value a = Value::of(LayoutA{1, nullptr});
  EXPECT_EQ(a.get<LayoutB>(), nullptr);

  Signal<std::vector<int>> list = create_signal(std::vector<int>{1, 2});
  int notified = 0;
  create_effect([&] {
    signal_get(list);
    ++notified;
  });
  Value held = rt().nodes[list.handle.index].value;
  // An equal vector keeps the old holder and does not notify; a different one notifies.
  signal_set(list, std::vector<int>{1, 2});
  EXPECT_TRUE(rt().nodes[list.handle.index].value.same_block(held));
  EXPECT_EQ(notified, 1);
  signal_set(list, std::vector<int>{1, 3});
  EXPECT_EQ(notified, 2);

  WordSignal word = create_signal_word(5);
  // Word signals accept the same equal-value write without change.
  set_signal_word(word, 5);
  EXPECT_EQ(signal_get_untracked(word), 5u);
}

// Commands queued during a drain do not run in the current pass. A later pass of the same drain
// picks them up, giving 7, 3, then 9, and the queue ends empty.
TEST_F(EntryTest, CommandsQueuedWhileDrainingRunInALaterPassOfTheSameDrain) {
  queue_runtime_command(7, Value::of(1));
  queue_runtime_command(3, Value::of(2));
  std::vector<std::uint32_t> applied;
  drain_runtime_commands(rt(), [&](RuntimeCommand& c) {
    applied.push_back(c.id);
    if (c.id == 7) queue_runtime_command(9, Value::of(3));
  });
  EXPECT_EQ(applied, (std::vector<std::uint32_t>{7, 3, 9}));
  EXPECT_TRUE(rt().commands.empty());
}

// Failures are drained into resolved entries. A node index gets the generation its slot has at
// draining time, here a newer one after reuse. The disposed marker becomes a handle with
// generation 0, and kNoNodeAlt becomes no node.
TEST_F(EntryTest, DrainedEntriesTakeTheGenerationAtTheTimeOfDraining) {
  EXPECT_TRUE(drain_node_entries(rt()).empty());

  Scoped<NodeHandle> made = build_under_scope([] { return create_signal(1).handle; });
  std::uint32_t index = made.value.index;
  rt().failures.push_back(Failure{index, "first"});
  rt().failures.push_back(Failure{kDisposedOwner, "gone"});
  rt().failures.push_back(Failure{kNoNodeAlt, "none"});
  dispose_scope_handle(made.scope);
  create_signal(2);  // reuses the slot with a newer generation
  create_signal(3);
  // Draining works with no runtime installed and does not install one, since swapping back returns
  // nullptr.
  ReactiveRuntime* installed = reactive_runtime_swap_current(nullptr);
  std::vector<ResolvedEntry> resolved = drain_node_entries(rt());
  EXPECT_EQ(reactive_runtime_swap_current(installed), nullptr);
  ASSERT_EQ(resolved.size(), 3u);
  EXPECT_TRUE(rt().failures.empty());
  EXPECT_EQ(resolved[0].text, "first");
  EXPECT_EQ(resolved[0].node, (OptionalHandle(NodeHandle{index, rt().nodes[index].generation})));
  EXPECT_NE(resolved[0].node->generation, made.value.generation);
  EXPECT_EQ(resolved[1].node, (OptionalHandle(NodeHandle{kDisposedOwner, 0})));
  EXPECT_FALSE(resolved[2].node.has_value());
}

}  // namespace
}  // namespace qev_core::reactive
