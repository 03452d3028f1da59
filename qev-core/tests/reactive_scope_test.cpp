// Running work under an owner, in a batch and under new scopes; keyed-list rows; component
// state.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qev-core/src/reactive/context.h"
#include "qev-core/src/reactive/keyed_row.h"
#include "qev-core/src/reactive/runtime.h"
#include "qev-core/src/reactive/scope.h"
#include "qev-core/src/reactive/signal.h"
#include "qev-core/tests/reactive_test_support.h"
#include "winlayer/src/fatal.h"

namespace qev_core::reactive {
namespace {

using testing::RuntimeTest;
using ScopeTest = RuntimeTest;

// run_under_owner swaps in the given owner only while its closure runs: a signal made under
// kNoNode has no owner, the enclosing scope is current again right after, and the outer call then
// restores kNoNode.
TEST_F(ScopeTest, UnderNoOwnerNodesAreOwnerlessAndTheOwnerComesBack) {
  std::uint32_t scope = new_scope();
  run_under_owner(scope, [&] {
    Signal<int> s = run_under_owner(kNoNode, [] { return create_signal(1); }).take();
    EXPECT_EQ(node(s.handle).owner, kNoNode);
    EXPECT_EQ(reactive_runtime_or_panic().owner, scope);
  }).take();
  EXPECT_EQ(rt().owner, kNoNode);
}

// When the saved owner is disposed while the closure runs, the restore gives kDisposedOwner
// instead, even when a new scope has taken the same slot index, so the check cannot rest on the
// index alone.
TEST_F(ScopeTest, ASavedOwnerDisposedOrReusedMeanwhileComesBackAsTheDisposedMarker) {
  struct Case {
    const char* name;
    bool reuse;
  };
  for (Case c : {Case{"disposed", false}, Case{"slot reused", true}}) {
    SCOPED_TRACE(c.name);
    std::uint32_t scope = new_scope();
    run_under_owner(scope, [&] {
      run_under_owner(kNoNode, [&] {
        dispose_node(scope);
        if (c.reuse) {
          // Disposal frees the slot, so the next new scope takes the same index back.
          EXPECT_EQ(new_scope(), scope);
        }
      }).take();
      EXPECT_EQ(reactive_runtime_or_panic().owner, kDisposedOwner);
    }).take();
  }
}

// The two marker owners are restored exactly as saved, without any liveness check turning one into
// the other.
TEST_F(ScopeTest, MarkerOwnersComeBackUnchanged) {
  for (std::uint32_t marker : {kNoNode, kDisposedOwner}) {
    rt().owner = marker;
    run_under_owner(kNoNode, [] {}).take();
    EXPECT_EQ(rt().owner, marker);
  }
}

// Nested calls share one batch: the inner write only queues the effect and raises the batch
// counter, and the effect reruns once, when the outermost call ends.
TEST_F(ScopeTest, TheOutermostCallRunsTheEffectsItsClosureWoke) {
  Signal<int> s = create_signal(0);
  int runs = 0;
  create_effect([&] { ++runs, signal_get(s); });
  std::uint64_t batch_before = rt().batch;
  run_under_owner(kNoNode, [&] {
    run_under_owner(kNoNode, [&] { signal_set(s, 1); }).take();
    EXPECT_GT(reactive_runtime_or_panic().batch, batch_before);
    EXPECT_EQ(runs, 1);  // still pending: the outer call flushes
  }).take();
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(rt().pending_effects.present);
}

// While effects are being flushed, neither run_under_owner nor run_in_batch opens a new batch, so
// the counter seen inside the effect does not move.
TEST_F(ScopeTest, DuringAFlushTheWrapperOpensNoBatch) {
  Signal<int> s = create_signal(0);
  std::uint64_t inside_before = 0, inside_after = 0;
  create_effect([&] {
    // The first run at value 0 returns early, so both counters are recorded only by the rerun that
    // the write triggers.
    if (signal_get(s) == 0) return;
    inside_before = reactive_runtime_or_panic().batch;
    run_under_owner(kNoNode, [] {}).take();
    run_in_batch(false, [] {}).take();
    inside_after = reactive_runtime_or_panic().batch;
  });
  signal_set(s, 1);
  EXPECT_NE(inside_before, 0u);
  EXPECT_EQ(inside_after, inside_before);
}

// A throwing closure is caught into the outcome: the write it made is still flushed, owner and
// observer are restored, and take() rethrows the stored exception.
TEST_F(ScopeTest, AFailingClosureStillFlushesAndRestoresOwnerAndObserver) {
  Signal<int> s = create_signal(0);
  int runs = 0;
  create_effect([&] { ++runs, signal_get(s); });
  std::uint32_t scope = new_scope();
  rt().owner = scope;
  auto outcome = run_under_owner(kNoNode, [&]() -> int {
    signal_set(s, 1);
    throw std::runtime_error("closure failed");
  });
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(rt().owner, scope);
  EXPECT_EQ(rt().observer, kNoNode);
  EXPECT_THROW(outcome.take(), std::runtime_error);
}

TEST_F(ScopeTest, ReadsInsideTheClosureSubscribeNothing) {
  Signal<int> a = create_signal(0);
  Signal<int> b = create_signal(0);
  int runs = 0;
  NodeHandle c = create_computation_node([&] {
    ++runs, signal_get(a);
    run_under_owner(kNoNode, [&] { signal_get(b); }).take();
    // Back in the computation's own body, the observer is restored and it is the very node that is
    // the current owner.
    EXPECT_EQ(reactive_runtime_or_panic().observer, node_handle_from_index(reactive_runtime_or_panic().owner)->index);
  });
  // Only a, read outside the nested call, became a source, so writing b reruns nothing.
  EXPECT_EQ(node(c).sources.size(), 1u);
  signal_set(b, 1);
  EXPECT_EQ(runs, 1);
}

// Without an installed runtime the call fails fatally before running the closure, and the closure
// with its captures is destroyed, so the shared int is freed.
TEST_F(ScopeTest, WithoutARuntimeTheClosureIsReleasedUnrun) {
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  bool ran = false;
  reactive_runtime_set_current(nullptr);
  EXPECT_THROW(run_under_owner(kNoNode, [c = std::move(captured), &ran] { ran = true; }), winlayer::Fatal);
  // The fixture's runtime is put back so the rest of the test and the teardown find one installed.
  reactive_runtime_set_current(&rt());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

// In a batch a write only marks dependents: the memo keeps its old value 1 inside the closure, and
// after it returns the memo is recomputed to 5 + 1 = 6 and the effect reruns once.
TEST_F(ScopeTest, InABatchWritesOnlyMarkUntilTheClosureReturns) {
  Signal<int> s = create_signal(0);
  Memo<int> m = create_memo<int>([&] { return signal_get(s) + 1; });
  int runs = 0;
  create_effect([&] { ++runs, memo_get(m); });
  std::uint32_t scope = new_scope();
  rt().owner = scope;
  run_in_batch(false, [&] {
    signal_set(s, 5);
    EXPECT_EQ(*node(m.handle).value.get<int>(), 1);  // marked, not yet refreshed
    EXPECT_EQ(reactive_runtime_or_panic().owner, scope);
  }).take();
  EXPECT_EQ(*node(m.handle).value.get<int>(), 6);
  EXPECT_EQ(runs, 2);
}

// run_in_new_scope makes a Scope node whose owner is the current owner, yet it is not added to
// that owner's children; context lookups inside it still reach the owner's provided values.
TEST_F(ScopeTest, ANewScopeIsOwnedButNotListedAndSeesItsOwnersContext) {
  std::uint32_t outer = new_scope();
  run_under_owner(outer, [&] {
    provide_typed_context(std::string("outer value"));
    auto [scope, outcome] = run_in_new_scope([] { return lookup_context<std::string>(); });
    EXPECT_EQ(node(scope).owner, outer);
    EXPECT_EQ(node(scope).kind, NodeKind::Scope);
    EXPECT_EQ(outcome.take(), "outer value");
  }).take();
  EXPECT_TRUE(node(outer).children.empty());

  // With no owner the new scope has no owner and no context.
  auto [free_scope, o2] = run_in_new_scope([] {});
  EXPECT_EQ(node(free_scope).owner, kNoNode);
  EXPECT_FALSE(node(free_scope).context);

  // Under a disposed owner no scope is made: the marker comes back as the scope, but the closure
  // still runs.
  rt().owner = kDisposedOwner;
  bool ran = false;
  auto [marker, o3] = run_in_new_scope([&] { ran = true; });
  EXPECT_EQ(marker, kDisposedOwner);
  EXPECT_TRUE(ran);
}

// A throwing build disposes the scope it made, so the signal and effect made inside are gone and
// the effect's cleanup ran; owner and observer are restored and the same exception reaches the
// caller.
TEST_F(ScopeTest, AFailedBuildDisposesItsScopeAndRethrows) {
  std::uint32_t owner = new_scope();
  rt().owner = owner;
  NodeHandle made_signal{}, made_effect{};
  bool cleaned = false;
  try {
    build_under_scope([&]() -> int {
      made_signal = create_signal(1).handle;
      made_effect = create_effect([&] { on_cleanup([&] { cleaned = true; }); });
      throw std::runtime_error("view failed");
    });
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "view failed");
  }
  EXPECT_FALSE(reactive_node_alive(made_signal));
  EXPECT_FALSE(reactive_node_alive(made_effect));
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(rt().owner, owner);
  EXPECT_EQ(rt().observer, kNoNode);
}

// The built scope records the owner it was made under but is not its child, so disposing that
// owner leaves the scope and its signal alive until the scope handle itself is disposed.
TEST_F(ScopeTest, ABuiltScopeOutlivesTheOwnerItWasMadeUnder) {
  std::uint32_t owner = new_scope();
  rt().owner = owner;
  auto built = build_under_scope([] { return create_signal(3); });
  ASSERT_TRUE(built.scope);
  // The handle carries the slot's generation, which is what lets a later dispose of a stale handle
  // do nothing.
  EXPECT_EQ(built.scope->generation, node(built.scope->index).generation);
  EXPECT_EQ(node(built.scope->index).owner, owner);
  rt().owner = kNoNode;
  dispose_node(owner);
  EXPECT_TRUE(reactive_node_alive(*built.scope));
  EXPECT_EQ(signal_get(built.value), 3);
  dispose_scope_handle(built.scope);
  EXPECT_FALSE(reactive_node_alive(built.value.handle));
  dispose_scope_handle(built.scope);  // already gone: nothing happens
}

// Under a disposed owner the build runs but returns the marker handle with generation 0, and what
// it made is not alive; a throwing build still rethrows.
TEST_F(ScopeTest, BuildingUnderADisposedOwnerGivesTheMarkerHandle) {
  rt().owner = kDisposedOwner;
  auto built = build_under_scope([] { return create_signal(1); });
  EXPECT_EQ(built.scope, (NodeHandle{kDisposedOwner, 0}));
  EXPECT_FALSE(reactive_node_alive(built.value.handle));
  EXPECT_THROW(build_under_scope([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

using Elements = std::vector<std::string>;

// mount_keyed_row makes a scope holding a signal for the item and one for the position, then runs
// the row function under it; the row's elements, both signals and the scope handle come back
// together.
TEST_F(ScopeTest, AKeyedRowHoldsItsItemAndPositionUnderItsOwnScope) {
  NodeHandle extra{};
  auto row_fn = [&](Signal<std::string> item, Signal<std::uint64_t> position) {
    extra = create_signal(0).handle;
    return Elements{signal_get_untracked(item) + "@" + std::to_string(signal_get_untracked(position))};
  };
  std::uint64_t position = 4;
  auto mounted = mount_keyed_row(std::string("fifth"), position, row_fn);
  ASSERT_TRUE(mounted.scope);
  EXPECT_EQ(mounted.value.elements, Elements{"fifth@4"});
  // The item signal is made before the position signal, so in this fresh runtime it gets the lower
  // slot.
  EXPECT_LT(mounted.value.item.handle.index, mounted.value.position.handle.index);
  EXPECT_EQ(node(mounted.value.item.handle).owner, mounted.scope->index);

  // Writing an equal position notifies nobody.
  int runs = 0;
  create_effect([&] { ++runs, signal_get(mounted.value.position); });
  // The position signal compares by value, so writing the same 4 does not rerun the effect.
  signal_set(mounted.value.position, std::uint64_t{4});
  EXPECT_EQ(runs, 1);

  // Disposing the row scope takes both row signals and anything the row function made with it.
  dispose_scope_handle(mounted.scope);
  for (NodeHandle h : {mounted.value.item.handle, mounted.value.position.handle, extra})
    EXPECT_FALSE(reactive_node_alive(h));
}

// When the item is itself a uint64 the item and position signals share one equality function and
// the item stays stored as uint64; here 9 + 0 gives the elements 9.
TEST_F(ScopeTest, AKeyedRowOfMachineWordsUsesOneTypeForItemAndPosition) {
  std::uint64_t position = 0;
  auto mounted = mount_keyed_row(std::uint64_t{9}, position, [](Signal<std::uint64_t> item, Signal<std::uint64_t> pos) {
    return signal_get_untracked(item) + signal_get_untracked(pos);
  });
  EXPECT_EQ(mounted.value.elements, 9u);
  EXPECT_EQ(node(mounted.value.item.handle).equality_fn, node(mounted.value.position.handle).equality_fn);
  EXPECT_TRUE(node(mounted.value.item.handle).value.is<std::uint64_t>());
}

// A throwing row function leaves neither row signal alive and the exception reaches the caller.
TEST_F(ScopeTest, ARowFunctionThatFailsLeavesNoRowBehind) {
  std::vector<NodeHandle> made;
  std::uint64_t position = 0;
  EXPECT_THROW(mount_keyed_row(1, position,
                               [&](Signal<int> item, Signal<std::uint64_t> pos) -> int {
                                 made = {item.handle, pos.handle};
                                 throw std::runtime_error("row failed");
                               }),
               std::runtime_error);
  ASSERT_EQ(made.size(), 2u);
  for (NodeHandle h : made) EXPECT_FALSE(reactive_node_alive(h));
}

// Under a disposed owner the row function still runs, but the item signal it gets is not alive and
// the scope is the marker handle with generation 0.
TEST_F(ScopeTest, ARowMadeWhileTheOwnerIsDisposedStillRunsItsRowFunction) {
  rt().owner = kDisposedOwner;
  bool ran = false;
  std::uint64_t position = 0;
  auto mounted = mount_keyed_row(1, position, [&](Signal<int> item, Signal<std::uint64_t>) {
    ran = true;
    return reactive_node_alive(item.handle);
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(mounted.value.elements);
  EXPECT_EQ(mounted.scope, (NodeHandle{kDisposedOwner, 0}));
}

// A small shared state type, used to watch when a stored entry is freed.
struct TableState {
  std::string name;
};

// Storing under a key that already holds state replaces it and frees the old value; the first
// owner's cleanup still removes the key, whatever it holds by then.
TEST_F(ScopeTest, ComponentStateIsReplacedByANewerRegistrationAndRemovedWithItsOwner) {
  auto first = std::make_shared<TableState>(TableState{"first"});
  std::weak_ptr<TableState> watch_first = first;
  std::uint32_t owner_a = new_scope();
  std::uint32_t owner_b = new_scope();
  run_under_owner(owner_a, [&] { store_component_state(7, std::move(first)); }).take();
  run_under_owner(owner_b, [&] { store_component_state(7, std::make_shared<TableState>(TableState{"second"})); }).take();
  EXPECT_TRUE(watch_first.expired());
  EXPECT_EQ(with_component_state<std::shared_ptr<TableState>>(7, [](const auto& s) { return s->name; }), "second");

  dispose_node(owner_a);  // its cleanup removes whatever the key holds now
  bool ran = false;
  // Once removed, a lookup yields an empty result and does not call the function.
  EXPECT_FALSE(with_component_state<std::shared_ptr<TableState>>(7, [&](const auto&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// State stored with no current owner has no cleanup to remove it; a lookup asking for another type
// or another key yields nullopt.
TEST_F(ScopeTest, ComponentStateWithoutOwnerStaysRegistered) {
  store_component_state(3, 11);
  EXPECT_EQ(with_component_state<int>(3, [](int v) { return v; }), 11);
  EXPECT_EQ(with_component_state<long>(3, [](long v) { return v; }), std::nullopt);  // another type
  EXPECT_EQ(with_component_state<int>(4, [](int v) { return v; }), std::nullopt);
}

}  // namespace
}  // namespace qev_core::reactive
