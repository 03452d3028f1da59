// The node arena, handles, dependency edges, owners, cleanups, disposal and context.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "qev-core/src/reactive/context.h"
#include "qev-core/src/reactive/runtime.h"
#include "qev-core/src/reactive/scope.h"
#include "qev-core/src/reactive/signal.h"
#include "qev-core/tests/reactive_test_support.h"
#include "winlayer/src/fatal.h"

namespace qev_core::reactive {
namespace {

using testing::RuntimeTest;
using ArenaTest = RuntimeTest;

// Every edge has its partner at the position it names, pointing back.
void expect_edges_consistent(ReactiveRuntime& r) {
  // Every slot is visited, disposed ones included. Source edge p of node a must name a subscriber
  // slot on its target that points back to a at position p, and subscriber edges are checked the
  // same way in reverse. ASSERT_LT leaves the helper before an out-of-range index could be read.
  for (std::uint32_t a = 0; a < r.nodes.size(); ++a) {
    const auto& n = r.nodes[a];
    for (std::uint32_t p = 0; p < n.sources.size(); ++p) {
      const Edge& e = n.sources[p];
      ASSERT_LT(e.back, r.nodes[e.node].subscribers.size());
      EXPECT_EQ(r.nodes[e.node].subscribers[e.back].node, a);
      EXPECT_EQ(r.nodes[e.node].subscribers[e.back].back, p);
    }
    for (std::uint32_t q = 0; q < n.subscribers.size(); ++q) {
      const Edge& e = n.subscribers[q];
      ASSERT_LT(e.back, r.nodes[e.node].sources.size());
      EXPECT_EQ(r.nodes[e.node].sources[e.back].node, a);
      EXPECT_EQ(r.nodes[e.node].sources[e.back].back, q);
    }
  }
}

TEST_F(ArenaTest, AllocatesInOrderThenReusesFreedSlotsLastInFirstOut) {
  // In a fresh arena, slots are handed out by appending, starting at index 0.
  EXPECT_EQ(alloc_node(rt(), NodeKind::Scope), 0u);
  EXPECT_EQ(alloc_node(rt(), NodeKind::Scope), 1u);
  for (int i = 0; i < 4; ++i) alloc_node(rt(), NodeKind::Scope);
  // A slot's first allocation carries generation 1.
  EXPECT_EQ(node(0).generation, 1u);
  // Slot 3 is freed first, then slot 5. The next two allocations return 5 and then 3, so freed
  // slots are taken from the end of the free list.
  dispose_node(3);
  dispose_node(5);
  EXPECT_EQ(alloc_node(rt(), NodeKind::Signal), 5u);
  EXPECT_EQ(alloc_node(rt(), NodeKind::Signal), 3u);
  // A reused slot gets its generation raised by one, takes the new kind and is no longer marked
  // disposed.
  EXPECT_EQ(node(3).generation, 2u);
  EXPECT_EQ(node(3).kind, NodeKind::Signal);
  EXPECT_FALSE(node(3).disposed);
  EXPECT_EQ(alloc_node(rt(), NodeKind::Signal), 6u);  // no free slot: appended
  EXPECT_EQ(node(6).generation, 1u);
}

TEST_F(ArenaTest, GenerationSkipsZeroWhenItWraps) {
  std::uint32_t i = alloc_node(rt(), NodeKind::Scope);
  // At the largest 32-bit generation, the increment on reuse wraps. The runtime skips 0 and lands
  // on 1.
  node(i).generation = 0xFFFFFFFF;
  dispose_node(i);
  EXPECT_EQ(alloc_node(rt(), NodeKind::Scope), i);
  EXPECT_EQ(node(i).generation, 1u);
}

TEST_F(ArenaTest, HandleIsLiveOnlyWhileIndexAndGenerationMatch) {
  // A handle counts as alive only when its index names a live slot whose generation equals the
  // handle's.
  Signal<int> s = create_signal(7);
  EXPECT_TRUE(reactive_node_alive(s.handle));
  dispose_node(s.handle.index);
  EXPECT_FALSE(reactive_node_alive(s.handle));  // slot free
  Signal<int> t = create_signal(8);
  EXPECT_EQ(t.handle.index, s.handle.index);
  EXPECT_EQ(t.handle.generation, s.handle.generation + 1);
  EXPECT_FALSE(reactive_node_alive(s.handle));  // slot reused
  EXPECT_TRUE(reactive_node_alive(t.handle));
  // The disposed-owner marker with generation 0 is never alive. Neither is an index past the end
  // of the arena.
  EXPECT_FALSE(reactive_node_alive(NodeHandle{kDisposedOwner, 0}));
  EXPECT_FALSE(reactive_node_alive(NodeHandle{999, 1}));

  // Both no-node sentinels map to no handle. The disposed-owner marker maps to a handle with
  // generation 0, and a live index maps to its current handle.
  EXPECT_EQ(node_handle_from_index(kNoNode), std::nullopt);
  EXPECT_EQ(node_handle_from_index(kNoNodeAlt), std::nullopt);
  EXPECT_EQ(node_handle_from_index(kDisposedOwner), (NodeHandle{kDisposedOwner, 0}));
  EXPECT_EQ(node_handle_from_index(t.handle.index), t.handle);

  // An absent handle resolves to kNoNode. A stale or out-of-range handle resolves to
  // kDisposedOwner, and a live one resolves to its index.
  EXPECT_EQ(reactive_owner_resolve(std::nullopt), kNoNode);
  EXPECT_EQ(reactive_owner_resolve(s.handle), kDisposedOwner);
  EXPECT_EQ(reactive_owner_resolve(NodeHandle{999, 1}), kDisposedOwner);
  EXPECT_EQ(reactive_owner_resolve(t.handle), t.handle.index);
}

TEST_F(ArenaTest, RemovingAnEdgeMovesTheLastIntoItsPlace) {
  Signal<int> s = create_signal(1);
  std::vector<NodeHandle> readers;
  // Each reader subscribes once, so the signal's subscriber list holds the readers in creation
  // order: [0, 1, 2].
  for (int i = 0; i < 3; ++i) readers.push_back(create_computation_node([s] { signal_get(s); }));
  ASSERT_EQ(node(s.handle).subscribers.size(), 3u);
  expect_edges_consistent(rt());

  // Removing position 1 moves the last edge (reader 2) into its place, giving [0, 2]. The moved
  // edge's partner must have its back index rewritten, which the consistency check verifies.
  dispose_node(readers[1].index);  // the middle edge
  ASSERT_EQ(node(s.handle).subscribers.size(), 2u);
  EXPECT_EQ(node(s.handle).subscribers[0].node, readers[0].index);
  EXPECT_EQ(node(s.handle).subscribers[1].node, readers[2].index);
  expect_edges_consistent(rt());

  dispose_node(readers[2].index);  // the last edge: nothing moves
  ASSERT_EQ(node(s.handle).subscribers.size(), 1u);
  EXPECT_EQ(node(s.handle).subscribers[0].node, readers[0].index);
  expect_edges_consistent(rt());
}

TEST_F(ArenaTest, OnlyARepeatOfTheLastSourceIsFolded) {
  Signal<int> a = create_signal(1);
  Signal<int> b = create_signal(2);
  // A read is folded only when it repeats the most recent source. The pattern a, a leaves one
  // source, while a, b, a keeps three because the second a no longer follows a.
  NodeHandle twice = create_computation_node([=] { signal_get(a), signal_get(a); });
  NodeHandle aba = create_computation_node([=] { signal_get(a), signal_get(b), signal_get(a); });
  EXPECT_EQ(node(twice).sources.size(), 1u);
  EXPECT_EQ(node(aba).sources.size(), 3u);
  expect_edges_consistent(rt());
}

TEST_F(ArenaTest, CleanupsRunNewestFirstAfterChildrenAreDisposedNewestFirst) {
  std::vector<std::string> log;
  // Cleanups A, B and C and the two computations' cleanups X and Y are registered interleaved.
  // This order checks that disposal ignores that interleaving.
  auto [scope, outcome] = run_in_new_scope([&] {
    on_cleanup([&] { log.push_back("A"); });
    create_computation_node([&] { on_cleanup([&] { log.push_back("X"); }); });
    on_cleanup([&] { log.push_back("B"); });
    create_computation_node([&] { on_cleanup([&] { log.push_back("Y"); }); });
    on_cleanup([&] { log.push_back("C"); });
  });
  ASSERT_TRUE(outcome.ok());
  dispose_node(scope);
  // Children go first, newest first (Y, then X). The scope's own cleanups follow, newest first (C,
  // B, A).
  EXPECT_EQ(log, (std::vector<std::string>{"Y", "X", "C", "B", "A"}));
  // Disposing an already disposed node is a no-op.
  dispose_node(scope);  // already disposed: nothing runs twice
  EXPECT_EQ(log.size(), 5u);
}

TEST_F(ArenaTest, ReRunDisposesWhatTheLastRunMadeBeforeItsCleanupsRun) {
  std::vector<std::string> log;
  Signal<int> s = create_signal(0);
  Memo<int> inner{};
  // The computation reads s, so signal_set re-runs it. Each run creates a fresh memo and a cleanup
  // that captures the handle of that run's memo.
  create_computation_node([&] {
    int v = signal_get(s);
    inner = create_memo<int>([v] { return v; });
    on_cleanup([&, h = inner.handle] {
      log.push_back(reactive_node_alive(h) ? "cleanup, memo alive" : "cleanup, memo gone");
    });
  });
  NodeHandle first = inner.handle;
  signal_set(s, 1);
  // On re-run, the memo made by the previous run is disposed before that run's cleanup fires, so
  // the cleanup sees it gone.
  EXPECT_EQ(log, (std::vector<std::string>{"cleanup, memo gone"}));
  EXPECT_FALSE(reactive_node_alive(first));
  // inner now holds the re-run's memo, which captured v = 1.
  EXPECT_EQ(memo_get(inner), 1);
}

TEST_F(ArenaTest, AScopeIsNotAChildOfItsOwner) {
  auto [outer, o1] = run_in_new_scope([] {});
  std::uint32_t inner = kNoNode;
  // A scope made under an owner records that owner, but it is not added to the owner's children.
  // Disposing the outer scope therefore leaves it alive.
  run_under_owner(outer, [&] { inner = new_scope(); }).take();
  EXPECT_EQ(node(inner).owner, outer);
  EXPECT_TRUE(node(outer).children.empty());
  dispose_node(outer);
  EXPECT_FALSE(node(inner).disposed);
}

TEST_F(ArenaTest, DisposingTheCurrentOwnerDisposesWhatIsMadeAfter) {
  std::uint32_t scope = new_scope();
  bool ran_at_once = false;
  run_under_owner(scope, [&] {
    // Disposing the owner while running under it switches the current owner to kDisposedOwner.
    dispose_node(scope);
    EXPECT_EQ(reactive_runtime_or_panic().owner, kDisposedOwner);
    // Under that marker, new signals are born dead, new_scope returns the marker itself, a memo's
    // function is never called, and on_cleanup runs its function at once.
    Signal<int> s = create_signal(1);
    EXPECT_FALSE(reactive_node_alive(s.handle));
    EXPECT_EQ(new_scope(), kDisposedOwner);
    bool memo_ran = false;
    Memo<int> m = create_memo<int>([&] { memo_ran = true; return 1; });
    EXPECT_FALSE(memo_ran);
    EXPECT_FALSE(reactive_node_alive(m.handle));
    on_cleanup([&] { ran_at_once = true; });
  }).take();
  EXPECT_TRUE(ran_at_once);
}

TEST_F(ArenaTest, ACleanupWithoutOwnerIsReleasedUnrun) {
  auto flag = std::make_shared<bool>(false);
  std::weak_ptr<bool> watch = flag;
  // With no owner, the cleanup is never stored. Dropping it releases its captured shared_ptr, so
  // the weak_ptr expires.
  on_cleanup([flag] { *flag = true; });
  flag.reset();
  EXPECT_TRUE(watch.expired());  // released
}

TEST_F(ArenaTest, DisposingASourceUnlinksItsReadersWithoutWakingThem) {
  Signal<int> s = create_signal(1);
  int runs = 0;
  NodeHandle c = create_computation_node([&] { ++runs, signal_get(s); });
  // Disposing a source removes its edges from each reader. The reader is neither marked dirty nor
  // re-run, and the stored value is released immediately.
  dispose_node(s.handle.index);
  EXPECT_TRUE(node(c).sources.empty());
  EXPECT_EQ(node(c).state, NodeState::Clean);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(node(s.handle).value);  // released at once
  Signal<int> t = create_signal(2);
  EXPECT_EQ(t.handle.index, s.handle.index);
  // The freed slot is reused with a larger generation.
  EXPECT_GT(t.handle.generation, s.handle.generation);
}

TEST_F(ArenaTest, AnOwnerNeverDisposesANewerNodeInAReusedSlot) {
  std::uint32_t scope = new_scope();
  Signal<int> owned = run_under_owner(scope, [] { return create_signal(1); }).take();
  // The scope still lists the old child. After the slot is reused with a new generation, disposing
  // the scope must leave the newer, unowned signal untouched.
  dispose_node(owned.handle.index);  // directly, while its owner still lists it
  Signal<int> newer = create_signal(2);  // takes the slot, no owner
  ASSERT_EQ(newer.handle.index, owned.handle.index);
  dispose_node(scope);
  EXPECT_TRUE(reactive_node_alive(newer.handle));
  EXPECT_EQ(signal_get(newer), 2);
}

TEST_F(ArenaTest, ACleanupThatDisposesItsOwnNodeFreesTheSlotOnce) {
  std::uint32_t scope = new_scope();
  // The cleanup disposes its own scope while that scope is being disposed.
  run_under_owner(scope, [&] { on_cleanup([scope] { dispose_node(scope); }); }).take();
  dispose_node(scope);
  // The slot must appear on the free list exactly once. Otherwise two later allocations would
  // return the same index, which the a/b check would catch.
  EXPECT_EQ(std::count(rt().free_slots.begin(), rt().free_slots.end(), scope), 1);
  Signal<int> a = create_signal(1);
  Signal<int> b = create_signal(2);
  EXPECT_NE(a.handle.index, b.handle.index);
}

struct Theme {
  int id;
};

TEST_F(ArenaTest, ContextIsInheritedAtCreationAndTheNewestFrameWins) {
  std::uint32_t scope = new_scope();
  std::optional<Theme> between, after, own;
  run_under_owner(scope, [&] {
    // Each child inherits the context frames present when it was created. child_between sees Theme
    // 1, child_after sees Theme 2, and the scope itself sees its newest frame, Theme 2.
    provide_typed_context(Theme{1});
    std::uint32_t child_between = new_scope();
    provide_typed_context(Theme{2});
    std::uint32_t child_after = new_scope();
    run_under_owner(child_between, [&] { between = lookup_context<Theme>(); }).take();
    run_under_owner(child_after, [&] { after = lookup_context<Theme>(); }).take();
    own = lookup_context<Theme>();
  }).take();
  ASSERT_TRUE(between && after && own);
  EXPECT_EQ(between->id, 1);
  EXPECT_EQ(after->id, 2);
  EXPECT_EQ(own->id, 2);
  // With no current owner, lookup finds nothing.
  EXPECT_FALSE(lookup_context<Theme>());  // no owner
}

TEST_F(ArenaTest, ContextProvidedWithoutOwnerIsDroppedAtOnce) {
  auto held = std::make_shared<int>(5);
  std::weak_ptr<int> watch = held;
  // Context provided with no owner is destroyed immediately, so the weak_ptr expires.
  provide_typed_context(std::move(held));
  EXPECT_TRUE(watch.expired());
}

TEST_F(ArenaTest, AFrameOfTheRightIdentityButAnotherTypeFindsNothing) {
  std::uint32_t scope = new_scope();
  run_under_owner(scope, [&] {
    provide_typed_context(Theme{1});
    // The newest frame has Theme's identity but holds an int. Lookup yields nothing instead of
    // falling back to the older Theme{1} frame.
    provide_context(type_id<Theme>(), Value::of(42));
    EXPECT_FALSE(lookup_context<Theme>());
  }).take();
}

TEST_F(ArenaTest, AnotherThreadHasNoRuntime) {
  std::string message;
  // The runtime belongs to one thread. Using signals from another thread raises winlayer::Fatal
  // with kNoRuntimeMessage and leaves this thread's arena empty.
  std::thread other([&] {
    try {
      create_signal(1);
    } catch (const winlayer::Fatal& f) {
      message = f.what();
    }
  });
  other.join();
  EXPECT_EQ(message, kNoRuntimeMessage);
  EXPECT_TRUE(rt().nodes.empty());
}

TEST_F(ArenaTest, UntrackedCallsSubscribeNothingAndHandBackFailures) {
  Signal<int> s = create_signal(1);
  NodeHandle c = create_computation_node([&] {
    // Reads inside call_untracked create no edge. A throw inside comes back as a failed result
    // instead of leaving the computation, and the observer is back to kNoNode afterwards.
    EXPECT_EQ(call_untracked([&] { return signal_get(s); }).take(), 1);
    EXPECT_FALSE(call_untracked([]() -> int { throw std::runtime_error("x"); }).ok());
  });
  EXPECT_TRUE(node(c).sources.empty());
  EXPECT_EQ(rt().observer, kNoNode);
}

TEST_F(ArenaTest, QueuedCommandsAreKeptInOrderForTheEngine) {
  // Commands are appended in call order and keep both their id and their payload.
  queue_runtime_command(4, Value::of(3u));
  queue_runtime_command(2, Value::of(4u));
  ASSERT_EQ(rt().commands.size(), 2u);
  EXPECT_EQ(rt().commands[0].id, 4u);
  EXPECT_EQ(*rt().commands[1].command.get<unsigned>(), 4u);
}

// ---- Fatal failures stop the thread with their message ---------------------------------

using ArenaDeathTest = RuntimeTest;

// Each case must end the thread with exactly its message.
TEST_F(ArenaDeathTest, FatalMessages) {
  static const testing::FatalCase cases[] = {
      {"no runtime",
       [] {
         // Clearing the current runtime makes the next signal call fatal.
         reactive_runtime_set_current(nullptr);
         create_signal(1);
       },
       "no reactive runtime: signals are used on the engine thread, while components run"},
      {"signal after disposal",
       [] {
         Signal<int> s = create_signal(1);
         // After disposal the handle's generation no longer matches, so the write is fatal.
         dispose_node(s.handle.index);
         signal_set(s, 2);
       },
       "a signal read or written after its owner was disposed"},
      {"memo after slot reuse",
       [] {
         Memo<int> m = create_memo<int>([] { return 1; });
         dispose_node(m.handle.index);
         // The new signal takes the memo's freed slot with a newer generation, so reading through
         // the old memo handle is fatal.
         create_signal(0);
         memo_get(m);
       },
       "a memo read or written after its owner was disposed"},
      {"index outside the arena", [] { dispose_node(77); }, "index out of range"},
  };
  testing::expect_fatal_cases(cases);
}

}  // namespace
}  // namespace qev_core::reactive
