/*
 * Checks how the script host hands queued work over to the engine and how it delivers engine input
 * to script. Each test builds a host with make_host, writes directly into the shared state reached
 * through state(), calls one host method, and then inspects both the output and the state left
 * behind. The take_* methods are expected to append to the caller's list and empty their sources,
 * so a second call adds nothing. Deliveries go through the callbacks set on state()->receivers,
 * and a stopped host is expected to tear down instead of calling any of them.
 */
#include <gtest/gtest.h>

#include "qev-core/src/core/theme_tokens.h"
#include "qev-js/src/dom.h"
#include "qev-js/src/host.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using qev_core::core::TreeOp;
using qev_core::core::TreeOpKind;
using testing::CapturingSink;
using testing::make_host;
using testing::Reports;
using testing::run;

// Builds a Prop op for one node and leaves every other field at its default, which is enough for
// tests that compare only kind and node.
TreeOp prop_op(uint32_t node) {
  TreeOp op;
  op.kind = TreeOpKind::Prop;
  op.node = node;
  return op;
}

TEST(HostTreeOps, QueuedOpsThenReleasesThenTheSecondList) {
  auto host = make_host();
  auto& st = *host->state();
  st.tree_ops.push_back(prop_op(3));
  st.tree_ops.push_back(prop_op(5));
  // Released nodes are stored as bare ids, and the expected list shows each one turned into a
  // Release op in stored order: 9 comes before 7, so they are not sorted.
  st.released_nodes = {9, 7};
  st.late_tree_ops.push_back(prop_op(11));
  std::vector<TreeOp> list;
  list.push_back(prop_op(1));  // what the engine had already stays first
  // Expected order is the caller's op 1, then tree_ops 3 and 5, then releases 9 and 7, then
  // late_tree_ops 11. All three sources must be empty afterwards.
  host->take_tree_ops(list);
  std::vector<std::pair<TreeOpKind, uint32_t>> seen;
  for (const auto& op : list) seen.emplace_back(op.kind, op.node);
  EXPECT_EQ(seen, (std::vector<std::pair<TreeOpKind, uint32_t>>{{TreeOpKind::Prop, 1},
                                                                {TreeOpKind::Prop, 3},
                                                                {TreeOpKind::Prop, 5},
                                                                {TreeOpKind::Release, 9},
                                                                {TreeOpKind::Release, 7},
                                                                {TreeOpKind::Prop, 11}}));
  EXPECT_TRUE(st.tree_ops.empty());
  EXPECT_TRUE(st.released_nodes.empty());
  EXPECT_TRUE(st.late_tree_ops.empty());
  // With every source drained, a second take into a cleared list appends nothing.
  list.clear();
  host->take_tree_ops(list);
  EXPECT_TRUE(list.empty());
}

TEST(HostQueues, LoadAndHttpRequestsAreHandedOverOnce) {
  auto host = make_host();
  auto& st = *host->state();
  // A request queued straight into state comes before the chunk request that the script's
  // __qev_import adds while run evaluates it.
  st.load_requests = {{LoadRequest::Font, "Inter.ttf"}};
  run(*host, "__qev_import('x.js')");
  std::vector<LoadRequest> loads;
  // Taking twice into the same list shows the hand-over happens once: the second call finds the
  // queue empty, so loads ends with exactly two entries.
  host->take_load_requests(loads);
  host->take_load_requests(loads);
  std::vector<std::pair<LoadRequest::Kind, std::string>> seen;
  for (const auto& l : loads) seen.emplace_back(l.kind, l.name);
  EXPECT_EQ(seen, (std::vector<std::pair<LoadRequest::Kind, std::string>>{{LoadRequest::Font, "Inter.ttf"},
                                                                          {LoadRequest::Chunk, "x.js"}}));

  // The fetch layer's pending work runs (in the script context) before the hand-over.
  int ran = 0;
  // Pending work is reported only until it has run once, so across both takes fetch_run_pending
  // may run at most once, which ran == 1 confirms.
  st.receivers.fetch_has_pending = [&] { return ran == 0; };
  st.receivers.fetch_run_pending = [&](JSContext* ctx) {
    ++ran;
    // The pending work must run in the host's own context, and that is the context the host passes
    // here.
    EXPECT_EQ(ctx, host->context());
    ScriptHttpRequest request;
    request.id = 4;
    request.url = "https://example.com/";
    // The request is queued while the first take is running and before it hands over, so that
    // first take already returns it.
    host->state()->http_requests.push_back(request);
  };
  std::vector<ScriptHttpRequest> http;
  host->take_http_requests(http);
  host->take_http_requests(http);
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].id, 4u);
}

// Every delivery reaches its receiver inside an entry, where script runs and its jobs are
// drained; a stopped VM receives nothing.
TEST(HostDeliveries, EachReachesItsReceiverInsideAnEntry) {
  // Pairs a readable name with the single host call that should reach the receiver of that name.
  struct Case {
    const char* name;
    std::function<void(ScriptHost&)> deliver;
  };
  // Arguments are minimal. The receivers below check the ids (3, 4, 5, 6) and values each call
  // passes, and record '?' on any mismatch.
  const std::vector<Case> cases = {
      {"environment", [](ScriptHost& h) { h.update_environment({}); }},
      {"theme", [](ScriptHost& h) { h.set_theme_tokens(nullptr); }},
      {"component", [](ScriptHost& h) { h.deliver_engine_event(qev_core::core::TreeEvent{1, 2, nullptr}); }},
      {"animation", [](ScriptHost& h) { h.deliver_animation_event(3, {{"finished", true}}); }},
      {"list", [](ScriptHost& h) { h.deliver_list_event(4, {{"first", 0}}); }},
      {"http response", [](ScriptHost& h) { h.deliver_http_response(5, std::string("refused")); }},
      {"http data", [](ScriptHost& h) { h.deliver_http_data(6, {1, 2}, true); }},
  };
  // Each case runs once on a live host and once on a host stopped before the delivery.
  for (bool stopped : {false, true}) {
    for (const auto& c : cases) {
      // A fresh host for every case keeps one case's globalThis.done and teardown from carrying
      // into the next.
      auto host = make_host();
      std::vector<std::string> seen;
      // Each receiver queues a job, which the entry's drain runs.
      auto note = [&](JSContext* ctx, std::string what) {
        seen.push_back(what);
        // The promise job runs only if the host drains pending jobs after the receiver returns, so
        // done holds the name only in that case.
        std::string js = "Promise.resolve().then(() => globalThis.done = '" + what + "')";
        JS_FreeValue(ctx, JS_Eval(ctx, js.c_str(), js.size(), "r.js", JS_EVAL_TYPE_GLOBAL));
      };
      auto& r = host->state()->receivers;
      // This receiver returns a bool. False means nothing threw; the throwing-update test below
      // returns true to mark an error.
      r.environment = [&](JSContext* ctx, const auto&) {
        note(ctx, "environment");
        return false;
      };
      r.theme = [&](JSContext* ctx, const auto&) { note(ctx, "theme"); };
      r.component_event = [&](JSContext* ctx, auto& e) {
        note(ctx, std::holds_alternative<qev_core::core::TreeEvent>(e) ? "component" : "?");
      };
      r.animation_event = [&](JSContext* ctx, uint32_t id, const nlohmann::json& d) {
        note(ctx, id == 3 && d["finished"] == true ? "animation" : "?");
      };
      r.list_event = [&](JSContext* ctx, uint32_t id, const nlohmann::json&) { note(ctx, id == 4 ? "list" : "?"); };
      r.http_response = [&](JSContext* ctx, uint32_t id, ScriptHttpResult res) {
        note(ctx, id == 5 && std::get<std::string>(res) == "refused" ? "http response" : "?");
      };
      r.http_data = [&](JSContext* ctx, uint32_t id, std::vector<uint8_t> d, bool end) {
        note(ctx, id == 6 && d.size() == 2 && end ? "http data" : "?");
      };
      // Stopping before the delivery means no receiver may be called and the host must end up torn
      // down.
      if (stopped) host->stop("stopped by the engine");
      c.deliver(*host);
      if (stopped) {
        EXPECT_TRUE(seen.empty()) << c.name;
        EXPECT_TRUE(host->is_torn_down());
        continue;
      }
      EXPECT_EQ(seen, std::vector<std::string>{c.name});
      // done carries the case name only if the queued job ran, which proves the entry drained its
      // jobs before returning.
      EXPECT_EQ(run(*host, "globalThis.done"), c.name);
    }
  }
}

// The engine's updates reach the script's environment values and theme tokens.
TEST(HostDeliveries, EnvironmentAndThemeReachTheScript) {
  auto host = make_host();
  // The effect runs once at load and again after each update, pushing one entry per run.
  ASSERT_TRUE(host->load_bundle_source("import { colorScheme, token, effect } from 'qev';"
                                       "globalThis.seen = [];"
                                       "effect(() => seen.push(colorScheme() + ' ' + token('gap')));")
                  .ok());
  qev_core::element::Environment env;
  env.dark = true;
  // Only dark is set here. The expected log shows the effect rerunning with the new scheme while
  // the gap token is still undefined.
  host->update_environment(env);
  qev_core::core::ThemeTokenSet set;
  set.numbers["gap"] = 8;
  host->set_theme_tokens(std::make_shared<const qev_core::core::ThemeTokenSet>(set));
  // Three runs in all: the initial one with neither value, one after the environment update, and
  // one after the theme set with gap 8.
  EXPECT_EQ(run(*host, "seen"), R"(["undefined undefined","dark undefined","dark 8"])");
}

TEST(HostDeliveries, AnEnvironmentUpdateThatThrowsIsReportedAsUncaught) {
  auto reports = std::make_shared<Reports>();
  auto host = make_host();
  host->set_error_sink(std::make_unique<CapturingSink>(reports));
  // Returns true when its script threw; the host is expected to turn that into exactly one
  // uncaught report.
  host->state()->receivers.environment = [](JSContext* ctx, const qev_core::element::Environment& env) {
    std::string js = env.dark ? "throw new Error('an effect failed')" : "0";
    JSValue r = JS_Eval(ctx, js.c_str(), js.size(), "env.js", JS_EVAL_TYPE_GLOBAL);
    bool threw = JS_IsException(r);
    JS_FreeValue(ctx, r);
    return threw;
  };
  qev_core::element::Environment env;
  // A light environment evaluates 0, so nothing is reported.
  host->update_environment(env);
  EXPECT_TRUE(reports->items.empty());
  env.dark = true;
  host->update_environment(env);
  ASSERT_EQ(reports->items.size(), 1u);
  // rfind at position 0 is a starts-with check, so any text may follow the error message.
  EXPECT_EQ(reports->items[0].first.rfind("Error: an effect failed", 0), 0u);
}

TEST(HostDeliveries, NodeEventsGoToTheElementsHandlerNotTheBridge) {
  auto host = make_host();
  ASSERT_TRUE(host->load_bundle_source("import { host } from 'qev'; globalThis.got = [];"
                                       "host.on('ping', (p) => got.push(p.n));")
                  .ok());
  bool bridged = false;
  // Set to catch wrong routing: a NodeEvent of kind kEventHost must go to the element's handler
  // and never to component_event.
  host->state()->receivers.component_event = [&](JSContext*, auto&) { bridged = true; };
  qev_core::core::NodeEvent event;
  event.node = 1;
  event.kind = kEventHost;
  // The payload follows the host event shape (type, event name, payload object), and the listener
  // reads n from it.
  event.payload.value = {{"type", "event"}, {"event", "ping"}, {"payload", {{"n", 4}}}};
  host->deliver_engine_event(std::move(event));
  EXPECT_FALSE(bridged);
  EXPECT_EQ(run(*host, "got"), "[4]");
}

TEST(HostCallbacks, ReadyCallbacksRunInOrderUntilOneIsNotReady) {
  auto reports = std::make_shared<Reports>();
  auto host = make_host();
  host->set_error_sink(std::make_unique<CapturingSink>(reports));
  std::vector<int> ran;
  // Builds a callback whose ready flag is set immediately; its call records n and returns an error
  // when fails is set.
  auto callback = [&](int n, bool ready, bool fails) {
    ScriptCallback cb;
    cb.ready->store(ready);
    cb.call = [&ran, n, fails](JSContext*) -> std::optional<ScriptError> {
      ran.push_back(n);
      if (fails) return ScriptError{"callback " + std::to_string(n) + " failed", false};
      return std::nullopt;
    };
    return cb;
  };
  auto& queue = host->state()->callbacks;
  // Order matters: callback 1 fails but the run continues to 2, then 3 is not ready and blocks, so
  // 4 waits behind it even though it is ready.
  queue.push(callback(1, true, true));
  queue.push(callback(2, true, false));
  queue.push(callback(3, false, false));
  queue.push(callback(4, true, false));
  EXPECT_TRUE(host->has_ready_callbacks());
  host->run_ready_callbacks();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // The failing callback's error reaches the sink as a single report and does not stop the queue.
  ASSERT_EQ(reports->items.size(), 1u);
  EXPECT_EQ(reports->items[0].first, "callback 1 failed");
  // The first one waits, so none is ready although a later one is.
  EXPECT_FALSE(host->has_ready_callbacks());
  // Callbacks 1 and 2 were removed after running, so front() is now callback 3; marking it ready
  // lets both 3 and 4 run.
  queue.entries.front().ready->store(true);
  EXPECT_TRUE(host->has_ready_callbacks());
  host->run_ready_callbacks();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(HostCallbacks, AStoppedVmClosesTheQueueAndReleasesWhatItHolds) {
  auto host = make_host();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  ScriptCallback cb;
  cb.ready->store(true);
  cb.call = [held](JSContext*) -> std::optional<ScriptError> { return std::nullopt; };
  // After reset, the lambda's capture holds the only reference, so watch expiring shows the queued
  // callback was destroyed.
  held.reset();
  host->state()->callbacks.push(std::move(cb));
  // Stop is expected to empty and close the queue: nothing runs afterwards and a later push
  // returns false.
  host->stop("stopped");
  host->run_ready_callbacks();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(host->has_ready_callbacks());
  EXPECT_FALSE(host->state()->callbacks.push(ScriptCallback{}));
}

TEST(HostQueues, TheContextQueueIsTakenOnlyWhileTheContextLives) {
  auto host = make_host();
  int ran = 0;
  host->state()->context_queue.push_back([&] { ++ran; });
  std::vector<ContextQueueEntry> list;
  host->take_context_queue(list);
  ASSERT_EQ(list.size(), 1u);
  // Entries are plain callables, so the test runs the taken entry itself.
  list[0]();
  EXPECT_EQ(ran, 1);
  list.clear();
  host->state()->context_queue.push_back([&] { ++ran; });
  // After the stop, the take returns nothing and the queued entry is dropped.
  host->stop("stopped");
  host->take_context_queue(list);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(host->state()->context_queue.empty());  // released at teardown
}

TEST(HostConfiguration, ServicesAreStoredAndReplaced) {
  auto host = make_host();
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  host->set_scheduler_service(first);
  // The host's copy keeps the first service alive, and replacing it drops the last reference.
  first.reset();
  EXPECT_FALSE(watch.expired());
  host->set_scheduler_service(std::make_shared<int>(2));
  EXPECT_TRUE(watch.expired());
  // service() returns the pointer with its type erased, so the test casts it back to int.
  EXPECT_EQ(*std::static_pointer_cast<int>(host->scheduler().service()), 2);
}

}  // namespace
}  // namespace qev_js
