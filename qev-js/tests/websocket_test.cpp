/*
 * Tests that the closure made by websocket_forwarding_closure calls its callback only while the
 * shared WebSocketCell is in state kLive. In that state it returns the callback's value; in any
 * other state it returns undefined. The test flips cell->state by hand between calls and records
 * each argument pair the callback receives.
 */
#include "qev-js/src/web/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qev-js/tests/script_support.h"

namespace qev_js::web {
namespace {

using testing::make_host;
using testing::run_bundle;

TEST(WebSocketForwarding, ForwardsOnlyWhileLive) {
  auto host = make_host();
  ASSERT_EQ(run_bundle(*host, "globalThis.ready = true;").load_error, "");
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    EngineHost h(ctx);
    auto cell = std::make_shared<WebSocketCell>();
    std::vector<std::string> seen;
    auto made = h.from_native_fn(websocket_forwarding_closure(cell, [&](JSContext* c, WebSocketArgs args) {
      seen.push_back(js_value_to_string(c, args.first).value_or("?") + "/" +
                     js_value_to_string(c, args.second).value_or("?"));
      return JS_NewInt32(c, 7);
    }));
    ASSERT_TRUE(made.ok());
    Scoped fn(ctx, made.value());
    auto call = [&](std::vector<JSValueConst> args) {
      Scoped r(ctx, JS_Call(ctx, fn, JS_UNDEFINED, int(args.size()), args.data()));
      // An undefined result is turned into text here; any other result is converted, giving "?" if
      // conversion fails.
      return JS_IsUndefined(r.get()) ? std::string("undefined") : js_value_to_string(ctx, r.get()).value_or("?");
    };
    Scoped a(ctx, JS_NewString(ctx, "a"));
    Scoped b(ctx, JS_NewString(ctx, "b"));

    // Before the connection is live (state 0), while live, and once closed (any other state).
    EXPECT_EQ(call({a.get(), b.get()}), "undefined");
    cell->state = WebSocketCell::kLive;
    EXPECT_EQ(call({a.get(), b.get()}), "7");
    // A missing second argument reaches the callback as undefined, which shows up as
    // "a/undefined".
    EXPECT_EQ(call({a.get()}), "7");
    cell->state = 2;
    // State 2 stands for any non-live state; no callback runs, so seen holds only the two live
    // calls.
    EXPECT_EQ(call({a.get(), b.get()}), "undefined");
    EXPECT_EQ(seen, (std::vector<std::string>{"a/b", "a/undefined"}));
  });
}

}  // namespace
}  // namespace qev_js::web
