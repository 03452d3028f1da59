/*
 * Checks the script functions that stand for native components. picker builds a ComponentRecord
 * with a checked value prop, render, element and children slots, a change event and, optionally,
 * two methods, and host_with loads the qev bundle and sets that record's function as the global
 * Picker. Each test runs script, then reads the queued changes through take_changes, while
 * send_native_event plays the native side by calling the node's NativeEvent handler with
 * $children, $render, $unrender or named events.
 */
#include <gtest/gtest.h>

#include "qev-js/src/components.h"
#include "qev-js/src/dom.h"
#include "qev-js/src/script_state.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using components::ComponentRecord;
using components::PropSpecKind;
using testing::joined;
using testing::make_host;
using testing::run;
using testing::run_bundle;
using testing::take_changes;

// defer_children holds children back until the native side asks for them; methods=false leaves the
// record without methods, so refs get the bare node.
std::shared_ptr<ComponentRecord> picker(bool defer_children = false, bool methods = true) {
  auto t = std::make_shared<ComponentRecord>();
  t->name = "Picker";
  t->props = {{"value", PropSpecKind::Value,
               [](const nlohmann::json& v) -> winlayer::Result<nlohmann::json, std::string> {
                 // Only the string "bad" is refused; any other value passes unchanged, and the
                 // refusal reaches script prefixed with "Picker.value: ".
                 if (v.is_string() && v == "bad") return winlayer::err(std::string("not a choice"));
                 return v;
               }},
              {"renderItem", PropSpecKind::Render, nullptr},
              {"header", PropSpecKind::Element, nullptr},
              {"footer", PropSpecKind::Element, nullptr},
              {"children", PropSpecKind::Children, nullptr}};
  t->events = {{"change"}};
  // open takes one argument and its call returns a promise; close takes none and returns null, as
  // the ref test checks.
  if (methods) t->methods = {{"open", 1, true}, {"close", 0, false}};
  t->defer_children = defer_children;
  return t;
}

std::unique_ptr<ScriptHost> host_with(std::shared_ptr<ComponentRecord> type) {
  auto host = make_host();
  auto r = run_bundle(*host,
                      "import { signal, computed, View } from 'qev';"
                      "globalThis.qev = { signal, computed, View };");
  EXPECT_EQ(r.load_error, "");
  // JS_SetPropertyStr takes over fn, so only the global object reference is freed here.
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    JSValue fn = components::component_function(ctx, type);
    JSValue global = JS_GetGlobalObject(ctx);
    JS_SetPropertyStr(ctx, global, "Picker", fn);
    JS_FreeValue(ctx, global);
  });
  // Drains the changes made while loading, so each test sees only its own.
  take_changes(*host);
  return host;
}

// Sends a native event to a node's NativeEvent handler; "none" when it has none.
std::string send_native_event(ScriptHost& host, uint32_t node, const std::string& event_js) {
  std::string out = "none";
  host.enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    JSValue handler = dom_event_handler(ctx, node, kEventNativeEvent);
    if (JS_IsUndefined(handler)) return;
    JSValue event = JS_Eval(ctx, event_js.c_str(), event_js.size(), "event.js", JS_EVAL_TYPE_GLOBAL);
    JSValue r = JS_Call(ctx, handler, JS_UNDEFINED, 1, &event);
    out = JS_IsException(r) ? "throws" : "ok";
    // The pending exception is taken and freed so the context is left without it.
    if (JS_IsException(r)) JS_FreeValue(ctx, JS_GetException(ctx));
    JS_FreeValue(ctx, r);
    JS_FreeValue(ctx, event);
    JS_FreeValue(ctx, handler);
  });
  return out;
}

TEST(ScriptComponents, PlainPropsGiveANodeAndThePropsEffect) {
  auto host = host_with(picker());
  EXPECT_EQ(run(*host, "globalThis.v = qev.signal(1); Picker({ get value() { return v(); }, style: { a: 1 } }); 0"), "0");
  // Node ids step by two from 2; the component name prop comes first, then the given props in
  // order.
  EXPECT_EQ(joined(take_changes(*host)), "create 2 kind 0|prop 2 component=\"Picker\"|prop 2 value=1|prop 2 style={\"a\":1}");
  EXPECT_EQ(send_native_event(*host, 2, "({ name: 'x' })"), "none");
  EXPECT_EQ(run(*host, "v.set(2); v.set(2); 0"), "0");
  EXPECT_EQ(joined(take_changes(*host)), "prop 2 value=2");
  // A value refused by the validator surfaces as a throw from the signal set that triggered it.
  EXPECT_EQ(run(*host, "try { v.set('bad'); } catch (e) { e.message }"), "Picker.value: not a choice");
}

TEST(ScriptComponents, SlotsFollowThePropsTableAndChildrenComeFirst) {
  auto host = host_with(picker());
  EXPECT_EQ(run(*host, "Picker({ footer: 'f', header: undefined, children: 'c' }); 0"), "0");
  // Every Element slot in the props table gets a node in table order, even header which was
  // undefined, and the children text is then inserted before the first slot, node 4.
  EXPECT_EQ(joined(take_changes(*host)),
            "create 2 kind 0|prop 2 component=\"Picker\"|"
            "create 4 kind 0|prop 4 componentSlot=\"header\"|insert 4 into 2|"
            "create 6 kind 0|prop 6 componentSlot=\"footer\"|text 8 \"f\"|insert 8 into 6|insert 6 into 2|"
            "text 10 \"c\"|insert 10 into 2 before 4");
}

TEST(ScriptComponents, RefsGetTheHandleOrTheNode) {
  auto host = host_with(picker());
  EXPECT_EQ(run(*host,
                "let got; const n = Picker({ ref: (h) => { got = h; } });"
                "[got.node === n, typeof got.open, got.open.length, got.open(3) instanceof Promise, got.close()]"),
            "[true,\"function\",1,true,null]");
  // Each method call queues a call change with the next request id and its arguments as an array.
  EXPECT_EQ(joined(take_changes(*host)),
            "create 2 kind 0|prop 2 component=\"Picker\"|call 2 open request 1 [3]|call 2 close request 2 []");
  EXPECT_EQ(run(*host, "const s = qev.signal(null); Picker({ ref: s }); typeof s().open"), "function");
  EXPECT_EQ(run(*host, "try { Picker({ ref: qev.computed(() => 1) }); } catch (e) { e.message }"),
            "a ref cannot be a memo, which is read-only: give a signal, a function or a variable");

  auto plain = host_with(picker(false, false));
  // Without methods the ref receives the node itself rather than a handle.
  EXPECT_EQ(run(*plain, "let got; const n = Picker({ ref: (h) => { got = h; } }); got === n"), "true");
}

TEST(ScriptComponents, DeferredChildrenWaitForTheNativeSide) {
  auto host = host_with(picker(true));
  EXPECT_EQ(run(*host, "Picker({ children: 'c', onChange: (d) => console.log('change ' + d) }); 0"), "0");
  // Children are held back: only the node and its component prop are queued.
  EXPECT_EQ(joined(take_changes(*host)), "create 2 kind 0|prop 2 component=\"Picker\"");
  // Giving onChange records change as an event the node listens for.
  EXPECT_EQ(script_state(host->context())->dom.component_events[2], std::vector<std::string>{"change"});
  EXPECT_EQ(send_native_event(*host, 2, "({ name: '$children', data: true })"), "ok");
  EXPECT_EQ(joined(take_changes(*host)), "text 4 \"c\"|insert 4 into 2");
  testing::LogCapture log;
  EXPECT_EQ(send_native_event(*host, 2, "({ name: 'change', data: 7 })"), "ok");
  // A named event goes to its on handler with the event data as the argument.
  EXPECT_EQ(joined(log.messages("js")), "change 7");
}

TEST(ScriptComponents, RenderRequestsRenderItemsThroughTheRenderProp) {
  auto host = host_with(picker());
  EXPECT_EQ(run(*host, "Picker({ renderItem: (item) => 'item ' + item }); 0"), "0");
  take_changes(*host);
  EXPECT_EQ(send_native_event(*host, 2, "({ name: '$render', data: { key: 'k1', prop: 'renderItem', item: 5 } })"), "ok");
  // $render calls the named render prop with item, wraps the result in a kind 5 node whose slot is
  // the key, and inserts it into the component.
  EXPECT_EQ(joined(take_changes(*host)),
            "create 4 kind 5|prop 4 componentSlot=\"k1\"|text 6 \"item 5\"|insert 6 into 4|insert 4 into 2");
  EXPECT_EQ(send_native_event(*host, 2, "({ name: '$unrender', data: { key: 'k1' } })"), "ok");
  EXPECT_EQ(joined(take_changes(*host)), "remove 4");
}

TEST(ScriptComponents, AUiSetsComponentIsImportedWithItsTables) {
  HostOptions options;
  auto record = picker();
  record->full_type_name = "app::picker::Picker";
  qev_core::element::UiSet set("app/widgets");
  set.add_component(*record);
  // The module's describe function becomes a static method on Picker, returning "picker".
  set.add_module({"Picker", false, false, {{"describe", 0, false, [](const std::vector<nlohmann::json>&) {
                                              return winlayer::Result<nlohmann::json, std::string>(nlohmann::json("picker"));
                                            }}}, {}});
  options.ui_sets.push_back(set);
  auto host = make_host(std::move(options));
  auto r = run_bundle(*host,
                      "import { Picker } from 'app/widgets';\n"
                      "let handle;\n"
                      "const node = Picker({ value: 'a', header: 'h', ref: (h) => { handle = h; } });\n"
                      "console.log(Picker.name, Picker.length, Picker.describe(), typeof handle.open, handle.node === node);\n"
                      "try { Picker({ value: 'bad' }); } catch (e) { console.log(e.message); }\n");
  EXPECT_EQ(r.load_error, "");
  EXPECT_EQ(joined(r.log), "Picker 1 picker function true|Picker.value: not a choice");
  // Slots are built before the value prop is set, and the refused second call still created node 8
  // before its value was checked.
  EXPECT_EQ(joined(take_changes(*host)),
            "create 2 kind 0|prop 2 component=\"Picker\"|create 4 kind 0|prop 4 componentSlot=\"header\"|"
            "text 6 \"h\"|insert 6 into 4|insert 4 into 2|prop 2 value=\"a\"|"
            "create 8 kind 0|prop 8 component=\"Picker\"");
}

}  // namespace
}  // namespace qev_js
