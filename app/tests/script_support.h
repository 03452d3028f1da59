// The application module in a real QuickJS VM: a bundle that took the module with
// `nativeModule`, and one-line scripts run against it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/src/module.h"
#include "qev-js/src/console.h"
#include "qev-js/src/host.h"
#include "qev-js/tests/pending_support.h"
#include "qev-js/tests/support.h"

namespace app::testing {

// A VM with `set` installed that has run `bundle`.
inline std::unique_ptr<qev_js::ScriptHost> module_host(qev_core::element::UiSet set, const std::string& bundle) {
  qev_js::HostOptions options;
  options.ui_sets.push_back(std::move(set));
  auto host = qev_js::script_host_new(std::move(options));
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error());
  if (!host.ok()) return nullptr;
  auto loaded = host.value()->load_bundle_source(bundle);
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
  return std::move(host.value());
}

inline std::unique_ptr<qev_js::ScriptHost> module_host() {
  return module_host(build_app_module(),
                     "import { nativeModule } from 'qev';\n"
                     "const m = nativeModule('qev-video-library/native');\n"
                     "globalThis.Archive = m.Archive; globalThis.SignIn = m.SignIn; globalThis.Download = m.Download;\n"
                     "globalThis.Speech = m.Speech; globalThis.Updater = m.Updater;\n");
}

// The JSON text of the script's value, or "Name: message" of what it threw.
inline std::string run_js(qev_js::ScriptHost& host, const std::string& js) {
  std::string out = "(refused)";
  std::string wrapped = "(() => { try { return JSON.stringify((() => { return " + js +
                        "; })()) ?? 'undefined'; } catch (e) { return e.name + ': ' + e.message; } })()";
  host.enter(qev_js::BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    JSValue r = JS_Eval(ctx, wrapped.c_str(), wrapped.size(), "test.js", JS_EVAL_TYPE_GLOBAL);
    out.clear();
    if (JS_IsException(r)) {
      JSValue e = JS_GetException(ctx);
      out = "eval failed: " + qev_js::thrown_value_text(ctx, e);
      JS_FreeValue(ctx, e);
      return;
    }
    qev_js::console_append_value(ctx, r, out);
    JS_FreeValue(ctx, r);
  });
  return out;
}

// Awaits the Promise of `js` in an async function that logs its JSON or "Name: message"
// of the rejection, driving the pending calls as the engine loop would; the logged line.
// `watch`, when given, runs about every 10 ms while calls are pending.
inline std::string await_js(qev_js::ScriptHost& host, const std::string& js,
                            const std::function<void()>& watch = nullptr,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto wakes = qev_js::testing::count_wakes(host);
  qev_js::testing::LogCapture capture;
  std::string wrapped = "(async () => { try { console.log(JSON.stringify(await (" + js +
                        "))); } catch (e) { console.log(e.name + ': ' + e.message); } })()";
  host.enter(qev_js::BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    JS_FreeValue(ctx, JS_Eval(ctx, wrapped.c_str(), wrapped.size(), "test.js", JS_EVAL_TYPE_GLOBAL));
  });
  if (!watch) {
    if (!qev_js::testing::drive_pending_calls(host, *wakes, limit)) return "(still pending)";
  } else {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (qev_js::pending_call_count(host.context()) > 0) {
      if (std::chrono::steady_clock::now() > deadline) return "(still pending)";
      (void)qev_js::testing::drive_pending_calls(host, *wakes, std::chrono::milliseconds(10));
      watch();
    }
  }
  auto lines = capture.messages("js");
  return lines.empty() ? "(nothing logged)" : lines.back();
}

}  // namespace app::testing
