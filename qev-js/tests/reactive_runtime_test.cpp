/*
 * Tests the reactive runtime's node table by calling its C++ functions directly inside a single
 * host entry. Areas covered are slot reuse guarded by generations, holds that keep disposed nodes
 * readable, and the owner and observer fields that direct creation and dependency tracking. Also
 * covered are the mirrored source and subscriber edges, batches with their effect queue, and
 * counter signals. Tests set rt.owner and rt.observer by hand and reset them to kNoNode before
 * returning. Script code reports through a global `log`, whose console output is captured and
 * joined with "|" for comparison.
 */
#include <gtest/gtest.h>

#include "qev-js/src/console.h"
#include "qev-js/src/reactive/runtime.h"
#include "qev-js/src/reactive/scope.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using namespace reactive;
using testing::joined;
using testing::LogCapture;
using testing::make_host;
using testing::run_bundle;

// Runs `body` with the VM's runtime inside one entry; the bundle defines `log`. Gives
// what was logged until the VM was torn down.
template <class F>
std::string with_runtime(F&& body) {
  LogCapture log;
  auto host = make_host();
  // The bundle exposes the module's cleanup, signal and computed as globals so snippets evaluated
  // later can call them.
  auto r = run_bundle(*host,
                      "import { cleanup, signal, computed } from 'qev';"
                      "Object.assign(globalThis, { qevCleanup: cleanup, qevSignal: signal, qevComputed: computed });"
                      "globalThis.log = (...a) => console.log(a.map(String).join(' '));");
  EXPECT_EQ(r.load_error, "");
  // A second capture is started after loading, so only output from the body and from teardown is
  // returned.
  LogCapture during;
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) { body(ctx, *script_runtime(ctx)); });
  // Tearing the host down before reading the capture includes anything logged during teardown,
  // which TeardownReleasesCleanupsWithoutCallingThem relies on.
  host.reset();
  return joined(during.messages("js"));
}

// The caller owns the returned value, which may be an exception.
JSValue fn(JSContext* ctx, const char* js) { return JS_Eval(ctx, js, strlen(js), "fn.js", JS_EVAL_TYPE_GLOBAL); }

void log_line(JSContext* ctx, const std::string& text) {
  // JSON-encoding the text yields a valid script string literal, so quotes and backslashes in it
  // survive.
  std::string js = "log(" + nlohmann::json(text).dump() + ")";
  JS_FreeValue(ctx, fn(ctx, js.c_str()));
}

// Disposing a slot kills its handle. The next allocation reuses the same index with generation 2,
// so the old handle stays dead.
TEST(ScriptRuntime, GenerationsGuardReusedSlots) {
  with_runtime([](JSContext*, ScriptReactiveRuntime& rt) {
    uint32_t a = alloc_script_node(rt, ScriptNodeKind::Scope);
    NodeHandle first = rt.handle(a);
    EXPECT_TRUE(rt.live(first));
    dispose_script_node(rt, a);
    EXPECT_FALSE(rt.live(first));
    uint32_t b = alloc_script_node(rt, ScriptNodeKind::Scope);
    EXPECT_EQ(b, a);
    EXPECT_EQ(rt.nodes[b].generation, 2u);
    EXPECT_FALSE(rt.live(first));
    // Forcing the maximum generation shows the wrap: the reused slot comes back with generation 1,
    // skipping 0.
    rt.nodes[b].generation = 0xffffffff;
    dispose_script_node(rt, b);
    EXPECT_EQ(rt.nodes[alloc_script_node(rt, ScriptNodeKind::Scope)].generation, 1u);
  });
}

// Disposing the owner marks the memo disposed, but the slot stays live while held and still reads
// the computed 7. release_script_hold is what finally frees it.
TEST(ScriptRuntime, AHeldDisposedNodeStaysReadable) {
  with_runtime([](JSContext* ctx, ScriptReactiveRuntime& rt) {
    uint32_t owner = new_script_scope(rt);
    rt.owner = owner;
    uint32_t memo = create_script_memo_node(rt, fn(ctx, "() => 7"), JS_UNDEFINED, EqualityMode::Strict,
                                            JS_UNDEFINED, true);
    rt.owner = kNoNode;
    NodeHandle h = rt.handle(memo);
    dispose_script_node(rt, owner);
    EXPECT_TRUE(rt.live(h));
    EXPECT_TRUE(rt.nodes[memo].disposed);
    JSValue v = read_script_node_tracked(rt, memo);
    EXPECT_EQ(JS_VALUE_GET_INT(v), 7);
    release_script_hold(rt, memo);
    EXPECT_FALSE(rt.live(h));
  });
}

// Disposing the current owner sets rt.owner to kDisposedOwner. From then on, new scopes return
// that marker and new computations come back as Free slots.
TEST(ScriptRuntime, DisposingTheCurrentOwnerStopsCreationUnderIt) {
  with_runtime([](JSContext* ctx, ScriptReactiveRuntime& rt) {
    uint32_t owner = new_script_scope(rt);
    rt.owner = owner;
    dispose_script_node(rt, owner);
    EXPECT_EQ(rt.owner, kDisposedOwner);
    EXPECT_EQ(new_script_scope(rt), kDisposedOwner);
    uint32_t c = create_script_computation(rt, ScriptNodeKind::Eager, fn(ctx, "() => log('never')"), JS_UNDEFINED);
    EXPECT_EQ(rt.nodes[c].kind, ScriptNodeKind::Free);
    rt.owner = kNoNode;
  });
}

// Disposal first unlinks the node from its sources, then disposes its children (running the
// child's cleanup), then runs its own cleanups in reverse order of registration, giving
// "child|second|first".
TEST(ScriptRuntime, CleaningUnlinksSourcesThenDisposesChildrenThenRunsCleanups) {
  std::string log = with_runtime([](JSContext* ctx, ScriptReactiveRuntime& rt) {
    uint32_t source = alloc_script_node(rt, ScriptNodeKind::Signal);
    uint32_t node = create_script_computation(rt, ScriptNodeKind::Eager, fn(ctx, "() => {}"), JS_UNDEFINED);
    rt.observer = node;
    rt.owner = node;
    JS_FreeValue(ctx, read_script_node_tracked(rt, source));
    create_script_computation(rt, ScriptNodeKind::Eager, fn(ctx, "() => { qevCleanup(() => log('child')); }"),
                              JS_UNDEFINED);
    register_script_cleanup(rt, fn(ctx, "() => log('first')"));
    register_script_cleanup(rt, fn(ctx, "() => log('second')"));
    rt.observer = kNoNode;
    rt.owner = kNoNode;
    EXPECT_EQ(rt.nodes[source].subscribers.size(), 1u);
    dispose_script_node(rt, node);
    EXPECT_EQ(rt.nodes[source].subscribers.size(), 0u);
  });
  EXPECT_EQ(log, "child|second|first");
}

// Context lookups see only frames that existed when the scope was made: the earlier scope misses
// the key and the later one finds 1. Scopes made under an owner are not disposed along with it.
TEST(ScriptRuntime, ScopesOutliveTheirOwnerAndLaterFramesStayUnseen) {
  with_runtime([](JSContext* ctx, ScriptReactiveRuntime& rt) {
    uint32_t owner = new_script_scope(rt);
    rt.owner = owner;
    uint32_t scope = new_script_scope(rt);
    JSValue key = JS_NewObject(ctx);
    provide_script_context(rt, JS_DupValue(ctx, key), JS_NewInt32(ctx, 1));
    uint32_t later = new_script_scope(rt);
    rt.owner = kNoNode;
    EXPECT_FALSE(lookup_script_context(rt, rt.nodes[scope].context, key).has_value());
    auto seen = lookup_script_context(rt, rt.nodes[later].context, key);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(JS_VALUE_GET_INT(*seen), 1);
    JS_FreeValue(ctx, key);
    dispose_script_node(rt, owner);
    EXPECT_FALSE(rt.nodes[scope].disposed);
    EXPECT_FALSE(rt.nodes[later].disposed);
  });
}

// Reading a, a, b, a records three sources because only a repeat of the most recent source is
// collapsed. Signal a therefore ends up with two subscriber entries.
TEST(ScriptRuntime, EdgesCompareOnlyTheLastSource) {
  with_runtime([](JSContext* ctx, ScriptReactiveRuntime& rt) {
    uint32_t a = alloc_script_node(rt, ScriptNodeKind::Signal);
    uint32_t b = alloc_script_node(rt, ScriptNodeKind::Signal);
    uint32_t c = create_script_computation(rt, ScriptNodeKind::Eager, fn(ctx, "() => {}"), JS_UNDEFINED);
    rt.observer = c;
    for (uint32_t n : {a, a, b, a}) JS_FreeValue(ctx, read_script_node_tracked(rt, n));
    rt.observer = kNoNode;
    EXPECT_EQ(rt.nodes[c].sources.size(), 3u);
    EXPECT_EQ(rt.nodes[a].subscribers.size(), 2u);
    // Symmetric back indices survive a swap-removal.
    clean_script_node(rt, c);
    EXPECT_TRUE(rt.nodes[a].subscribers.empty());
    EXPECT_TRUE(rt.nodes[b].subscribers.empty());
  });
}

TEST(ScriptRuntime, ADroppedSignalObjectFreesItsSlot) {
  with_runtime([](JSContext* ctx, ScriptReactiveRuntime& rt) {
    // The environment's own nodes were made with the VM.
    size_t before = rt.nodes.size();
    JS_FreeValue(ctx, fn(ctx, "globalThis.kept = qevSignal('k'); (() => { const s = qevSignal({ self: null });"
                              "s().self = s; const m = qevComputed(() => 1); m(); })(); 0"));
    JS_RunGC(JS_GetRuntime(ctx));
    size_t free_slots = 0, live = 0;
    // Only slots allocated by the snippet are tallied, split into Free and live.
    for (size_t i = before; i < rt.nodes.size(); ++i) (rt.nodes[i].kind == ScriptNodeKind::Free ? free_slots : live)++;
    // The dropped signal (in a cycle through its own value) is freed; the memo made without
    // an owner stays allocated (nothing disposes it); the kept signal lives on.
    EXPECT_EQ(free_slots, 1u);
    EXPECT_EQ(live, 2u);
  });
}

// Tearing the VM down releases the registered cleanup function without calling it, so nothing is
// logged.
TEST(ScriptRuntime, TeardownReleasesCleanupsWithoutCallingThem) {
  std::string log = with_runtime([](JSContext* ctx, ScriptReactiveRuntime& rt) {
    uint32_t scope = new_script_scope(rt);
    rt.owner = scope;
    register_script_cleanup(rt, fn(ctx, "() => log('called')"));
    rt.owner = kNoNode;
  });
  EXPECT_EQ(log, "");
}

// Every source entry and its subscriber entry point at each other.
void expect_mirrored_edges(const ScriptReactiveRuntime& rt) {
  for (uint32_t n = 0; n < rt.nodes.size(); ++n) {
    const auto& sources = rt.nodes[n].sources;
    for (uint32_t k = 0; k < sources.size(); ++k) {
      const auto& back = rt.nodes[sources[k].node].subscribers.at(sources[k].back);
      EXPECT_EQ(back.node, n);
      EXPECT_EQ(back.back, k);
    }
  }
}

// The three readers subscribe in rotated orders, so each removal moves different subscriber
// entries and exercises the back-index update from several positions.
TEST(ScriptRuntime, CleaningKeepsTheBackIndicesOfMovedSubscribers) {
  with_runtime([](JSContext* ctx, ScriptReactiveRuntime& rt) {
    uint32_t a = alloc_script_node(rt, ScriptNodeKind::Signal);
    uint32_t b = alloc_script_node(rt, ScriptNodeKind::Signal);
    uint32_t c = alloc_script_node(rt, ScriptNodeKind::Signal);
    std::vector<uint32_t> readers;
    for (int i = 0; i < 3; ++i)
      readers.push_back(create_script_computation(rt, ScriptNodeKind::Eager, fn(ctx, "() => {}"), JS_UNDEFINED));
    // Each reader subscribes to the three signals in another order.
    const uint32_t orders[3][3] = {{a, b, c}, {c, a, b}, {b, c, a}};
    for (int i = 0; i < 3; ++i) {
      rt.observer = readers[i];
      for (uint32_t s : orders[i]) JS_FreeValue(ctx, read_script_node_tracked(rt, s));
    }
    rt.observer = kNoNode;
    clean_script_node(rt, readers[0]);
    for (uint32_t s : {a, b, c}) EXPECT_EQ(rt.nodes[s].subscribers.size(), 2u);
    expect_mirrored_edges(rt);
    clean_script_node(rt, readers[2]);
    expect_mirrored_edges(rt);
    for (uint32_t s : {a, b, c}) {
      ASSERT_EQ(rt.nodes[s].subscribers.size(), 1u);
      EXPECT_EQ(rt.nodes[s].subscribers[0].node, readers[1]);
    }
    clean_script_node(rt, readers[1]);
    for (uint32_t s : {a, b, c}) EXPECT_TRUE(rt.nodes[s].subscribers.empty());
  });
}

// A batch opened at top level is not nested. Closing it with nothing queued leaves no effect
// queue, resets run_count from 5 to 0 and advances the batch number by one.
TEST(ScriptRuntime, AnEmptyRunQueueEndsTheFlushAtOnce) {
  with_runtime([](JSContext*, ScriptReactiveRuntime& rt) {
    uint64_t batch = rt.batch;
    bool nested = open_script_batch(rt);
    EXPECT_FALSE(nested);
    EXPECT_TRUE(rt.batch_open());
    rt.run_count = 5;
    close_script_batch(rt, nested);
    EXPECT_FALSE(rt.batch_open());
    EXPECT_FALSE(rt.effect_queue.has_value());
    EXPECT_EQ(rt.run_count, 0u);
    EXPECT_EQ(rt.batch, batch + 1);
  });
}

// The effect logs "effect 0" when created. Inside run_under_script_owner the owner is the given
// scope, the observer is cleared and no batch is open. The write inside queues the effect, which
// runs only after the closure returns, giving "closure done" before "effect 1". Afterwards the
// previous owner is restored.
TEST(ScriptRuntime, RunningUnderAnOwner) {
  std::string log = with_runtime([](JSContext* ctx, ScriptReactiveRuntime& rt) {
    // Outside a batch: effects queued by the closure run once it returns, and reads
    // inside it are not tracked.
    JSValue s = js_create_signal(ctx, JS_NewInt32(ctx, 0));
    Scoped global(ctx, JS_GetGlobalObject(ctx));
    JS_SetPropertyStr(ctx, global, "s", JS_DupValue(ctx, s));
    uint32_t outer = new_script_scope(rt);
    rt.owner = outer;
    create_script_computation(rt, ScriptNodeKind::Effect, fn(ctx, "() => log('effect', s())"), JS_UNDEFINED);
    uint32_t scope = new_script_scope(rt);
    run_under_script_owner(rt, scope, [&] {
      EXPECT_EQ(rt.owner, scope);
      EXPECT_EQ(rt.observer, kNoNode);
      EXPECT_FALSE(rt.batch_open());
      write_script_signal_object(ctx, s, JS_NewInt32(ctx, 1));
      log_line(ctx, "closure done");
      return 0;
    });
    EXPECT_EQ(rt.owner, outer);
    EXPECT_FALSE(rt.effect_queue.has_value());
    // The owner saved before the call is disposed by the closure: the disposed marker
    // comes back, not the stale index.
    run_under_script_owner(rt, scope, [&] {
      dispose_script_node(rt, outer);
      return 0;
    });
    // The saved owner was disposed inside the closure, so the restore yields the disposed marker.
    EXPECT_EQ(rt.owner, kDisposedOwner);
    rt.owner = kNoNode;
    JS_FreeValue(ctx, s);
  });
  EXPECT_EQ(log, "effect 0|closure done|effect 1");
}

// A bump adds 1 to numbers and sets any non-number to 1. NaN stays NaN, and 2147483647 moves past
// the 32-bit range to 2147483648.
TEST(ScriptRuntime, CounterBumps) {
  with_runtime([](JSContext* ctx, ScriptReactiveRuntime&) {
    struct Row {
      const char* start;
      const char* after;
    } rows[] = {{"1", "2"}, {"'x'", "1"}, {"undefined", "1"}, {"1.5", "2.5"}, {"2147483647", "2147483648"},
                {"-1", "0"}, {"NaN", "NaN"}};
    for (const auto& row : rows) {
      JSValue start = fn(ctx, row.start);
      JSValue s = js_create_signal(ctx, start);
      JS_FreeValue(ctx, start);
      script_bump_counters(ctx, {s});
      std::string text;
      console_append_value(ctx, peek_script_signal_object(ctx, s), text);
      EXPECT_EQ(text, row.after) << row.start;
      // Only the row starting from 1 checks the tag, which shows that a small integer stays an
      // integer after the bump.
      if (std::string(row.after) == "2") {
        EXPECT_EQ(JS_VALUE_GET_TAG(peek_script_signal_object(ctx, s)), JS_TAG_INT);
      }
      JS_FreeValue(ctx, s);
    }
  });
}

// Bumping both signals together reruns the effect once, giving "sum 0" then "sum 2" with no
// intermediate "sum 1". The undefined entry in the list is passed over without an error.
TEST(ScriptRuntime, BumpingSeveralCountersRunsAReaderOnce) {
  std::string log = with_runtime([](JSContext* ctx, ScriptReactiveRuntime& rt) {
    JSValue a = js_create_signal(ctx, JS_NewInt32(ctx, 0));
    JSValue b = js_create_signal(ctx, JS_NewInt32(ctx, 0));
    Scoped global(ctx, JS_GetGlobalObject(ctx));
    JS_SetPropertyStr(ctx, global, "a", JS_DupValue(ctx, a));
    JS_SetPropertyStr(ctx, global, "b", JS_DupValue(ctx, b));
    uint32_t scope = new_script_scope(rt);
    rt.owner = scope;
    create_script_computation(rt, ScriptNodeKind::Effect, fn(ctx, "() => log('sum', a() + b())"), JS_UNDEFINED);
    rt.owner = kNoNode;
    script_bump_counters(ctx, {a, b, JS_UNDEFINED});
    JS_FreeValue(ctx, a);
    JS_FreeValue(ctx, b);
  });
  EXPECT_EQ(log, "sum 0|sum 2");
}

}  // namespace
}  // namespace qev_js
