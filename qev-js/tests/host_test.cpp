/*
 * Exercises the script host's life cycle: loading bundles from source or from packaged bytecode;
 * the time, heap and stack limits; stops and teardown; error reporting; and lockdown. Results are
 * checked three ways: the Result returned by a load, the reports collected by a CapturingSink, and
 * the "js" messages caught by LogCapture. A stop is expected to be permanent and to keep its first
 * reason, while an interrupt from a budget or a flag ends only the current call. The
 * packaged-bundle tests write a bundle into a build folder, run the qevc tool on it, and load what
 * it writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "qev-js/src/dom.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using testing::CapturingSink;
using testing::LogCapture;
using testing::make_host;
using testing::Reports;
using testing::run;

// Default host options with only the limits replaced.
HostOptions with_limits(ScriptLimits l) {
  HostOptions o;
  o.limits = l;
  return o;
}

TEST(ScriptHost, LoadsABundleFromSourceAndReportsItsFailures) {
  struct Case {
    const char* source;
    const char* error_prefix;  // nullptr: loads
  } cases[] = {
      {"globalThis.loaded = 1 + 1;", nullptr},
      {"export const x = ;", "Error: unexpected token"},
      {"throw new TypeError('top level boom');", "Error: top level boom"},
      {"throw null;", "thrown null"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto host = make_host();
    auto r = host->load_bundle_source(c.source);
    // A null error_prefix marks a case that must load. Per the table, the TypeError surfaces as
    // "Error: top level boom" and throw null as "thrown null".
    if (!c.error_prefix) {
      EXPECT_TRUE(r.ok()) << c.source;
      EXPECT_EQ(run(*host, "loaded"), "2");
    } else {
      ASSERT_FALSE(r.ok()) << c.source;
      // rfind(prefix, 0) can match only at position 0, so this is a starts-with check.
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
      // The failure goes back to the caller only, never to the log.
      EXPECT_TRUE(log.messages("js").empty());
    }
  }
}

TEST(ScriptHost, CallBudgetInterruptsARunawayCallAndTheNextCallRuns) {
  auto reports = std::make_shared<Reports>();
  ScriptLimits limits;
  limits.call_budget = Duration::from_millis(50);
  auto host = make_host(with_limits(limits));
  host->set_error_sink(std::make_unique<CapturingSink>(reports));
  // The endless loop inside the timer starts only when fire_timers runs it, after the load has
  // already returned.
  ASSERT_TRUE(host->load_bundle_source("setTimeout(() => { for (;;) {} }); globalThis.after = 0;").ok());
  host->fire_timers(qev_core::clock_instant_now());
  ASSERT_EQ(reports->items.size(), 1u);
  // Exactly one report, starting with the budget text in whole milliseconds followed by a newline;
  // more text may come after.
  EXPECT_EQ(reports->items[0].first.rfind("the script was interrupted: a call into JS exceeded its budget of 50 ms\n", 0), 0u)
      << reports->items[0].first;
  // A call budget ends only that call without stopping the VM, so the global set at load is still
  // there and can be updated.
  EXPECT_FALSE(host->stop_reason());
  EXPECT_EQ(run(*host, "after += 1; after"), "1");
}

TEST(ScriptHost, BundleBudgetInterruptsLoading) {
  ScriptLimits limits;
  // 0.05 s appears as 50 ms in the message, the same whole-millisecond text the call budget uses.
  limits.load_budget = Duration::from_secs_f64(0.05);
  auto host = make_host(with_limits(limits));
  auto r = host->load_bundle_source("for (;;) {}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("the script was interrupted: loading the bundle exceeded its budget of 50 ms\n", 0), 0u)
      << r.error();
  // A load that ran over its budget still leaves the host able to evaluate code.
  EXPECT_EQ(run(*host, "40 + 2"), "42");
}

TEST(ScriptHost, BudgetsShowWholeMilliseconds) {
  // 1.5 s gives exactly 1500, Duration{2, 900'000} gives 2000 so that part is not rounded up, and
  // max() maps to UINT64_MAX.
  EXPECT_EQ(Duration::from_secs_f64(1.5).whole_millis(), 1500u);
  EXPECT_EQ((Duration{2, 900'000}).whole_millis(), 2000u);
  EXPECT_EQ(Duration::max().whole_millis(), UINT64_MAX);
}

TEST(ScriptHost, RunningOutOfHeapStopsTheVmForGood) {
  auto reports = std::make_shared<Reports>();
  ScriptLimits limits;
  // 16u << 20 is 16 MB, the figure the stop text quotes.
  limits.heap_limit = 16u << 20;
  auto host = make_host(with_limits(limits));
  host->set_error_sink(std::make_unique<CapturingSink>(reports));
  ASSERT_TRUE(host->load_bundle_source(
      "globalThis.grow = () => { const keep = []; for (;;) keep.push(new Array(100000).fill(1)); };").ok());
  // The failing call itself comes back as a throw. The stop text reaches the sink once, followed
  // by a newline and "out of memory".
  EXPECT_EQ(run(*host, "grow()").rfind("throws: ", 0), 0u);
  const std::string stop =
      "the script ran out of memory (the JS heap is limited to 16 MB) and was stopped. Keep large data out "
      "of JS: load it in pages, or keep it on the native side (a server, a native module) and hand JS only "
      "what it shows.";
  ASSERT_EQ(reports->items.size(), 1u);
  EXPECT_EQ(reports->items[0].first, stop + "\nout of memory");
  EXPECT_EQ(host->stop_reason(), stop);
  // After the stop the VM is torn down and holds no heap, evaluation is refused, and a new load
  // fails with the same stop text.
  EXPECT_TRUE(host->is_torn_down());
  EXPECT_EQ(host->heap_in_use(), 0u);
  EXPECT_EQ(run(*host, "1"), "(refused)");
  auto again = host->load_bundle_source("1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), stop);
}

TEST(ScriptHost, StopTearsDownAndTheFirstMessageStays) {
  auto host = make_host();
  // A pending timer and a frame callback are queued so teardown has live script state to release.
  ASSERT_TRUE(host->load_bundle_source("setTimeout(() => {}, 1000); requestAnimationFrame(() => {});").ok());
  host->stop("first");
  EXPECT_TRUE(host->is_torn_down());
  EXPECT_EQ(host->heap_in_use(), 0u);
  // A second stop does not replace the first reason.
  host->stop("second");
  EXPECT_EQ(host->stop_reason(), "first");
  EXPECT_FALSE(host->eval_script("x.js", "1").ok());
}

TEST(ScriptHost, AStopDuringAnEntryTearsDownWhenTheEntryEnds) {
  auto host = make_host();
  bool torn_inside = true;
  // A stop requested inside an entry is expected to wait until enter returns, because the callback
  // is still running on the VM.
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext*) {
    host->stop("from inside");
    torn_inside = host->is_torn_down();
  });
  EXPECT_FALSE(torn_inside);
  EXPECT_TRUE(host->is_torn_down());
}

TEST(ScriptHost, NestedEntriesShareTheOutermostDeadline) {
  ScriptLimits limits;
  limits.call_budget = Duration::from_millis(40);
  auto host = make_host(with_limits(limits));
  std::string inner;
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext*) {
    // This run is a nested entry. Its 200 ms loop is cut at the outer 40 ms deadline, and the
    // interrupt shows up as the inner result.
    inner = run(*host, "const t = Date.now(); while (Date.now() - t < 200) {} 'done'");
  });
  EXPECT_EQ(inner.rfind("throws: Error: interrupted", 0), 0u) << inner;
}

// Job function for JS_EnqueueJob: calls its single argument with no arguments and hands the result
// back to the job runner.
JSValue call_first(JSContext* ctx, int, JSValueConst* argv) { return JS_Call(ctx, argv[0], JS_UNDEFINED, 0, nullptr); }

TEST(ScriptHost, AThrowingJobIsReportedOnceAndLaterJobsRun) {
  LogCapture log;
  auto host = make_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // Two jobs are queued in one entry: the first throws and the second sets a global. Both are
    // drained when the entry ends.
    for (const char* src : {"() => { throw new Error('job boom'); }", "() => { globalThis.second = 'ran'; }"}) {
      JSValue fn = JS_Eval(ctx, src, strlen(src), "job.js", JS_EVAL_TYPE_GLOBAL);
      JS_EnqueueJob(ctx, call_first, 1, &fn);
      // The queued job holds its own reference to the argument, so the local reference is freed
      // here.
      JS_FreeValue(ctx, fn);
    }
  });
  EXPECT_EQ(run(*host, "second"), "ran");
  auto js = log.messages("js");
  ASSERT_EQ(js.size(), 1u);
  // The throwing job is logged once as uncaught, and it does not prevent the second job from
  // running.
  EXPECT_EQ(js[0].rfind("uncaught exception: Error: job boom", 0), 0u) << js[0];
}

TEST(ScriptHost, ThrownNullIsFlaggedForTheSink) {
  auto reports = std::make_shared<Reports>();
  auto host = make_host();
  host->set_error_sink(std::make_unique<CapturingSink>(reports));
  // The three timers throw null, undefined and 5. The bool half of each report is set only for
  // null.
  run(*host, "setTimeout(() => { throw null; }); setTimeout(() => { throw undefined; }); setTimeout(() => { throw 5; });");
  host->fire_timers(qev_core::clock_instant_now());
  ASSERT_EQ(reports->items.size(), 3u);
  EXPECT_TRUE(reports->items[0].second);
  EXPECT_FALSE(reports->items[1].second);
  EXPECT_FALSE(reports->items[2].second);
  EXPECT_EQ(reports->items[2].first, "thrown number 5");
}

TEST(ScriptHost, LockdownRefusesCodeFromStrings) {
  HostOptions o;
  o.lockdown = true;
  auto host = make_host(std::move(o));
  // Suffix shared by the refusal messages for both constructors.
  const std::string denied = " is disabled: qev runs no code from strings (development builds allow it)";
  EXPECT_EQ(run(*host, "Function('return 1')"), "throws: Error: the Function constructor" + denied);
  EXPECT_EQ(run(*host, "(async function () {}).constructor('return 1')"),
            "throws: Error: the AsyncFunction constructor" + denied);
  // Under lockdown eval is absent, not merely throwing.
  EXPECT_EQ(run(*host, "typeof eval"), "undefined");
  EXPECT_EQ(run(*host, "const o = {}; o.toString = () => 'own'; String(o)"), "own");
  // Own properties stay assignable, but the built-in prototype's toString is read-only, as the
  // strict-mode assignment shows.
  EXPECT_EQ(run(*host, "'use strict'; Object.prototype.toString = null"),
            "throws: Error: Cannot assign to read only property 'toString'");
  EXPECT_EQ(run(*host, "[1, 2].map((x) => x * 2)"), "[2,4]");
}

TEST(ScriptHost, ACreationThatCannotFitItsHeapFailsWithText) {
  ScriptLimits limits;
  // 4096 bytes cannot hold the new runtime, so script_host_new returns an error whose text
  // mentions out of memory instead of a host.
  limits.heap_limit = 4096;
  auto host = script_host_new(with_limits(limits));
  ASSERT_FALSE(host.ok());
  EXPECT_NE(host.error().find("out of memory"), std::string::npos);
}

TEST(ScriptHost, TheInterruptFlagStopsTheRunningScriptOnly) {
  auto host = make_host();
  // The flag is already set, so the loop is interrupted. Once it is cleared the next evaluation
  // runs, and no stop is recorded.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  host->set_interrupt_flag(flag);
  EXPECT_EQ(run(*host, "for (;;) {}").rfind("throws: Error: interrupted", 0), 0u);
  flag->store(false);
  EXPECT_EQ(run(*host, "'runs'"), "runs");
  EXPECT_FALSE(host->stop_reason());
}

TEST(ScriptHost, DeepRecursionStopsAtTheStackLimit) {
  ScriptLimits limits;
  // With a 1 MB stack, unbounded recursion ends in a stack overflow error and the host stays
  // usable.
  limits.stack_size = 1u << 20;
  HostOptions o;
  o.limits = limits;
  auto host = make_host(std::move(o));
  EXPECT_EQ(run(*host, "function f() { return f() + 1; } f()"), "throws: Error: stack overflow");
  EXPECT_EQ(run(*host, "'still usable'"), "still usable");
}

TEST(ScriptHost, SettersAfterAStopReleaseWhatTheyAreGiven) {
  auto host = make_host();
  auto token = std::make_shared<int>(1);
  host->stop("done");
  // Each lambda captures a copy of token, so use_count 1 shows the host dropped both instead of
  // keeping them after the stop.
  host->set_waker([token] {});
  host->set_notifier([token] {});
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ScriptHost, ChunkImportsWorkUnderLockdown) {
  HostOptions o;
  o.lockdown = true;
  auto host = make_host(std::move(o));
  // __qev_import queues a chunk request. deliver_chunk supplies the source, which must load under
  // lockdown, and the promise resolves with the chunk's exports.
  run(*host, "globalThis.out = []; __qev_import('c.js').then((m) => out.push(m.v));");
  host->deliver_chunk("c.js", "export const v = 'chunk';");
  EXPECT_EQ(run(*host, "out"), R"(["chunk"])");
}

TEST(ScriptHost, ElementEventsReachTheRootHandlersAndQueueTheBackAction) {
  LogCapture log;
  auto host = make_host();
  ASSERT_TRUE(host->load_bundle_source(
      "import { host } from 'qev'; import { BackHandler } from 'qev/mobile';"
      "globalThis.got = [];"
      "BackHandler.on('press', () => false);"
      "host.on('ping', (p) => got.push(p.n));"
      "host.on('boom', () => { throw new Error('listener failed'); });").ok());
  // With a back listener returning false, the back press is expected to queue exactly one platform
  // request.
  host->dispatch_element_event(1, kEventBackPress, std::nullopt);
  host->dispatch_element_event(1, kEventHost, nlohmann::json{{"type", "event"}, {"event", "ping"}, {"payload", {{"n", 4}}}});
  host->dispatch_element_event(1, kEventHost, nlohmann::json{{"type", "event"}, {"event", "boom"}});
  host->dispatch_element_event(7, kEventHost, nlohmann::json::object());  // no such node: nothing
  EXPECT_EQ(run(*host, "got"), "[4]");
  // The platform requests are handed over once, and the second take is empty.
  EXPECT_EQ(host->take_platform_requests().size(), 1u);
  EXPECT_TRUE(host->take_platform_requests().empty());
  auto js = log.messages("js");
  ASSERT_EQ(js.size(), 1u);
  // The throwing listener is logged once as uncaught, and the ping listener still received 4.
  EXPECT_EQ(js[0].rfind("uncaught exception: Error: listener failed", 0), 0u);
}

#ifdef QEV_QUICKJS_LEAK_CHECK
// With the leak check built in, an object created and never freed inside an entry makes teardown
// abort, and the abort text is matched on "gc_obj_list".
TEST(ScriptHostDeathTest, ALeakedScriptValueAbortsTheTeardown) {
  EXPECT_DEATH(
      {
        auto host = make_host();
        host->enter(BudgetPhase::CallIntoJs, [](JSContext* ctx) { (void)JS_NewObject(ctx); });
        host.reset();
      },
      "gc_obj_list");
}
#endif

// ---- the packaged bundle ----

std::filesystem::path app_folder(const std::string& name, const std::string& bundle) {
  // Each name gets its own folder under the build directory, so tests must use different names.
  auto dir = std::filesystem::path(QEV_BINARY_DIR) / "qev-js-tests" / name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "bundle.js") << bundle;
  // Removing any earlier output ensures that a later read or existence check sees only what this
  // run of qevc wrote.
  std::filesystem::remove(dir / "bundle.qevc");
  return dir;
}

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened yields an empty vector.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<uint8_t> compile(const std::string& name, const std::string& bundle) {
  auto dir = app_folder(name, bundle);
  // qevc is given the folder path, and its stderr is discarded.
  std::string cmd = std::string(QEVC_PATH) + " " + dir.string() + " 2>/dev/null";
  // EXPECT rather than ASSERT, because ASSERT_* works only in functions returning void; a failed
  // run is recorded and the read still goes ahead.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(dir / "bundle.qevc");
}

TEST(PackagedBundle, QevcOutputLoadsAndRuns) {
  auto bytes = compile("packaged_ok", "import { nativeModule } from 'qev'; globalThis.kind = typeof nativeModule;");
  ASSERT_GT(bytes.size(), 5u);
  // The first byte of the packaged output is the packaged version.
  EXPECT_EQ(bytes[0], kPackagedVersion);
  auto host = make_host();
  auto r = host->load_bundle_bytecode(bytes);
  ASSERT_TRUE(r.ok()) << r.error();
  // The import from 'qev' resolved inside the packaged bundle, so nativeModule is a function.
  EXPECT_EQ(run(*host, "kind"), "function");
}

TEST(PackagedBundle, QevcRefusesABundleThatDoesNotCompile) {
  auto dir = app_folder("packaged_bad", "export const = 1;");
  std::string cmd = std::string(QEVC_PATH) + " " + dir.string() + " 2>/dev/null";
  // A bundle that does not compile must give a nonzero exit status and leave no output file.
  EXPECT_NE(std::system(cmd.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "bundle.qevc"));
}

TEST(PackagedBundle, RefusesDamagedInputWithTheReadersTexts) {
  auto good = compile("packaged_refusals", "globalThis.v = 1;");
  ASSERT_GT(good.size(), 8u);
  auto version = good;
  // Each copy damages one thing: the version byte here, one byte further in for the checksum case,
  // and the length for the truncated case.
  version[0] = 3;
  auto checksum = good;
  // XOR with 0x55 changes the byte whatever its value, so the stored checksum no longer matches.
  checksum[6] ^= 0x55;
  auto truncated = good;
  truncated.resize(good.size() / 2);
  for (int i = 1; i < 5; ++i) truncated[i] = 0xFF;  // unchecked: the engine's reader sees it
  // Engine version byte, then an atom count far past the input's end.
  std::vector<uint8_t> atoms = {kPackagedVersion, 0xFF, 0xFF, 0xFF, 0xFF, good[5], 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {
      {"version", version, "invalid version (3 expected=28)"},
      {"checksum", checksum, "checksum error"},
      {"truncated", truncated, "read after the end of the buffer"},
      {"atoms", atoms, "unreasonable atom count: 4294967295"},
      {"empty", {}, "read after the end of the buffer"},
  };
  for (const auto& c : cases) {
    auto host = make_host();
    auto r = host->load_bundle_bytecode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
    // A refused load must leave nothing behind, so the bundle's global v stays undefined.
    EXPECT_EQ(run(*host, "typeof v"), "undefined") << c.what;
  }
}

}  // namespace
}  // namespace qev_js
