/*
 * Tests the DOM routines that place children, reactive regions and insertion targets into
 * script-created nodes, and a few small readers of JS values. Every test starts from a host whose
 * prelude puts signal, View and Text on `globalThis.qev` and adds an empty `calls` array. The
 * helpers look up globals by name inside one CallIntoJs entry, pass them to a dom:: routine and
 * free them afterwards. The host records DOM changes, and a test reads them with take_changes and
 * compares them as joined text. A test must therefore drain the changes before the step whose
 * output it checks.
 */
#include <gtest/gtest.h>

#include "qev-js/src/dom/readers.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/script_state.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using testing::eval;
using testing::joined;
using testing::run;
using testing::take_changes;

// The snippets in every test refer to `qev.` and `calls`, so they rely on the globals this prelude
// sets.
std::unique_ptr<ScriptHost> dom_host() {
  return testing::prelude_host(
      "import { signal, View, Text } from 'qev';\n"
      "globalThis.qev = { signal, View, Text };\n"
      "globalThis.calls = [];\n");
}

// Takes the pending exception, if any.
bool exception_pending(JSContext* ctx) {
  // The code treats a null result as "nothing pending". The value it takes is freed, so a check
  // with this helper also leaves the context without an exception.
  JSValue e = JS_GetException(ctx);
  bool pending = !JS_IsNull(e);
  JS_FreeValue(ctx, e);
  return pending;
}

// Runs `body` with the values of the named globals.
template <class F>
void with_globals(ScriptHost& host, std::vector<std::string> names, F&& body) {
  // Each name is evaluated as a script expression, so literals such as "undefined" work as well as
  // global names. The values are freed once `body` returns, so `body` must not keep them past its
  // call.
  host.enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    std::vector<JSValue> values;
    for (const auto& n : names) values.push_back(eval(ctx, n));
    body(ctx, values);
    for (JSValue v : values) JS_FreeValue(ctx, v);
  });
}

// Inserts the children value `children` (a global's name) into the global node `parent`.
void insert_children(ScriptHost& host, const std::string& parent, const std::string& children,
                     const std::string& anchor = "undefined") {
  // The lambda receives the values in the order of the name list: parent, children, anchor. With
  // the default anchor, the tests see an "insert X into Y" change with no "before" part.
  with_globals(host, {parent, children, anchor}, [](JSContext* ctx, std::vector<JSValue>& v) {
    EXPECT_TRUE(dom::dom_insert_children(ctx, v[0], v[1], v[2]));
  });
}

void append(ScriptHost& host, const std::string& parent, const std::string& child) {
  with_globals(host, {parent, child}, [](JSContext* ctx, std::vector<JSValue>& v) {
    // Passing undefined as the reference node produces a plain "insert X into Y" change, which
    // puts the child after the existing ones.
    EXPECT_TRUE(dom::dom_insert_before(ctx, v[0], v[1], JS_UNDEFINED));
  });
}

// This returns the ids as dom_children_of reports them, in order, and the tests use it to check
// where nodes ended up after regions re-rendered.
std::vector<uint32_t> children_of(ScriptHost& host, const std::string& node) {
  std::vector<uint32_t> out;
  with_globals(host, {node}, [&](JSContext* ctx, std::vector<JSValue>& v) { out = dom::dom_children_of(ctx, v[0]); });
  return out;
}

// The trace runs as follows. p is node 2, the region's first text is 4 and `later` is 6. When s
// becomes 'b', text 8 replaces 4 and is inserted before 6, so the region stays ahead of the
// sibling appended after it.
TEST(ScriptDomRegions, ARegionStaysBeforeSiblingsInsertedAfterIt) {
  auto host = dom_host();
  // Node 2 is the parent; its region renders the signal's text; node 6 comes after it.
  EXPECT_EQ(run(*host, "globalThis.p = qev.View({}); globalThis.s = qev.signal('a');"
                       "globalThis.f = () => s(); 0"), "0");
  // Inserting the function `f` makes a region that reads `s`, so the region re-renders when the
  // signal changes.
  insert_children(*host, "p", "f");
  EXPECT_EQ(run(*host, "globalThis.later = qev.View({}); 0"), "0");
  append(*host, "p", "later");
  EXPECT_EQ(joined(take_changes(*host)), "create 2 kind 0|text 4 \"a\"|insert 4 into 2|create 6 kind 0|insert 6 into 2");
  EXPECT_EQ(run(*host, "s.set('b'); 0"), "0");
  // The new text is inserted before node 6, not at the end, even though the region was inserted
  // before `later` existed.
  EXPECT_EQ(joined(take_changes(*host)), "text 8 \"b\"|remove 4|insert 8 into 2 before 6");
  EXPECT_EQ(children_of(*host, "p"), (std::vector<uint32_t>{8, 6}));
}

TEST(ScriptDomRegions, AnEmptyRegionKeepsItsPlaceBetweenSiblings) {
  auto host = dom_host();
  EXPECT_EQ(run(*host, "globalThis.p = qev.View({}); globalThis.first = qev.View({}); globalThis.last = qev.View({});"
                       "globalThis.s = qev.signal(null); globalThis.f = () => s(); 0"), "0");
  append(*host, "p", "first");
  insert_children(*host, "p", "f");
  append(*host, "p", "last");
  // The setup changes are discarded, so the next expectation sees only what the region produces.
  take_changes(*host);
  EXPECT_EQ(run(*host, "s.set(['x', 'y']); 0"), "0");
  // An array value gives one text per element. Both texts go before node 6 (`last`), in array
  // order, which keeps the empty region's place between 4 and 6.
  EXPECT_EQ(joined(take_changes(*host)), "text 8 \"x\"|text 10 \"y\"|insert 8 into 2 before 6|insert 10 into 2 before 6");
  EXPECT_EQ(run(*host, "s.set(null); 0"), "0");
  EXPECT_EQ(joined(take_changes(*host)), "remove 8|remove 10");
  // The last sibling goes; the region still renders at the end, after the first one.
  with_globals(*host, {"last"}, [](JSContext* ctx, std::vector<JSValue>& v) { EXPECT_TRUE(dom::dom_remove_node(ctx, v[0])); });
  EXPECT_EQ(run(*host, "s.set('z'); 0"), "0");
  // With no later sibling left, the region's text is inserted at the end, and p ends up as {4,
  // 12}.
  EXPECT_EQ(joined(take_changes(*host)), "remove 6|text 12 \"z\"|insert 12 into 2");
  EXPECT_EQ(children_of(*host, "p"), (std::vector<uint32_t>{4, 12}));
}

TEST(ScriptDomRegions, AFunctionGivingAFunctionRendersThroughNestedComputations) {
  auto host = dom_host();
  // Each level records itself in `calls`: the outer function reads `outer`, the middle one only
  // logs, and the innermost creates a Text that reads `inner`.
  EXPECT_EQ(run(*host, "globalThis.p = qev.View({}); globalThis.outer = qev.signal(1); globalThis.inner = qev.signal('a');"
                       "globalThis.f = () => { calls.push('outer ' + outer()); return () => {"
                       "  calls.push('middle'); return () => qev.Text({ children: inner() }); }; }; 0"), "0");
  insert_children(*host, "p", "f");
  EXPECT_EQ(joined(take_changes(*host)), "create 2 kind 0|create 4 kind 1|text 6 \"a\"|insert 6 into 4|insert 4 into 2");
  // After `inner` changes, `calls` is unchanged, so only the innermost computation reran and built
  // the new Text 8.
  EXPECT_EQ(run(*host, "inner.set('b'); calls.join()"), "outer 1,middle");
  EXPECT_EQ(joined(take_changes(*host)), "create 8 kind 1|text 10 \"b\"|insert 10 into 8|remove 4|insert 8 into 2");
  // A change to `outer` reruns both the outer and middle levels once, and a fresh Text (12)
  // replaces 8.
  EXPECT_EQ(run(*host, "outer.set(2); calls.join()"), "outer 1,middle,outer 2,middle");
  EXPECT_EQ(joined(take_changes(*host)), "create 12 kind 1|text 14 \"b\"|insert 14 into 12|remove 8|insert 12 into 2");
  // The disposed inner computations no longer follow the signal.
  EXPECT_EQ(run(*host, "inner.set('c'); calls.length"), "4");
}

TEST(ScriptDomRegions, ARegionOfADisposedOwnerLeavesNoMarkerBehind) {
  auto host = dom_host();
  EXPECT_EQ(run(*host, "globalThis.p = qev.View({}); globalThis.s = qev.signal(0); globalThis.f = () => 'x'; 0"), "0");
  // An effect that places a region into the long-lived parent each time it runs.
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // Calling this function from the effect body subscribes the effect to `s`.
    JSValue fn = testing::eval(ctx, "() => { s(); }");
    auto* rt = reactive::script_runtime(ctx);
    // The body is a C function with data: d[0] is the function created above, and the region
    // insertion happens on every run.
    auto body = [](JSContext* c, JSValueConst, int, JSValueConst*, int, JSValue* d) -> JSValue {
      JSValue r = JS_Call(c, d[0], JS_UNDEFINED, 0, nullptr);
      JS_FreeValue(c, r);
      JSValue parent = testing::eval(c, "p"), children = testing::eval(c, "f");
      bool ok = dom::dom_insert_children(c, parent, children, JS_UNDEFINED);
      JS_FreeValue(c, parent);
      JS_FreeValue(c, children);
      // Returning JS_EXCEPTION hands an insertion failure back to the reactive runtime as a thrown
      // error.
      return ok ? JS_UNDEFINED : JS_EXCEPTION;
    };
    JSValue computation = JS_NewCFunctionData(ctx, body, 0, 0, 1, &fn);
    // fn can be freed here because JS_NewCFunctionData keeps its own reference to its data values.
    JS_FreeValue(ctx, fn);
    reactive::create_script_computation(*rt, reactive::ScriptNodeKind::Eager, computation, JS_UNDEFINED);
  });
  // The effect runs once at creation and once for each of these three sets, which gives the four
  // texts counted below.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(run(*host, "s.set(" + std::to_string(i) + "); 0"), "0");
  size_t entries = 0;
  with_globals(*host, {"p"}, [&](JSContext* ctx, std::vector<JSValue>& v) { entries = dom::dom_child_entry_count(ctx, v[0]); });
  // The marker of the View's own children, the live region's marker and the four texts
  // (regions leave their nodes in place when disposed).
  EXPECT_EQ(entries, 6u);
}

TEST(ScriptDomRegions, AFunctionGivingAnArrayOfFunctionsRendersItsElements) {
  auto host = dom_host();
  EXPECT_EQ(run(*host, "globalThis.p = qev.View({}); globalThis.s = qev.signal('a');"
                       "globalThis.f = () => ['x', () => s()]; 0"), "0");
  insert_children(*host, "p", "f");
  EXPECT_EQ(joined(take_changes(*host)), "create 2 kind 0|text 4 \"x\"|text 6 \"a\"|insert 4 into 2|insert 6 into 2");
  EXPECT_EQ(run(*host, "s.set('b'); 0"), "0");
  // Changing `s` recreates the text for 'x' as well as the one that reads `s`, and removes both
  // old nodes.
  EXPECT_EQ(joined(take_changes(*host)),
            "text 8 \"x\"|text 10 \"b\"|remove 4|remove 6|insert 8 into 2|insert 10 into 2");
}

TEST(ScriptDomRoutines, ContainsFunctionLooksDownSixtyFourLevels) {
  auto host = dom_host();
  struct Case {
    const char* js;
    bool expected;
  } cases[] = {
      {"() => 1", true},
      {"[1, [2, [() => 3]]]", true},
      {"[1, 'a', null]", false},
      {"(() => { let a = [() => 1]; for (let i = 0; i < 59; ++i) a = [a]; return a; })()", true},   // 60 levels
      {"(() => { let a = [() => 1]; for (let i = 0; i < 69; ++i) a = [a]; return a; })()", false},  // 70 levels
      {"new Proxy([() => 1], { get(t, k) { if (k === 'length') throw new Error('no'); return t[k]; } })", false},
      {"({ 0: () => 1, length: 1 })", false},
  };
  // From the cases, a function nested 60 arrays deep is found and one nested 70 deep is not. A
  // Proxy whose `length` getter throws, and a plain array-like object, both give false.
  for (const auto& c : cases) {
    host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
      JSValue v = eval(ctx, c.js);
      ASSERT_FALSE(JS_IsException(v)) << c.js;
      EXPECT_EQ(dom::contains_function(ctx, v, 0), c.expected) << c.js;
      // contains_function must not leave the Proxy's exception pending.
      EXPECT_FALSE(exception_pending(ctx)) << c.js;
      JS_FreeValue(ctx, v);
    });
  }
}

TEST(ScriptDomRoutines, ADelegatingNodeHandsItsChildrenToItsTarget) {
  auto host = dom_host();
  EXPECT_EQ(run(*host, "globalThis.p = qev.View({}); globalThis.inner = qev.View({}); globalThis.c = qev.View({});"
                       "globalThis.stranger = qev.View({}); 0"), "0");
  append(*host, "p", "inner");
  take_changes(*host);
  with_globals(*host, {"p", "inner", "c", "stranger"}, [](JSContext* ctx, std::vector<JSValue>& v) {
    // Node 4 is `inner`, which was just appended to p (node 2).
    EXPECT_TRUE(dom::dom_set_insertion_target(ctx, v[0], 4));
    auto id_of = [&](JSValue n) {
      // resolve_slot_target is asked where child `n` of v[0] would go. The lambda maps a result
      // that is not a node to 0.
      JSValue r = dom::resolve_slot_target(ctx, v[0], n);
      auto id = dom::dom_node_id(ctx, r);
      JS_FreeValue(ctx, r);
      return id.value_or(0);
    };
    EXPECT_EQ(id_of(v[2]), 4u);  // another child goes into the target
    // When the child is the target itself, the result is the target, so a node is never redirected
    // into itself.
    EXPECT_EQ(id_of(v[1]), 4u);  // the target itself is the child
    // The real insertion of `c` (node 6) goes to the target, as the final change list shows.
    EXPECT_TRUE(dom::dom_insert_before(ctx, v[0], v[2], JS_UNDEFINED));
    // A target that is not among the node's children: the node itself.
    EXPECT_TRUE(dom::dom_set_insertion_target(ctx, v[0], 100));
    // Id 100 is not one of p's children, so resolving falls back to p itself (2).
    EXPECT_EQ(id_of(v[3]), 2u);
    JSValue plain = JS_NewObject(ctx);
    JSValue same = dom::resolve_slot_target(ctx, plain, v[2]);
    // A value that is not a node resolves to itself, and the two pointers match.
    EXPECT_EQ(JS_VALUE_GET_PTR(same), JS_VALUE_GET_PTR(plain));
    JS_FreeValue(ctx, same);
    JS_FreeValue(ctx, plain);
  });
  // One change is recorded: `c` was inserted into the target, not into p.
  EXPECT_EQ(joined(take_changes(*host)), "insert 6 into 4");
}

TEST(ScriptDomRoutines, StringArrayProps) {
  auto host = dom_host();
  struct Case {
    const char* js;
    std::vector<std::string> expected;
  } cases[] = {
      {"({ props: ['a', 1, true, null] })", {"a", "1", "true", "null"}},
      {"({ props: ['a', { toString() { throw 1; } }, 'b'] })", {"a", "b"}},
      {"({ props: 'ab' })", {}},
      {"({ get props() { throw 1; } })", {}},
      {"7", {}},
  };
  for (const auto& c : cases) {
    host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
      // The parentheses make `{...}` parse as an object literal, not as a block.
      JSValue v = eval(ctx, std::string("(") + c.js + ")");
      // Array elements are stringified one by one, and an element whose toString throws is
      // skipped. A string, a throwing getter or a non-object gives an empty list, and in none of
      // these cases is an exception left pending.
      EXPECT_EQ(dom::string_array_prop(ctx, v, "props"), c.expected) << c.js;
      EXPECT_FALSE(exception_pending(ctx)) << c.js;
      JS_FreeValue(ctx, v);
    });
  }
}

TEST(ScriptDomRoutines, PendingPairsAreTakenWithTheirIndexClamped) {
  auto host = dom_host();
  struct Case {
    const char* pair;
    std::optional<uint32_t> index;
  } cases[] = {
      {"['x', 3]", 3}, {"['x', -3]", 0}, {"['x', 1e12]", 4294967295u}, {"['x', NaN]", 0}, {"['x', 2.7]", 2},
      {"'not an object'", std::nullopt},
  };
  for (const auto& c : cases) {
    host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
      JSValue holder = eval(ctx, std::string("({ pending: ") + c.pair + " })");
      // The cases show how the index is clamped: negative and NaN become 0, 1e12 becomes the
      // largest uint32 (4294967295), and 2.7 is truncated to 2. A non-object pair gives nullopt.
      auto taken = dom::take_pending_pair(ctx, holder, "pending");
      ASSERT_EQ(taken.has_value(), c.index.has_value()) << c.pair;
      if (taken) {
        EXPECT_EQ(taken->index, *c.index) << c.pair;
        EXPECT_EQ(js_value_to_string(ctx, taken->value), "x");
        // The caller owns the value it took out and must free it.
        JS_FreeValue(ctx, taken->value);
      }
      JSAtom atom = JS_NewAtom(ctx, "pending");
      // A pair that is taken is deleted from the holder. A pair that is refused stays in place.
      EXPECT_EQ(JS_HasProperty(ctx, holder, atom), c.index ? 0 : 1) << c.pair;
      JS_FreeAtom(ctx, atom);
      JS_FreeValue(ctx, holder);
    });
  }
}

}  // namespace
}  // namespace qev_js
