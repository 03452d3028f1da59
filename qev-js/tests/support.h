// Shared helpers of the script host tests: a real QuickJS VM, a capturing logger and
// capturing sinks. Every host made here is torn down with the leak check of the engine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "qev-js/src/console.h"
#include "qev-js/src/host.h"
#include "qev-js/src/value.h"
#include "winlayer/src/log.h"
#include "winlayer/tests/log_capture.h"

namespace qev_js::testing {

using winlayer::testing::LogRecord;

using winlayer::testing::LogCapture;

struct Reports {
  std::vector<std::pair<std::string, bool>> items;
};

class CapturingSink : public ErrorSink {
 public:
  explicit CapturingSink(std::shared_ptr<Reports> r) : reports_(std::move(r)) {}
  void report(const std::string& text, bool thrown_null) override { reports_->items.emplace_back(text, thrown_null); }

 private:
  std::shared_ptr<Reports> reports_;
};

inline std::unique_ptr<ScriptHost> make_host(HostOptions options = {}) {
  auto host = script_host_new(std::move(options));
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error());
  return host.ok() ? std::move(host.value()) : nullptr;
}

// Evaluates a global script in one entry; the console text of its value, or "throws: "
// and the thrown value's text (first line only).
inline std::string run(ScriptHost& host, const std::string& js) {
  std::string out = "(refused)";
  host.enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    JSValue r = JS_Eval(ctx, js.c_str(), js.size(), "test.js", JS_EVAL_TYPE_GLOBAL);
    out.clear();
    if (JS_IsException(r)) {
      JSValue e = JS_GetException(ctx);
      std::string text = thrown_value_text(ctx, e);
      out = "throws: " + text.substr(0, text.find('\n'));
      JS_FreeValue(ctx, e);
      return;
    }
    console_append_value(ctx, r, out);
    JS_FreeValue(ctx, r);
  });
  return out;
}

// Runs `body` in one entry with the value of a global script (which must not throw).
template <typename F>
void with_script_value(ScriptHost& host, const std::string& js, F&& body) {
  host.enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    Scoped v(ctx, JS_Eval(ctx, js.c_str(), js.size(), "test.js", JS_EVAL_TYPE_GLOBAL));
    ASSERT_FALSE(v.is_exception()) << js;
    body(ctx, v.get());
  });
}

// The pending exception as "Name: message" (taken from the context).
inline std::string take_pending_error(JSContext* ctx) {
  Scoped e(ctx, JS_GetException(ctx));
  auto name = js_string_property(ctx, e, "name");
  auto msg = js_string_property(ctx, e, "message");
  return name.value_or("?") + ": " + msg.value_or("?");
}

// Whether no exception is left pending (checking takes it).
inline bool nothing_pending(JSContext* ctx) {
  Scoped e(ctx, JS_GetException(ctx));
  return JS_IsNull(e.get());
}

}  // namespace qev_js::testing
