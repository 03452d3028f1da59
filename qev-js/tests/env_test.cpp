/*
 * Tests how Environment records delivered with env_update reach scripts. It covers the readers
 * exported by 'qev' and 'qev/desktop', effects that rerun only for the slot that changed, number
 * conversion from f32, the colour-scheme override, the platform snapshot with `select`, and native
 * exports looked up by name. env_host can deliver a first record before the bundle loads. Its
 * prelude then copies the readers onto globalThis and defines `log` on top of console.log.
 * LogCapture collects the "js" messages, so a test can compare what its effects logged.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "qev-js/src/env.h"
#include "qev-js/src/reactive/runtime.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using qev_core::element::environment_default;
using qev_core::element::Platform;
using testing::joined;
using testing::LogCapture;
using testing::make_host;
using testing::run;
using testing::run_bundle;
using testing::take_changes;

constexpr const char* kPrelude =
    "import { windowSize, colorScheme, setColorScheme, fontScale, pixelRatio, locale, lifecycle, platform,"
    "  reduceMotion, screenReaderEnabled, effect } from 'qev';\n"
    "import { titleBar } from 'qev/desktop';\n"
    "Object.assign(globalThis, { windowSize, colorScheme, setColorScheme, fontScale, pixelRatio, locale, lifecycle,"
    "  platform, reduceMotion, screenReaderEnabled, titleBar, effect });\n"
    "globalThis.log = (...a) => console.log(a.map(String).join(' '));\n";

// A host whose bundle (the prelude and `body`) was loaded after `first` was delivered.
std::unique_ptr<ScriptHost> env_host(const std::string& body = "", std::optional<Environment> first = std::nullopt) {
  auto host = make_host();
  // Every test expects env_update to return false for each delivery.
  if (first) host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) { EXPECT_FALSE(env_update(ctx, *first)); });
  auto r = run_bundle(*host, std::string(kPrelude) + body);
  EXPECT_EQ(r.load_error, "");
  return host;
}

void update(ScriptHost& host, const Environment& e) {
  host.enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) { EXPECT_FALSE(env_update(ctx, e)); });
}

// What `js` logs inside one entry.
std::string logged(ScriptHost& host, const std::string& js) {
  LogCapture capture;
  // The snippet must evaluate to undefined, like a bare `log(...)` call.
  EXPECT_EQ(run(host, js), "undefined") << js;
  return joined(capture.messages("js"));
}

constexpr const char* kAll =
    "log(JSON.stringify([windowSize(), colorScheme(), fontScale(), pixelRatio(), locale(), lifecycle(),"
    "reduceMotion(), screenReaderEnabled(), titleBar()]))";

TEST(Environment, TheFirstUpdateFillsEverySlot) {
  auto host = env_host();
  // Before any record arrives, every reader returns null.
  EXPECT_EQ(logged(*host, kAll), "[null,null,null,null,null,null,null,null,null]");
  update(*host, environment_default());
  EXPECT_EQ(logged(*host, kAll),
            "[{\"width\":0,\"height\":0},\"light\",1,1,\"en-US\",\"active\",false,false,"
            "{\"height\":0,\"left\":0,\"right\":0}]");
  Environment e = environment_default();
  e.window_size = {800, 600};
  // In the result this gives height 28, right 70 and left 12.
  e.title_bar_area = {28, 70, 5, 12};
  e.text_scale = 1.1f;
  // In this test, app_state 2 reads back as "background" and the default reads back as "active".
  e.app_state = 2;
  e.locale = qev_core::element::Locale::from("fr-CA");
  e.reduce_motion = true;
  update(*host, e);
  EXPECT_EQ(logged(*host, kAll),
            "[{\"width\":800,\"height\":600},\"light\",1.1,1,\"fr-CA\",\"background\",true,false,"
            "{\"height\":28,\"left\":12,\"right\":70}]");
  // The width is an integer and the keys keep the order width, height.
  EXPECT_EQ(run(*host, "Number.isInteger(windowSize().width) && Object.keys(windowSize()).join()"), "width,height");
}

TEST(Environment, OnlyTheReadersOfAChangedSlotRerun) {
  auto host = env_host(
      "let last; effect(() => { const w = windowSize(); log('size', JSON.stringify(w), w === last); last = w; });"
      "effect(() => log('scale', fontScale()));"
      "effect(() => log('scheme', colorScheme()));");
  Environment e = environment_default();
  {
    LogCapture capture;
    update(*host, e);
    // The first delivery fills every slot, so each effect reruns once.
    EXPECT_EQ(joined(capture.messages("js")), "size {\"width\":0,\"height\":0} false|scheme light|scale 1");
  }
  LogCapture capture;
  // Delivering an equal record reruns nothing. A height change reruns only the size effect, with a
  // new object (`w === last` is false).
  update(*host, e);  // the same record: nothing changes
  e.window_size[1] = 480;
  update(*host, e);
  e.window_size[1] = NAN;  // a NaN always counts as changed
  // NaN never equals itself, so both NaN deliveries rerun the size effect, and JSON shows the
  // height as null.
  update(*host, e);
  update(*host, e);
  EXPECT_EQ(joined(capture.messages("js")),
            "size {\"width\":0,\"height\":480} false|size {\"width\":0,\"height\":null} false|"
            "size {\"width\":0,\"height\":null} false");
}

TEST(Environment, ScriptNumbersFromF32) {
  auto host = make_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    struct Row {
      float in;
      bool integer;
      double out;
    } rows[] = {{0.1f, false, 0.1},   {1.1f, false, 1.1},         {800.0f, true, 800},
                {-3.0f, true, -3},    {-0.0f, false, -0.0},       {1e10f, false, 1e10},
                {2147483648.0f, false, 2147483648.0}, {-2147483648.0f, true, -2147483648.0}, {0.5f, false, 0.5}};
    for (const auto& row : rows) {
      JSValue v = script_number_from_f32(ctx, row.in);
      EXPECT_EQ(JS_VALUE_GET_TAG(v) == JS_TAG_INT, row.integer) << row.in;
      double d = 0;
      JS_ToFloat64(ctx, &d, v);
      EXPECT_EQ(d, row.out) << row.in;
      EXPECT_EQ(std::signbit(d), std::signbit(row.out)) << row.in;
    }
    JSValue nan = script_number_from_f32(ctx, NAN);
    // NaN stays a float64 value.
    EXPECT_EQ(JS_VALUE_GET_TAG(nan), JS_TAG_FLOAT64);
    EXPECT_TRUE(std::isnan(JS_VALUE_GET_FLOAT64(nan)));
  });
}

TEST(Environment, TheColourSchemeOverride) {
  auto host = env_host("effect(() => log('scheme', colorScheme()));");
  Environment light = environment_default();
  Environment dark = light;
  dark.dark = true;
  update(*host, light);
  take_changes(*host);
  EXPECT_EQ(logged(*host, "setColorScheme('dark')"), "scheme dark");
  // The override is written as a property change on node 1, and it reruns the effect at once.
  EXPECT_EQ(joined(take_changes(*host)), "prop 1 colorScheme=2");
  {
    LogCapture capture;
    update(*host, dark);
    update(*host, light);
    // While an explicit scheme is set, system light/dark changes do not rerun the effect.
    EXPECT_EQ(joined(capture.messages("js")), "");
  }
  // 'system' goes back to the delivered scheme, which is light here.
  EXPECT_EQ(logged(*host, "setColorScheme('system')"), "scheme light");
  update(*host, dark);
  // The system scheme is dark at this point, so choosing 'light' reruns the effect.
  EXPECT_EQ(logged(*host, "setColorScheme('light')"), "scheme light");
  EXPECT_EQ(joined(take_changes(*host)), "prop 1 colorScheme=0|prop 1 colorScheme=1");

  const char* refused[] = {"setColorScheme('Dark')", "setColorScheme()", "setColorScheme(1)",
                           "setColorScheme({ toString() { throw 1; } })"};
  // Matching is case-sensitive, and a missing value, a number or a throwing toString all give the
  // same TypeError. The scheme stays light and no change is recorded.
  for (const char* call : refused) {
    EXPECT_EQ(run(*host, std::string("try { ") + call + " } catch (e) { e.name + ': ' + e.message }"),
              "TypeError: setColorScheme: expected \"light\", \"dark\" or \"system\"")
        << call;
  }
  EXPECT_EQ(run(*host, "colorScheme()"), "light");
  EXPECT_TRUE(take_changes(*host).empty());
}

TEST(Environment, PlatformSnapshotAndSelect) {
  struct Case {
    Platform os;
    uint8_t form_factor;
    uint16_t major, minor;
    const char* fields;
    const char* selected;  // for { ios, android, macos, windows, linux, web, desktop, mobile, native, default }
  } cases[] = {
      {Platform::Windows, 0, 10, 0, "windows 10.0 desktop true false", "windows"},
      {Platform::Android, 1, 14, 2, "android 14 pad false false", "android"},
      {Platform::Ios, 9, 17, 4, "ios 17.4 phone false false", "ios"},
      {Platform::Web, 4, 1, 0, "web 1.0 desktop true false", "web"},
      {Platform::Web, 7, 1, 0, "web 1.0 pad false false", "web"},
      {Platform::Linux, 2, 6, 1, "linux 6.1 desktop true false", "linux"},
  };
  for (const auto& c : cases) {
    Environment e = environment_default();
    e.platform = c.os;
    e.platform_variant = c.form_factor;
    e.os_version = {c.major, c.minor};
    // The record is delivered before the bundle loads, so `platform` reflects it when read.
    auto host = env_host("", e);
    // The version drops the minor part for Android (14.2 prints as 14) but keeps it for the other
    // systems, even 10.0. The idiom depends on the variant as well as the OS: Web prints desktop
    // with 4 and pad with 7.
    EXPECT_EQ(run(*host, "[platform.os, platform.version, platform.idiom, platform.desktop, platform.catalyst].join(' ')"),
              c.fields);
    EXPECT_EQ(run(*host, "platform.select({ ios: 'ios', android: 'android', macos: 'macos', windows: 'windows',"
                         "linux: 'linux', web: 'web', desktop: 1, mobile: 2, default: 3 })"),
              c.selected);
  }
  struct Pick {
    Platform os;
    uint8_t form_factor;
    const char* options;
    const char* result;
  } picks[] = {
      {Platform::Windows, 0, "{ windows: 1, desktop: 2, default: 3 }", "1"},
      {Platform::Windows, 0, "{ desktop: null, default: 3 }", "null"},
      {Platform::Windows, 0, "{ mobile: 1, native: false }", "false"},
      {Platform::Web, 0, "{ native: 1 }", "undefined"},
      {Platform::Web, 0, "{ mobile: 5, default: 3 }", "5"},
      {Platform::Web, 4, "{ mobile: 5, desktop: 6 }", "6"},
      {Platform::Ios, 0, "{ macos: 1, default: 3 }", "3"},
      {Platform::Ios, 0, "5", "undefined"},
      {Platform::Ios, 0, "{ get ios() { throw new Error('getter'); } }", "throws: Error: getter"},
  };
  for (const auto& p : picks) {
    Environment e = environment_default();
    e.platform = p.os;
    e.platform_variant = p.form_factor;
    auto host = env_host("", e);
    EXPECT_EQ(run(*host, std::string("platform.select(") + p.options + ")"), p.result) << p.options;
  }
  // With no record delivered, `platform` reports an ios phone, and `select` is named "select" with
  // length 1.
  auto host = env_host();
  EXPECT_EQ(run(*host, "[platform.os, platform.idiom, platform.select.name, platform.select.length].join(' ')"),
            "ios phone select 1");
}

TEST(Environment, RuntimeNativeExports) {
  auto host = env_host();
  Environment e = environment_default();
  e.safe_area_insets = {20, 1, 2, 3};
  update(*host, e);
  LogCapture capture;
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    JSValue safe_area = native_export_by_name(ctx, "safeArea");
    JSValue insets_fn = native_export_by_name(ctx, "safeAreaInsets");
    JSValue insets = JS_Call(ctx, insets_fn, JS_UNDEFINED, 0, nullptr);
    // Outside any provider the accessor of the safe area comes back.
    EXPECT_TRUE(reactive::js_strict_equal(ctx, insets, safe_area));
    Scoped global(ctx, JS_GetGlobalObject(ctx));
    // JS_SetPropertyStr takes over the value's reference, so safe_area and insets_fn are not freed
    // here.
    JS_SetPropertyStr(ctx, global, "safeArea", safe_area);
    JS_SetPropertyStr(ctx, global, "nextTick", native_export_by_name(ctx, "nextTick"));
    JS_SetPropertyStr(ctx, global, "insetsFn", insets_fn);
    JS_FreeValue(ctx, insets);
    JSValue missing = native_export_by_name(ctx, "Nope");
    // An unknown name gives JS_EXCEPTION with a ReferenceError pending.
    EXPECT_TRUE(JS_IsException(missing));
    JSValue error = JS_GetException(ctx);
    Scoped name(ctx, JS_GetPropertyStr(ctx, error, "name"));
    Scoped message(ctx, JS_GetPropertyStr(ctx, error, "message"));
    EXPECT_EQ(js_value_to_string(ctx, name), "ReferenceError");
    EXPECT_EQ(js_value_to_string(ctx, message), "qev: the runtime has no native `Nope`");
    JS_FreeValue(ctx, error);
  });
  // The insets {20, 1, 2, 3} come back as top, right, bottom and left.
  EXPECT_EQ(run(*host, "JSON.stringify(safeArea())"), "{\"top\":20,\"right\":1,\"bottom\":2,\"left\":3}");
  EXPECT_EQ(run(*host, "[insetsFn.name, insetsFn.length, nextTick.name, nextTick.length].join()"),
            "safeAreaInsets,0,nextTick,1");
  EXPECT_EQ(run(*host, "nextTick((a, b) => log('tick', a, b), 1, 2); log('queued')"), "undefined");
  // nextTick runs the callback after the current code, with the extra arguments, which is why
  // "queued" is logged first.
  EXPECT_EQ(joined(capture.messages("js")), "queued|tick 1 2");
  EXPECT_EQ(run(*host, "try { nextTick(5) } catch (e) { e.name + ': ' + e.message }"),
            "TypeError: process.nextTick: callback must be a function");
}

}  // namespace
}  // namespace qev_js
