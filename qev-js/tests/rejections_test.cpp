/*
 * Checks how the host reports promise rejections that nobody handles. By default each one becomes
 * one 'unhandled rejection' log line, in order, after the run. Rejections handled before the run
 * ends, interrupted runs and a heap teardown produce no line. A sink installed on the host
 * receives the reports instead of the log.
 */
#include <gtest/gtest.h>

#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using testing::CapturingSink;
using testing::LogCapture;
using testing::make_host;
using testing::Reports;
using testing::run;

// The string reason appears with its trailing spaces and newlines trimmed. 'late' is handled in a
// later microtask of the same run and is not reported, and the second run adds no line.
TEST(Rejections, UnhandledOnesAreReportedOnceInOrderHandledOnesNever) {
  LogCapture log;
  auto host = make_host();
  run(*host,
      "Promise.reject(new Error('x'));"
      "Promise.reject('second  \\n\\n');"
      "Promise.reject(new Error('handled')).catch(() => {});"
      "const late = Promise.reject('late'); Promise.resolve().then(() => late.catch(() => {}));");
  auto js = log.messages("js");
  ASSERT_EQ(js.size(), 2u);
  // rfind from position 0 matches only at the start, so this checks a prefix and leaves the rest
  // of the line free.
  EXPECT_EQ(js[0].rfind("unhandled rejection: Error: x", 0), 0u) << js[0];
  EXPECT_EQ(js[1], "unhandled rejection: second");
  run(*host, "1");
  EXPECT_EQ(log.messages("js").size(), 2u);
}

// The report is made when the run that left the promise unhandled ends. Catching it in a later run
// neither retracts that line nor adds another.
TEST(Rejections, AHandlerAddedAfterTheReportFindsNothing) {
  LogCapture log;
  auto host = make_host();
  run(*host, "globalThis.p = Promise.reject('once');");
  run(*host, "p.catch(() => {}); 0");
  EXPECT_EQ(log.messages("js"), (std::vector<std::string>{"unhandled rejection: once"}));
}

// The sink receives the reason as JSON text, and only the first member of each pair is checked.
TEST(Rejections, TheSinkReceivesThemInsteadOfTheLog) {
  LogCapture log;
  auto reports = std::make_shared<Reports>();
  auto host = make_host();
  host->set_rejection_sink(std::make_unique<CapturingSink>(reports));
  run(*host, "Promise.reject({ code: 7 })");
  ASSERT_EQ(reports->items.size(), 1u);
  EXPECT_EQ(reports->items[0].first, "{\"code\":7}");
  EXPECT_TRUE(log.messages("js").empty());
}

// The 30 ms call budget interrupts the endless async loop; whatever becomes of its promise, no
// unhandled rejection line may appear.
TEST(Rejections, InterruptionsAreNeverRecorded) {
  LogCapture log;
  ScriptLimits limits;
  limits.call_budget = Duration::from_millis(30);
  HostOptions o;
  o.limits = limits;
  auto host = make_host(std::move(o));
  run(*host, "(async () => { for (;;) {} })()");
  for (const auto& m : log.messages("js")) EXPECT_EQ(m.find("unhandled rejection"), std::string::npos) << m;
}

// Exhausting the 16 MiB heap tears the host down, and the earlier rejection is dropped without a
// report.
TEST(Rejections, ReleasedUnreportedWhenTheHeapRunsOut) {
  LogCapture log;
  ScriptLimits limits;
  limits.heap_limit = 16u << 20;
  HostOptions o;
  o.limits = limits;
  auto host = make_host(std::move(o));
  run(*host, "Promise.reject('lost'); const keep = []; for (;;) keep.push(new Array(100000).fill(1));");
  EXPECT_TRUE(host->is_torn_down());
  for (const auto& m : log.messages("js")) EXPECT_EQ(m.find("unhandled rejection"), std::string::npos) << m;
}

TEST(BundleEvaluation, ALateRejectionOfTheBundleIsAnUncaughtError) {
  LogCapture log;
  auto host = make_host();
  // This engine evaluates a module without top-level await: a bundle's asynchronous work
  // is an ordinary promise, reported as an unhandled rejection when nobody handles it.
  ASSERT_TRUE(host->load_bundle_source("globalThis.fail = () => Promise.reject(new Error('later'));").ok());
  // The rejection comes from a later run, not from loading, and is still reported with its error
  // name and message.
  run(*host, "fail(); 0");
  auto js = log.messages("js");
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(js[0].rfind("unhandled rejection: Error: later", 0), 0u);
}

}  // namespace
}  // namespace qev_js
