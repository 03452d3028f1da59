/*
 * Tests the native scope helpers of the reactive runtime. Each test calls them inside a host
 * entry, then checks the console lines and change records the host collected. scope_host loads a
 * bundle that puts the qev exports and a log helper on globalThis, so the C++ side can reach them
 * through global_value. Scopes made by new_script_scope or run_in_new_script_scope run their
 * cleanups when dispose_script_node ends them. take_changes drains the records, so a test calls it
 * to start from an empty list.
 */
#include <gtest/gtest.h>

#include "qev-js/src/dom/node.h"
#include "qev-js/src/reactive/scope.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/script_state.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using namespace reactive;
using testing::joined;
using testing::LogCapture;
using testing::make_host;
using testing::run;
using testing::run_bundle;
using testing::take_changes;

// A load error fails the calling test, but the host is still returned. Changes recorded while
// loading the bundle are dropped, so the caller starts with none.
std::unique_ptr<ScriptHost> scope_host() {
  auto host = make_host();
  auto r = run_bundle(*host,
                      "import { signal, effect, cleanup, View, mount } from 'qev';"
                      "globalThis.qev = { signal, effect, cleanup, View, mount };"
                      "globalThis.log = (...a) => console.log(a.map(String).join(' '));");
  EXPECT_EQ(r.load_error, "");
  take_changes(*host);
  return host;
}

// The caller owns the returned value, which is an exception value rather than a thrown error if
// the script throws.
JSValue global_value(JSContext* ctx, const char* js) {
  return JS_Eval(ctx, js, strlen(js), "value.js", JS_EVAL_TYPE_GLOBAL);
}

TEST(ScriptScopes, ARenderUnderADisposedParentHasNoOwnerAndOutlivesIt) {
  auto host = scope_host();
  LogCapture log;
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    auto& rt = *script_runtime(ctx);
    // The parent is disposed before the render, so the new scope is asked to attach to a node that
    // is already dead.
    uint32_t parent = new_script_scope(rt);
    dispose_script_node(rt, parent);
    Scoped component(ctx, global_value(ctx, "(props) => { qev.cleanup(() => log('scope cleaned')); "
                                            "qev.effect(() => log('effect')); log('render', props.x); return 'hi'; }"));
    Scoped props(ctx, global_value(ctx, "({ x: 1 })"));
    auto [scope, node] = run_in_new_script_scope(rt, parent, [&] { return component_render(ctx, component, props, "Card"); });
    EXPECT_FALSE(JS_IsException(node));
    JS_FreeValue(ctx, node);
    ASSERT_TRUE(rt.is_node(scope));
    // A disposed parent gives the new scope no owner. Neither the parent nor an unrelated scope's
    // disposal can end it; only the explicit disposal below runs its cleanup, which is why 'scope
    // cleaned' is logged last.
    EXPECT_EQ(rt.nodes[scope].owner, kNoNode);
    uint32_t other = new_script_scope(rt);
    dispose_script_node(rt, other);
    EXPECT_FALSE(rt.nodes[scope].disposed);
    dispose_script_node(rt, scope);
  });
  // The effect waits for the render's batch to close, after the component returned.
  EXPECT_EQ(joined(log.messages("js")), "render 1|effect|scope cleaned");
  EXPECT_EQ(joined(take_changes(*host)),
            "create 2 kind 0|prop 2 componentRender=\"Card\"|text 4 \"hi\"|insert 4 into 2");
}

// Each case checks req.closed and the counter after one close step with reason escape. With a
// listener, 2 becomes 3; a non-numeric 'x' ends at 1; a throwing listener leaves closed unset and
// the counter at 5; and 2147483647 reaches 2147483648.
TEST(ScriptScopes, ModalCloseStep) {
  struct Case {
    const char* props;
    const char* counter;
    const char* expected;  // request.closed and the counter afterwards
  } cases[] = {
      {"({ onOpenChange: (c) => log(c.open, c.reason) })", "2", "true 3"},
      {"({})", "'x'", "true 1"},
      {"({ onOpenChange: () => { throw new Error('no'); } })", "5", "undefined 5"},
      {"({})", "2147483647", "true 2147483648"},
  };
  for (const auto& c : cases) {
    auto host = scope_host();
    EXPECT_EQ(run(*host, std::string("globalThis.req = {}; globalThis.count = qev.signal(") + c.counter +
                             "); globalThis.props = " + c.props + "; 0"),
              "0");
    host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
      Scoped props(ctx, global_value(ctx, "props"));
      Scoped req(ctx, global_value(ctx, "req"));
      Scoped count(ctx, global_value(ctx, "count"));
      auto& rt = *script_runtime(ctx);
      JSValue r = JS_UNDEFINED;
      in_script_batch(rt, [&] { r = modal_close_step(ctx, props, req, count, "escape"); });
      // The throwing case leaves a pending exception on the context, so it is taken and freed
      // here.
      if (JS_IsException(r)) JS_FreeValue(ctx, JS_GetException(ctx));
      JS_FreeValue(ctx, r);
    });
    EXPECT_EQ(run(*host, "req.closed + ' ' + count()"), c.expected) << c.props;
  }
}

TEST(ScriptScopes, ListSlotsAndModalHeaders) {
  auto host = scope_host();
  EXPECT_EQ(run(*host, "globalThis.list = qev.View({}); globalThis.lp = { empty: () => 'nothing' }; 0"), "0");
  take_changes(*host);
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    auto& rt = *script_runtime(ctx);
    Scoped list(ctx, global_value(ctx, "list"));
    Scoped lp(ctx, global_value(ctx, "lp"));
    // kNoNode gives the slot's scope no parent, so it must be disposed by hand once the checks are
    // done.
    auto [scope, slot] = run_in_new_script_scope(rt, kNoNode, [&] { return list_slot(ctx, list, lp, "empty", "empty"); });
    EXPECT_FALSE(JS_IsException(slot));
    JS_FreeValue(ctx, slot);
    Scoped header_value(ctx, JS_NewString(ctx, "title"));
    JSValue header = modal_header(ctx, JS_NewString(ctx, "Hello"), header_value);
    EXPECT_FALSE(JS_IsException(header));
    JS_FreeValue(ctx, header);
    dispose_script_node(rt, scope);
  });
  EXPECT_EQ(joined(take_changes(*host)),
            "create 4 kind 5|prop 4 slot=\"empty\"|insert 4 into 2|text 6 \"nothing\"|insert 6 into 4|"
            "create 8 kind 10|prop 8 headerSlot=\"title\"|text 10 \"Hello\"|insert 10 into 8");
}

// Two row scopes under one owner each register a cleanup and are pushed with their keys. Disposing
// the owner runs the disposer registered under it, and the rows clean up in push order, a then b.
TEST(ScriptScopes, EachRowsAreDisposedInOrderWithTheirOwner) {
  auto host = scope_host();
  LogCapture log;
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    auto& rt = *script_runtime(ctx);
    uint32_t owner = new_script_scope(rt);
    Scoped rows(ctx, dom::each_rows_new(ctx));
    for (const char* key : {"a", "b"}) {
      auto [scope, ok] = run_in_new_script_scope(rt, owner, [&] {
        std::string js = std::string("qev.cleanup(() => log('row ") + key + "')); 0";
        JS_FreeValue(ctx, global_value(ctx, js.c_str()));
        return true;
      });
      Scoped k(ctx, JS_NewString(ctx, key));
      EXPECT_TRUE(ok && dom::each_rows_push(ctx, rows, scope, k));
    }
    run_under_script_owner(rt, owner, [&] { return dom::each_rows_register_disposer(ctx, rows); });
    dispose_script_node(rt, owner);
  });
  EXPECT_EQ(joined(log.messages("js")), "row a|row b");
}

// A failing mount disposes the scope it made. The cleanup registered before the throw runs, and
// the error reaches the caller with its message unchanged.
TEST(ScriptScopes, MountRendersIntoTheTargetAndDisposesItsScopeOnFailure) {
  auto host = scope_host();
  EXPECT_EQ(run(*host, "globalThis.root = qev.View({}); qev.mount((p) => 'app ' + p.n, root, { n: 1 }); 0"), "0");
  EXPECT_EQ(joined(take_changes(*host)), "create 2 kind 0|text 4 \"app 1\"|insert 4 into 2");
  LogCapture log;
  EXPECT_EQ(run(*host,
                "try { qev.mount(() => { qev.cleanup(() => log('cleaned')); throw new Error('broken'); }, root); }"
                "catch (e) { e.message }"),
            "broken");
  EXPECT_EQ(joined(log.messages("js")), "cleaned");
}

}  // namespace
}  // namespace qev_js
