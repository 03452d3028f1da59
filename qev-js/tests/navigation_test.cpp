/*
 * Checks the building blocks of pages and dialogs by binding them as global script functions on a
 * host built with a given Environment. Script then runs against those functions, and its results,
 * console logs and tree changes are compared. nav_host applies the environment and installs the
 * bindings and safeAreaInsets. It also loads a bundle that puts signal, effect and View on the
 * global object and defines log, whose output LogCapture reads under "js". The tests cover nav
 * stack methods, safe-area insets, header slots, the dialog tree, backdrop and slide decisions,
 * and dismissal.
 */
#include <gtest/gtest.h>

#include "qev-js/src/env.h"
#include "qev-js/src/navigation.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using qev_core::element::environment_default;
using testing::joined;
using testing::LogCapture;
using testing::make_host;
using testing::run;
using testing::run_bundle;

// A missing argument reads as undefined, so each binding can be called with fewer arguments. The
// value is returned without duplication.
JSValue arg(int argc, JSValueConst* argv, int i) { return i < argc ? argv[i] : JS_UNDEFINED; }

// Test bindings of the pieces that pages and dialogs are built from.
JSValue js_insets(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  // JS_ToBool gives -1 on an exception, and the > 0 test turns that into false.
  return safe_area_insets_computed(ctx, arg(argc, argv, 0), JS_ToBool(ctx, arg(argc, argv, 1)) > 0);
}
JSValue js_provide(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return safe_area_provide(ctx, arg(argc, argv, 0), arg(argc, argv, 1));
}
JSValue js_page_slot(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return nav_page_slot(ctx, arg(argc, argv, 0), arg(argc, argv, 1));
}
JSValue js_dialog_flags(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto backdrop = dialog_has_backdrop(ctx, arg(argc, argv, 0));
  auto slides = dialog_slides_in(ctx, arg(argc, argv, 0));
  // If either read fails, its exception is left pending and reported through JS_EXCEPTION.
  if (!backdrop || !slides) return JS_EXCEPTION;
  std::string text = std::string(*backdrop ? "backdrop" : "none") + (*slides ? " slides" : " still");
  return JS_NewString(ctx, text.c_str());
}
JSValue js_backdrop_class(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return dialog_backdrop_class(ctx, arg(argc, argv, 0));
}
JSValue js_dismiss(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto reason = js_value_to_string(ctx, arg(argc, argv, 3));
  // The reason is converted before dialog_dismiss runs, so a failed conversion skips the dismissal
  // entirely.
  if (!reason) return JS_EXCEPTION;
  return dialog_dismiss(ctx, arg(argc, argv, 0), arg(argc, argv, 1), arg(argc, argv, 2), *reason);
}

std::unique_ptr<ScriptHost> nav_host(const Environment& env = environment_default()) {
  auto host = make_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // env_update is expected to report nothing for the given environment.
    EXPECT_FALSE(env_update(ctx, env));
    Scoped global(ctx, JS_GetGlobalObject(ctx));
    std::pair<const char*, JSCFunction*> fns[] = {{"insets", js_insets},       {"provide", js_provide},
                                                  {"dialogFlags", js_dialog_flags}, {"backdropClass", js_backdrop_class},
                                                  {"dismiss", js_dismiss},     {"createNavStack", js_create_nav_stack},
                                                  {"pageSlot", js_page_slot},     {"Dialog", js_dialog}};
    // Every binding is registered with a declared length of 2, whatever its real arity.
    for (auto [name, fn] : fns) JS_SetPropertyStr(ctx, global, name, JS_NewCFunction(ctx, fn, name, 2));
    JS_SetPropertyStr(ctx, global, "safeAreaInsets", native_export_by_name(ctx, "safeAreaInsets"));
  });
  auto r = run_bundle(*host,
                      "import { signal, effect, context, View } from 'qev';"
                      "Object.assign(globalThis, { signal, effect, View });"
                      "globalThis.log = (...a) => console.log(a.map(String).join(' '));");
  // An empty load_error means the bundle loaded.
  EXPECT_EQ(r.load_error, "");
  return host;
}

// Notes from the log below. remove(a) drops the route by identity. pop(10) stops at the root,
// leaving ["home"]. pop(NaN) and pop(-1) leave the routes as they are, but still rerun the effect,
// so ["x","y","z"] is logged three times. The last entry shows push.length is 1 and
// popToRoot.length is 0.
TEST(NavStacks, RoutesFollowTheMethods) {
  auto host = nav_host();
  EXPECT_EQ(run(*host, "try { createNavStack('a') } catch (e) { e.name + ': ' + e.message }"),
            "TypeError: createNavStack: an array of routes");
  EXPECT_EQ(run(*host, "try { createNavStack() } catch (e) { e.message }"), "createNavStack: an array of routes");
  // The entries live in a hidden property that is not enumerable, writable or configurable, so
  // Object.keys lists only the methods.
  EXPECT_EQ(run(*host,
                "const s = createNavStack([]); const d = Object.getOwnPropertyDescriptor(s, '__qevEntries');"
                "[JSON.stringify(s.routes()), Object.keys(s).join(), d.enumerable, d.writable, d.configurable].join(' ')"),
            "[] push,pop,popToRoot,replace,setRoutes,remove,routes false false false");
  LogCapture capture;
  EXPECT_EQ(run(*host,
                "globalThis.nav = createNavStack(['home']); effect(() => log(JSON.stringify(nav.routes())));"
                "const a = { id: 'a' };"
                "nav.push('list'); nav.push(a); nav.push('detail'); nav.pop(); nav.remove(a); nav.replace('other');"
                "nav.pop(10); nav.setRoutes(['x', 'y', 'z']); nav.pop(NaN); nav.pop(-1); nav.pop(); nav.popToRoot();"
                "log([nav.push.length, nav.popToRoot.length].join()); 0"),
            "0");
  EXPECT_EQ(joined(capture.messages("js")),
            "[\"home\"]|[\"home\",\"list\"]|[\"home\",\"list\",{\"id\":\"a\"}]|"
            "[\"home\",\"list\",{\"id\":\"a\"},\"detail\"]|[\"home\",\"list\",{\"id\":\"a\"}]|[\"home\",\"list\"]|"
            "[\"home\",\"other\"]|[\"home\"]|[\"x\",\"y\",\"z\"]|[\"x\",\"y\",\"z\"]|[\"x\",\"y\",\"z\"]|"
            "[\"x\",\"y\"]|[\"x\"]|1,0");
}

TEST(NavStacks, SafeAreaInsetsOfPagesAndDialogs) {
  auto env = environment_default();
  // The environment's insets are top 20, right 1, bottom 2, left 3.
  env.safe_area_insets = {20, 1, 2, 3};
  auto host = nav_host(env);
  // With own null, passing true zeroes the top inset and false keeps all four. Once own holds a
  // value, that value is returned exactly as set, as the next check shows.
  EXPECT_EQ(run(*host, "globalThis.own = signal(null);"
                       "JSON.stringify([insets(own, true)(), insets(own, false)()])"),
            "[{\"right\":1,\"bottom\":2,\"left\":3,\"top\":0},{\"top\":20,\"right\":1,\"bottom\":2,\"left\":3}]");
  EXPECT_EQ(run(*host, "const i = insets(own, true); own.set({ top: 5 }); JSON.stringify(i())"), "{\"top\":5}");
  // Inside a provider the safe area's accessor gives way to the provided value.
  EXPECT_EQ(run(*host, "let seen; provide('provided', () => () => { seen = safeAreaInsets(); return View({}); });"
                       "[seen, JSON.stringify(safeAreaInsets()())].join(' ')"),
            "provided {\"top\":20,\"right\":1,\"bottom\":2,\"left\":3}");
}

TEST(NavStacks, HeaderSlots) {
  auto host = nav_host();
  // Earlier changes are discarded, so the emptiness check below sees only the slots.
  testing::take_changes(*host);
  // A slot returning null, undefined or false gives null, which join prints as empty. It also
  // emits no tree changes.
  EXPECT_EQ(run(*host, "[pageSlot(() => null, 'title'), pageSlot(() => undefined, 'title'), pageSlot(() => false, 'title')].join()"),
            ",,");
  EXPECT_TRUE(testing::take_changes(*host).empty());
  // An exception from the slot function reaches the caller unchanged.
  EXPECT_EQ(run(*host, "try { pageSlot(() => { throw new Error('slot'); }, 'title') } catch (e) { e.message }"), "slot");
  EXPECT_EQ(run(*host, "pageSlot(() => 'Inbox', 'title') !== null"), "true");
  auto changes = joined(testing::take_changes(*host));
  // A string slot creates a node tagged with its slot name that holds the text.
  EXPECT_NE(changes.find("headerSlot=\"title\""), std::string::npos) << changes;
  EXPECT_NE(changes.find("\"Inbox\""), std::string::npos) << changes;
}

// Drops any earlier changes first, so the joined text covers only this script's changes.
std::string dialog_changes(ScriptHost& host, const std::string& js) {
  testing::take_changes(host);
  EXPECT_EQ(run(host, js), "undefined") << js;
  return joined(testing::take_changes(host));
}

TEST(Dialogs, TheDialogTree) {
  auto host = nav_host();
  // Without a backdrop: the root (kind 9) holds the content (kind 0); no slide.
  std::string plain = dialog_changes(*host, "globalThis.d = Dialog({ class: 'card', title: 'Hi', children: 'Body' }); d(); undefined");
  EXPECT_NE(plain.find("kind 9"), std::string::npos) << plain;
  EXPECT_NE(plain.find("title=\"Hi\""), std::string::npos) << plain;
  EXPECT_NE(plain.find("class=\"card\""), std::string::npos) << plain;
  EXPECT_NE(plain.find("\"Body\""), std::string::npos) << plain;
  EXPECT_EQ(plain.find("absolute inset-0"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("animation=\"fade\""), std::string::npos) << plain;
  // With a backdrop it slides: the root fades and the backdrop carries its class.
  std::string framed = dialog_changes(*host, "globalThis.f = Dialog({ backdropClass: 'bg-black/50', backdropTestID: 'bd' }); f(); undefined");
  EXPECT_NE(framed.find("animation=\"fade\""), std::string::npos) << framed;
  EXPECT_NE(framed.find("class=\"absolute inset-0 bg-black/50\""), std::string::npos) << framed;
  EXPECT_NE(framed.find("testID=\"bd\""), std::string::npos) << framed;
  // backdropClass is used for the backdrop's class and is not passed on as an attribute.
  EXPECT_EQ(framed.find("backdropClass"), std::string::npos) << framed;
  // Closed dialogs yield null; opening again shows it.
  EXPECT_EQ(run(*host, "const open = signal(false); const props = { get open() { return open(); } };"
                       "const g = Dialog(props); const first = g(); open.set(true); [first, g() !== null].join()"),
            ",true");
}

// A backdrop exists when backdropClass or backdropStyle is non-null. It slides unless animation is
// a non-'slide' string, or style.translate is non-null. An animation whose toString throws counts
// as still, and nothing is left thrown.
TEST(Dialogs, BackdropAndSlideDecisions) {
  auto host = nav_host();
  struct Row {
    const char* props;
    const char* flags;
  } rows[] = {
      {"{}", "none still"},
      {"undefined", "none still"},
      {"{ backdropClass: null, backdropStyle: undefined }", "none still"},
      {"{ backdropClass: 'bg-black/50' }", "backdrop slides"},
      {"{ backdropStyle: {}, animation: 'slide' }", "backdrop slides"},
      {"{ backdropStyle: {}, animation: 'fade' }", "backdrop still"},
      {"{ backdropStyle: {}, animation: { toString() { throw 1; } } }", "backdrop still"},
      {"{ backdropStyle: {}, style: { translate: null } }", "backdrop slides"},
      {"{ backdropStyle: {}, style: { translate: [0, 4] } }", "backdrop still"},
  };
  for (const auto& r : rows) EXPECT_EQ(run(*host, std::string("dialogFlags(") + r.props + ")"), r.flags) << r.props;
  auto reduced = environment_default();
  reduced.reduce_motion = true;
  auto still = nav_host(reduced);
  // With reduce_motion set, a dialog that would slide stays still.
  EXPECT_EQ(run(*still, "dialogFlags({ backdropClass: 'x' })"), "backdrop still");

  // A non-string backdropClass leaves the base classes with a trailing space.
  EXPECT_EQ(run(*host, "JSON.stringify([backdropClass({ backdropClass: 'bg-black/50' }), backdropClass({ backdropClass: 5 })])"),
            "[\"absolute inset-0 bg-black/50\",\"absolute inset-0 \"]");
}

// onCancel is logged in every case, before the outcome is decided. closeOnBackdropPress: false
// blocks backdropPress, and closeOnSwipe: false blocks only swipe. closeOnEscape: 0 still lets
// escape close. A dismissal that goes ahead calls onOpenChange with open false and the reason,
// sets state.closed to true, and bumps the version signal from 0 to 1.
TEST(Dialogs, Dismissal) {
  struct Case {
    const char* props;
    const char* reason;
    const char* logged;
  } cases[] = {
      {"{ closeOnBackdropPress: false }", "backdropPress", "cancel|closed undefined version 0"},
      {"{}", "backdropPress", "cancel|change false backdropPress|closed true version 1"},
      {"{ closeOnSwipe: false }", "swipe", "cancel|closed undefined version 0"},
      {"{ closeOnSwipe: false }", "escape", "cancel|change false escape|closed true version 1"},
      {"{ closeOnEscape: 0 }", "escape", "cancel|change false escape|closed true version 1"},
  };
  for (const auto& c : cases) {
    auto host = nav_host();
    LogCapture capture;
    std::string js = std::string("const props = Object.assign(") + c.props +
                     ", { onCancel() { log('cancel'); }, onOpenChange(e) { log('change', e.open, e.reason); } });"
                     "const state = {}; const version = signal(0);"
                     "dismiss(props, state, version, '" + c.reason + "');"
                     "log('closed', state.closed, 'version', version()); 0";
    EXPECT_EQ(run(*host, js), "0") << c.props;
    EXPECT_EQ(joined(capture.messages("js")), c.logged) << c.props << " " << c.reason;
  }
  auto host = nav_host();
  // A state already marked closed is left alone: onOpenChange is not called and the version stays
  // 3.
  EXPECT_EQ(run(*host, "const st = { closed: true }; const v = signal(3);"
                       "dismiss({ onOpenChange() { log('never'); } }, st, v, 'escape'); v()"),
            "3");
  // An exception from onOpenChange propagates, and state.closed and the version keep their earlier
  // values.
  EXPECT_EQ(run(*host, "const s2 = {}; const v2 = signal(0);"
                       "try { dismiss({ onOpenChange() { throw new Error('refused'); } }, s2, v2, 'escape'); }"
                       "catch (e) { [e.message, s2.closed, v2()].join() }"),
            "refused,,0");
  // An exception from onCancel propagates too.
  EXPECT_EQ(run(*host, "try { dismiss({ onCancel() { throw new Error('no'); } }, {}, signal(0), 'swipe'); }"
                       "catch (e) { e.message }"),
            "no");
}

}  // namespace
}  // namespace qev_js
