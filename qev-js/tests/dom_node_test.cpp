/*
 * Checks the script node constructors and node methods, each against the change list that
 * take_changes drains: create with a kind, prop, text, insert, remove, command and measure
 * entries. dom_host gives a fresh host with qev's constructors exposed, and the tests cover
 * reactive props and children, If, the nesting bound, command payloads, refusals, refs, request
 * ids and the change limit.
 */
#include <gtest/gtest.h>

#include "qev-js/src/script_state.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using testing::joined;
using testing::run;
using testing::take_changes;

constexpr const char* kPrelude =
    "import { signal, computed, effect, View, Text, ScreenEffect } from 'qev';\n"
    "globalThis.qev = { signal, computed, effect, View, Text, ScreenEffect };\n"
    "globalThis.log = (...a) => console.log(a.map(String).join(' '));\n";

std::unique_ptr<ScriptHost> dom_host() { return testing::prelude_host(kPrelude); }

TEST(ScriptDom, ConstructorsRecordTheirChanges) {
  struct Case {
    const char* js;
    const char* changes;
  } cases[] = {
      {"qev.View({ children: 'a' })", "create 2 kind 0|text 4 \"a\"|insert 4 into 2"},
      {"qev.ScreenEffect({ children: 'a' })", "create 2 kind 8|prop 2 children=\"a\""},
      {"qev.Text({ children: [1, null, [true, 'b'], 2n] })",
       "create 2 kind 1|text 4 \"1\"|text 6 \"b\"|text 8 \"2\"|insert 4 into 2|insert 6 into 2|insert 8 into 2"},
      {"qev.View({ id: 'x', style: { width: 3 }, children: qev.Text({}) })",
       "create 2 kind 1|create 4 kind 0|prop 4 id=\"x\"|prop 4 style={\"width\":3}|insert 2 into 4"},
      {"qev.View({ children: () => 'f' })", "create 2 kind 0|text 4 \"f\"|insert 4 into 2"},
      {"If({ when: false, children: 'yes' }); qev.View({ children: If({ get when() { return false; }, children: 'yes' }) })",
       "create 2 kind 0"},
      {"qev.View({ children: If({ when: 0, children: 'yes', else: 'no' }) })",
       "create 2 kind 0|text 4 \"no\"|insert 4 into 2"},
  };
  // View makes kind 0, Text kind 1 and ScreenEffect kind 8, which keeps its children as a prop.
  // Nested child arrays are flattened, null and true are dropped and a bigint becomes text; a node
  // passed as a child is created before its parent, and an If whose when is falsy gives nothing or
  // its else.
  for (const auto& c : cases) {
    auto host = dom_host();
    EXPECT_EQ(run(*host, std::string(c.js) + "; 0"), "0") << c.js;
    EXPECT_EQ(joined(take_changes(*host)), c.changes) << c.js;
  }
}

TEST(ScriptDom, ReactiveChildrenAndPropsFollowTheirSignals) {
  auto host = dom_host();
  EXPECT_EQ(run(*host, "globalThis.s = qev.signal('a'); qev.View({ title: () => s(), children: [() => s()] }); 0"), "0");
  EXPECT_EQ(joined(take_changes(*host)), "create 2 kind 0|prop 2 title=\"a\"|text 4 \"a\"|insert 4 into 2");
  EXPECT_EQ(run(*host, "s.set('b'); 0"), "0");
  // The title prop updates in place, but the reactive child is replaced: new text node 6 is made,
  // 4 removed, then 6 inserted.
  EXPECT_EQ(joined(take_changes(*host)), "prop 2 title=\"b\"|text 6 \"b\"|remove 4|insert 6 into 2");
}

TEST(ScriptDom, IfRendersAgainOnlyWhenTruthinessChanges) {
  auto host = dom_host();
  EXPECT_EQ(run(*host, "globalThis.w = qev.signal(0); qev.View({ children: If({ get when() { return w(); }, children: 'on' }) }); 0"),
            "0");
  EXPECT_EQ(joined(take_changes(*host)), "create 2 kind 0");
  EXPECT_EQ(run(*host, "w.set(1); 0"), "0");
  EXPECT_EQ(joined(take_changes(*host)), "text 4 \"on\"|insert 4 into 2");
  EXPECT_EQ(run(*host, "w.set(2); 0"), "0");
  // Going from 1 to 2 keeps when truthy, so nothing is rendered again.
  EXPECT_EQ(joined(take_changes(*host)), "");
  EXPECT_EQ(run(*host, "w.set(0); 0"), "0");
  EXPECT_EQ(joined(take_changes(*host)), "remove 4");
}

TEST(ScriptDom, ChildrenNestingIsBounded) {
  auto host = dom_host();
  const char* nest = "globalThis.nest = (n) => { let v = 'x'; for (let i = 0; i < n; i++) v = [v]; return v; }; 0";
  EXPECT_EQ(run(*host, nest), "0");
  EXPECT_EQ(run(*host, "qev.View({ children: nest(64) }) !== undefined"), "true");
  // 64 levels of nested arrays are accepted and 65 are refused.
  EXPECT_EQ(run(*host, "try { qev.View({ children: nest(65) }); } catch (e) { e.name + ': ' + e.message }"),
            "TypeError: qev: children nested too deeply");
}

TEST(ScriptDom, NodeCommandsShapeTheirPayloads) {
  struct Case {
    const char* call;
    const char* change;  // empty: nothing queued
  } cases[] = {
      {"n.setSelection(5)", "command 2 SetSelection { start: 5, end: 5 }"},
      {"n.setSelection(2, undefined)", "command 2 SetSelection { start: 2, end: 2 }"},
      {"n.setSelection(1.5, 3)", "command 2 SetSelection { start: 1, end: 3 }"},
      {"n.scrollToOffset({ offset: 120, animated: false })",
       "command 2 ScrollTo { x: 120.0, y: 120.0, animated: false }"},
      {"n.scrollToOffset(120)", "command 2 ScrollTo { x: 0.0, y: 0.0, animated: true }"},
      {"n.scrollToEnd()", "command 2 ScrollToEnd { animated: true }"},
      {"n.scrollToEnd({ animated: false })", "command 2 ScrollToEnd { animated: false }"},
      {"n.command('zoom', [1, 2])", "command 2 Native { name: \"zoom\", args: [1,2] }"},
      {"n.command('zoom')", "command 2 Native { name: \"zoom\", args: null }"},
      {"n.focus()", "command 2 Focus"},
      {"n.seek(2.5)", "command 2 Seek(2.5)"},
      {"n.scrollToIndex({ index: -3 })", "command 2 ScrollToIndex { index: 0, view_position: 0.0, view_offset: 0.0, animated: true }"},
      {"n.injectJavaScript('go()')", "command 2 InjectJavaScript(\"go()\")"},
      {"n.sendInput('nothing usable')", ""},
      {"n.measure(); n.measure()", "measure 2 request 1|measure 2 request 2"},
  };
  // setSelection gives end the start when it is absent and cuts fractions; scrollToOffset with an
  // object uses offset for both axes, while a bare number yields zeros; scrollToIndex clamps a
  // negative index to 0; an unusable sendInput queues nothing; each measure takes the next request
  // id.
  for (const auto& c : cases) {
    auto host = dom_host();
    EXPECT_EQ(run(*host, "globalThis.n = qev.View({}); 0"), "0");
    take_changes(*host);
    EXPECT_EQ(run(*host, std::string(c.call) + "; 0"), "0") << c.call;
    EXPECT_EQ(joined(take_changes(*host)), c.change) << c.call;
  }
}

TEST(ScriptDom, RefusalMessages) {
  struct Case {
    const char* js;
    const char* thrown;
  } cases[] = {
      {"qev.View({}).focus.call({})", "TypeError: qev: not a node"},
      {"qev.View({}).scrollToIndex({ index: 'x' })", "TypeError: cannot convert a string to a 64-bit float"},
      {"qev.View({ ref: qev.computed(() => 1) })",
       "TypeError: a ref cannot be a memo, which is read-only: give a signal, a function or a variable"},
      {"qev.View({}).scrollToIndex({ get index() { throw new RangeError('getter'); } })", "RangeError: getter"},
  };
  for (const auto& c : cases) {
    auto host = dom_host();
    // Each case reports the thrown error's name and message, or none if nothing threw; a getter's
    // own error passes through unchanged.
    EXPECT_EQ(run(*host, std::string("try { ") + c.js + "; 'none' } catch (e) { e.name + ': ' + e.message }"),
              c.thrown)
        << c.js;
  }
}

TEST(ScriptDom, RefsReceiveTheNode) {
  auto host = dom_host();
  // A signal ref is set to the node, and a function ref is called with it.
  EXPECT_EQ(run(*host, "const r = qev.signal(null); const v = qev.View({ ref: r }); r() === v"), "true");
  EXPECT_EQ(run(*host, "let got; const w = qev.View({ ref: (n) => { got = n; } }); got === w"), "true");
}

TEST(ScriptDom, RequestIdsSkipZeroAndTheChangeListIsBounded) {
  auto host = dom_host();
  EXPECT_EQ(run(*host, "globalThis.n = qev.View({}); 0"), "0");
  take_changes(*host);
  // With the counter at its maximum, the next request id wraps past 0 to 1.
  script_state(host->context())->dom.request_counter = 0xffffffff;
  EXPECT_EQ(run(*host, "n.measure() instanceof Promise"), "true");
  EXPECT_EQ(joined(take_changes(*host)), "measure 2 request 1");

  script_state(host->context())->dom.change_limit = 2;
  // With the limit at 2, the third change throws a RangeError while the two queued before it are
  // kept.
  EXPECT_EQ(run(*host, "n.focus(); n.blur(); try { n.focus(); } catch (e) { e.name + ': ' + e.message }"),
            "RangeError: the app made more than 2 changes at once and was stopped");
  EXPECT_EQ(joined(take_changes(*host)), "command 2 Focus|command 2 Blur");
}

}  // namespace
}  // namespace qev_js
