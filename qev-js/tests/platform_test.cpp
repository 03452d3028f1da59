/*
 * Tests the platform bindings of a ScriptHost: BackHandler and host.on listener lists reached
 * through the root element's event handlers, key binding lookup, QuickJsValueHost value creation,
 * VmState release, lazy globals from registered module sets, task error reports and EntryWaker
 * hooks. Most tests set up listeners with run, fire the root handler with dispatch, then read both
 * the console text of the result and host state such as platform_requests.
 */
#include <gtest/gtest.h>

#include "qev-js/src/dom.h"
#include "qev-js/src/keymap.h"
#include "qev-js/src/state.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using testing::make_host;
using testing::run;

// Calls the root element's handler of `kind` with `arg` (a script expression); the console
// text of the result, "throws: ..." or "no handler".
std::string dispatch(ScriptHost& host, uint8_t kind, const std::string& arg = "undefined") {
  // The text stays "no handler" only when node 1 has no function for kind; once a handler is
  // found, out is cleared before the call.
  std::string out = "no handler";
  host.enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // The handler is looked up on every dispatch, so adding or removing listeners between
    // dispatches changes whether one exists.
    Scoped handler(ctx, dom_event_handler(ctx, 1, kind));
    if (!JS_IsFunction(ctx, handler.get())) return;
    Scoped a(ctx, JS_Eval(ctx, arg.c_str(), arg.size(), "arg.js", JS_EVAL_TYPE_GLOBAL));
    JSValue av = a.get();
    Scoped r(ctx, JS_Call(ctx, handler, JS_UNDEFINED, 1, &av));
    out.clear();
    if (r.is_exception()) {
      Scoped e(ctx, JS_GetException(ctx));
      // Only the first line of the thrown value's text is kept, so stack lines are dropped and the
      // result reads like "throws: Error: no".
      out = "throws: " + thrown_value_text(ctx, e).substr(0, thrown_value_text(ctx, e).find('\n'));
    } else {
      console_append_value(ctx, r, out);
    }
  });
  return out;
}

std::unique_ptr<ScriptHost> host_with_platform() {
  // The bundle puts BackHandler, host and an empty calls array on the global object, so later run
  // scripts can reach them without imports.
  auto host = make_host();
  EXPECT_TRUE(host->load_bundle_source(
      "import { BackHandler } from 'qev/mobile'; import { host } from 'qev';"
      "globalThis.BackHandler = BackHandler; globalThis.host = host; globalThis.calls = [];").ok());
  return host;
}

// B is registered last and runs first. With handle true, B handles the press, A never runs and
// nothing is requested. With handle 0, B then A run, neither handles it, and one platform request
// for node 1 is queued. Calling offB twice must be harmless, and once both are off the root has no
// handler.
TEST(BackHandler, NewestListenerFirstAndTheDefaultActionWhenNoneHandles) {
  auto host = host_with_platform();
  EXPECT_EQ(dispatch(*host, kEventBackPress), "no handler");
  run(*host,
      "globalThis.offA = BackHandler.on('press', () => { calls.push('A'); return false; });"
      "globalThis.offB = BackHandler.on('press', () => { calls.push('B'); return globalThis.handle; });");
  run(*host, "globalThis.handle = true");
  dispatch(*host, kEventBackPress);
  EXPECT_EQ(run(*host, "calls"), R"(["B"])");
  EXPECT_TRUE(host->state()->platform_requests.empty());
  run(*host, "globalThis.handle = 0");
  dispatch(*host, kEventBackPress);
  EXPECT_EQ(run(*host, "calls"), R"(["B","B","A"])");
  ASSERT_EQ(host->state()->platform_requests.size(), 1u);
  EXPECT_EQ(host->state()->platform_requests[0].node, 1u);
  run(*host, "offA(); offB(); offB();");
  EXPECT_EQ(dispatch(*host, kEventBackPress), "no handler");
}

TEST(BackHandler, AThrowingListenerEndsTheDispatchWithoutDefaultAction) {
  auto host = host_with_platform();
  // The throwing listener is newest, so it runs first; the dispatch stops there, A never pushes,
  // and no default request is queued.
  run(*host, "BackHandler.on('press', () => calls.push('A')); BackHandler.on('press', () => { throw new Error('no'); });");
  EXPECT_EQ(dispatch(*host, kEventBackPress), "throws: Error: no");
  EXPECT_EQ(run(*host, "calls.length"), "0");
  EXPECT_TRUE(host->state()->platform_requests.empty());
}

TEST(BackHandler, ArgumentChecks) {
  auto host = host_with_platform();
  // The event name is compared case-sensitively. A name whose toString throws still yields
  // host.on's own message rather than the thrown 1, and both functions report length 2.
  EXPECT_EQ(run(*host, "BackHandler.on('Press', () => {})"), "throws: Error: BackHandler.on: the event is \"press\"");
  EXPECT_EQ(run(*host, "BackHandler.on('press', 1)"), "throws: Error: BackHandler.on: a function");
  EXPECT_EQ(run(*host, "host.on({ toString() { throw 1; } }, () => {})"), "throws: Error: host.on: the name is a string");
  EXPECT_EQ(run(*host, "host.on('x')"), "throws: Error: host.on: the listener is not a function");
  EXPECT_EQ(run(*host, "[BackHandler.on.length, host.on.length]"), "[2,2]");
}

TEST(HostListeners, EventsReachTheListenersOfTheirName) {
  auto host = host_with_platform();
  run(*host,
      "globalThis.off = host.on('ping', (p) => calls.push('one ' + p.n));"
      "host.on('ping', (p) => { calls.push('two'); throw new Error('first'); });"
      "host.on('ping', () => { throw new Error('second'); });"
      "host.on('other', () => calls.push('other'));");
  // The listeners run in registration order here. The first records "one 1", the second records
  // "two" and then throws, and that error ends the dispatch, so the third listener's "second" is
  // never seen and 'other' is not called.
  EXPECT_EQ(dispatch(*host, kEventHost, "({ type: 'event', event: 'ping', payload: { n: 1 } })"), "throws: Error: first");
  EXPECT_EQ(run(*host, "calls"), R"(["one 1","two"])");
  // A message whose type is not 'event', whose event is not a string, or which is not an object
  // calls no listener and returns undefined.
  for (const char* ignored : {"({ type: 'call', event: 'ping' })", "({ type: 'event', event: 5 })", "1"})
    EXPECT_EQ(dispatch(*host, kEventHost, ignored), "undefined") << ignored;
  EXPECT_EQ(run(*host, "calls.length"), "2");
}

TEST(HostListeners, TheRootHandlerFollowsTheListenerList) {
  auto host = host_with_platform();
  run(*host, "globalThis.off = host.on('a', () => {});");
  // A root handler for kEventHost exists only while at least one host listener is registered:
  // removing the last one drops it, and registering again restores it.
  EXPECT_NE(dispatch(*host, kEventHost, "({})"), "no handler");
  run(*host, "off()");
  EXPECT_EQ(dispatch(*host, kEventHost, "({})"), "no handler");
  run(*host, "host.on('a', () => {})");
  EXPECT_NE(dispatch(*host, kEventHost, "({})"), "no handler");
}

TEST(KeymapTrigger, FindsTheBindingByIdAndPassesTheKeystroke) {
  auto host = make_host();
  run(*host, "globalThis.got = []; globalThis.h = (e) => { got.push(e.keystroke); return 'r'; };");
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    VmState* st = vm_state(ctx);
    Scoped global(ctx, JS_GetGlobalObject(ctx));
    Value h(ctx, JS_GetPropertyStr(ctx, global, "h"));
    // The bindings are pushed straight into VmState, so the test sees only the lookup. The handler
    // receives an event whose keystroke is the binding's text, and its return value is passed
    // back.
    st->key_bindings.push_back({"Ctrl+K", h, 3});
    st->key_bindings.push_back({"Esc", h, 0});
    js_define_named_property(ctx, global, "trigger", keymap_trigger_function(ctx));
  });
  // 3.7 reaches the binding with id 3 and -2 the one with id 0, while 9 matches nothing and
  // returns null. The function is named onKeyCommand and has length 1.
  EXPECT_EQ(run(*host, "[trigger(3.7), trigger(-2), trigger(9), trigger.name, trigger.length]"),
            R"(["r","r",null,"onKeyCommand",1])");
  EXPECT_EQ(run(*host, "got"), R"(["Ctrl+K","Esc"])");
}

TEST(ValueHost, NodesByIdStringsAndObjects) {
  auto host = make_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    QuickJsValueHost values{ctx};
    JSValue root = values.node_object(1);
    EXPECT_TRUE(JS_IsObject(root));
    JS_FreeValue(ctx, root);
    // In a fresh host only node 1 yields an object; ids 0, 2, 3 and 4000 give null. The caller
    // frees each returned value.
    for (uint32_t id : {0u, 2u, 3u, 4000u}) EXPECT_TRUE(JS_IsNull(values.node_object(id))) << id;
    auto s = values.new_string("text");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(js_value_to_string(ctx, s.value()), "text");
    JS_FreeValue(ctx, s.value());
    auto o = values.new_object();
    ASSERT_TRUE(o.ok());
    EXPECT_TRUE(JS_IsObject(o.value()));
    JS_FreeValue(ctx, o.value());
    EXPECT_FALSE(values.exception_pending);
  });
}

TEST(ValueHost, AStringPastTheHeapLimitLeavesTheExceptionPending) {
  ScriptLimits limits;
  // The heap limit is 8 MiB and the string is 16 MiB, so creating it must fail inside the engine.
  limits.heap_limit = 8u << 20;
  HostOptions o;
  o.limits = limits;
  auto host = make_host(std::move(o));
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    QuickJsValueHost values{ctx};
    std::string big(16u << 20, 'x');
    auto s = values.new_string(big);
    ASSERT_FALSE(s.ok());
    // The failure carries a generic message, sets exception_pending, and leaves the engine's
    // exception in the context for the caller to take and free.
    EXPECT_EQ(s.error(), "a JS exception was thrown");
    EXPECT_TRUE(values.exception_pending);
    JSValue pending = JS_GetException(ctx);
    EXPECT_FALSE(JS_IsNull(pending));
    JS_FreeValue(ctx, pending);
  });
}

TEST(VmState, ReleaseIsHarmlessWithoutARecordAndClearsThePointerFirst) {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  // Releasing a context that has no installed record must do nothing.
  vm_state_release(ctx);
  vm_state_install(ctx, std::make_shared<HostState>(), {}, {});
  bool hook_ran = false;
  vm_state(ctx)->host->release_hooks.push_back([&] { hook_ran = true; });
  // With a record installed, release runs the host's release hooks and afterwards vm_state returns
  // null.
  vm_state_release(ctx);
  EXPECT_TRUE(hook_ran);
  EXPECT_EQ(vm_state(ctx), nullptr);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}

TEST(LazyGlobals, ProcessIsTheDefaultModuleOfTheProcessSetOnFirstTouch) {
  qev_core::element::UiSet process_set("process");
  // A module set named "process" whose module is flagged true, true with a platform property of
  // "win32".
  process_set.add_module({"Process", true, true, {}, {{"platform", "win32"}}});
  set_host_module_sets({process_set});
  auto host = make_host();
  // Until the first read, globalThis.process is an accessor. Reading it installs the module as a
  // plain data property, so the getter is gone afterwards and every later read yields the same
  // object.
  EXPECT_EQ(run(*host, "Object.getOwnPropertyDescriptor(globalThis, 'process').get !== undefined"), "true");
  EXPECT_EQ(run(*host, "process.platform"), "win32");
  EXPECT_EQ(run(*host, "process === process && Object.getOwnPropertyDescriptor(globalThis, 'process').get"),
            "undefined");
  auto second = make_host();
  // In the second host, assigning to process replaces the value instead of failing.
  EXPECT_EQ(run(*second, "process = 5; process"), "5");
  // The module sets are cleared so hosts made by later tests do not get the process global.
  set_host_module_sets({});
}

TEST(TaskErrors, ReportedWithTheNullFlagAndNothingOnSuccess) {
  auto reports = std::make_shared<testing::Reports>();
  auto host = make_host();
  host->set_error_sink(std::make_unique<testing::CapturingSink>(reports));
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // std::nullopt reports nothing. A thrown null reports with flag true, a thrown 3 reports
    // "thrown number 3" with false, and a TaskError with false and a message reports that message
    // with false.
    report_task_error(*host, ctx, std::nullopt);
    JS_Throw(ctx, JS_NULL);
    report_task_error(*host, ctx, TaskError{true, ""});
    JS_Throw(ctx, JS_NewInt32(ctx, 3));
    report_task_error(*host, ctx, TaskError{true, ""});
    report_task_error(*host, ctx, TaskError{false, "native failure"});
  });
  ASSERT_EQ(reports->items.size(), 3u);
  EXPECT_TRUE(reports->items[0].second);
  EXPECT_EQ(reports->items[1], (std::pair<std::string, bool>{"thrown number 3", false}));
  EXPECT_EQ(reports->items[2], (std::pair<std::string, bool>{"native failure", false}));
}

TEST(EntryWaker, WakesThroughTheInstalledHookOnly) {
  auto cell = std::make_shared<EntryWakeHook>();
  EntryWaker waker = cell;
  // Before a hook is installed, wake does nothing.
  waker->wake();  // no hook: nothing
  int woken = 0;
  cell->install(std::make_shared<std::function<void()>>([&] { ++woken; }));
  // Copies share the same hook cell, so install and clear act on every copy: two wakes count, and
  // the wake after clear does not.
  EntryWaker copy = waker;
  copy->wake();
  waker->wake();
  cell->clear();
  copy->wake();
  EXPECT_EQ(woken, 2);
  std::weak_ptr<const EntryWakeHook> weak = cell;
  cell.reset();
  waker.reset();
  // The weak pointer shows the cell stays alive while any waker copy holds it, even after the
  // creating pointer is reset.
  EXPECT_FALSE(weak.expired());
  copy.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qev_js
