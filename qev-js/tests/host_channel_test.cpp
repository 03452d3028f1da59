/*
 * Tests the script-side host channel: the `host` object a bundle imports from 'qev', checked
 * against a RecordingSink that keeps what reaches the embedding app's side. Each Fixture installs
 * a mock clock, makes a host, grants two function names, attaches the sink and loads a prelude
 * whose track helper records every settlement in the global out. Calls get increasing ids and
 * reach the sink. They are then settled by settle_host_call, refused at once, or expired by
 * deadline through expire_host_calls or fire_timers. Events from the app are buffered until a
 * listener for their name exists, and entry tasks show how answers and events wait for the
 * scheduler lock.
 */
#include "qev-js/src/host_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qev-core/src/access/manifest.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using testing::LogCapture;
using testing::make_host;
using testing::run;

// Records every call and post. up drives available(), launch is what params() returns, and a set
// refuse makes call() report that error instead of accepting.
struct RecordingSink : HostChannelSink {
  bool up = true;
  nlohmann::json launch = nlohmann::json::object();
  std::optional<std::string> refuse;
  std::vector<std::tuple<uint64_t, std::string, nlohmann::json>> calls;
  std::vector<std::pair<std::string, nlohmann::json>> posts;

  bool available() override { return up; }
  nlohmann::json params() override { return launch; }
  winlayer::Result<void, std::string> call(uint64_t id, const std::string& name, const nlohmann::json& p) override {
    calls.emplace_back(id, name, p);
    if (refuse) return winlayer::err(*refuse);
    return {};
  }
  void post(const std::string& name, const nlohmann::json& p) override { posts.emplace_back(name, p); }
};

// Grants the names in the app's manifest and attaches the sink, as the engine's start does.
void attach_sink(ScriptHost& host, std::shared_ptr<HostChannelSink> sink, std::vector<std::string> granted) {
  qev_core::access::Capabilities caps;
  caps.host_functions = std::move(granted);
  // Capabilities are set before the sink is attached; names missing from host_functions are
  // denied, as the refusal and post tests show.
  host.set_capabilities(std::make_shared<const qev_core::access::Capabilities>(caps), nullptr, std::nullopt);
  host.attach_host_channel(std::move(sink));
}

// Records each settlement of a promise as "ok <json>" or "err <code> <message>".
constexpr const char* kPrelude =
    "import { host } from 'qev';"
    "globalThis.host = host; globalThis.out = [];"
    "globalThis.track = (p) => p.then((v) => out.push('ok ' + JSON.stringify(v)),"
    "  (e) => out.push('err ' + e.code + ' ' + e.message));";

// Members are built in declaration order, so the mock clock is installed before the host exists
// and every deadline counts from Instant{1000, 0}; they are destroyed in reverse, so the host goes
// before the guard removes the clock.
struct Fixture {
  std::shared_ptr<qev_core::MockClock> clock =
      std::make_shared<qev_core::MockClock>(qev_core::Instant{1000, 0}, 0.0);
  qev_core::ClockGuard guard = qev_core::clock_install(qev_core::Clock{clock});
  std::unique_ptr<ScriptHost> host = make_host();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  explicit Fixture(bool attach = true) {
    // Fixture(false) leaves the host with no sink and no grants, which the HostChannelWithoutHost
    // test relies on.
    if (attach) attach_sink(*host, sink, {"lib.search", "notify"});
    EXPECT_TRUE(host->load_bundle_source(kPrelude).ok());
  }
  // splice(0) empties out while reading it, so each call sees only the settlements since the
  // previous one.
  std::string out() { return run(*host, "JSON.stringify(out.splice(0))"); }
  // The settlements so far, taken out, sorted (calls that expire together have no order).
  std::vector<std::string> sorted_out() {
    auto list = nlohmann::json::parse(out()).get<std::vector<std::string>>();
    std::sort(list.begin(), list.end());
    return list;
  }
};

TEST(HostChannelCall, IdsParamsAndTimeoutsReachTheSink) {
  Fixture f;
  f.sink->launch = {{"user", "ann"}};
  run(*f.host, "track(host.call('lib.search', {terms: 'x', limit: 3}))");
  // From here the sink refuses, so the second call is rejected at once with ERR_QEV_HOST_ERROR and
  // the sink's text, while the first stays pending.
  f.sink->refuse = "no handler";
  run(*f.host, "track(host.call('lib.search'))");
  ASSERT_EQ(f.sink->calls.size(), 2u);
  // Ids start at 1, and the refused call still took id 2 because it reached the sink.
  EXPECT_EQ(std::get<0>(f.sink->calls[0]), 1u);
  EXPECT_EQ(std::get<1>(f.sink->calls[0]), "lib.search");
  // The params dump shows keys sorted, as nlohmann::json objects keep them; a call without params
  // sends null.
  EXPECT_EQ(std::get<2>(f.sink->calls[0]).dump(), R"({"limit":3,"terms":"x"})");
  EXPECT_EQ(std::get<0>(f.sink->calls[1]), 2u);
  EXPECT_TRUE(std::get<2>(f.sink->calls[1]).is_null());
  EXPECT_EQ(f.out(), R"(["err ERR_QEV_HOST_ERROR no handler"])");
  // The launch parameters were read when `host` was built, before they changed here.
  EXPECT_EQ(run(*f.host, "JSON.stringify(host.params)"), "{}");

  // Only the first answer for id 1 settles its promise; the repeat and the never-issued id 99
  // change nothing, so out holds one entry.
  settle_host_call(*f.host, 1, nlohmann::json{{"hits", {1, 2}}});
  settle_host_call(*f.host, 1, nlohmann::json("late"));
  settle_host_call(*f.host, 99, std::string("never issued"));
  EXPECT_EQ(f.out(), R"(["ok {\"hits\":[1,2]}"])");
}

TEST(HostChannelCall, RefusalsBecomeRejectedPromises) {
  LogCapture log;
  Fixture f;
  struct Case {
    const char* call;
    const char* outcome;
  } cases[] = {
      {"host.call(5)", "err undefined host.call: the name is a string"},
      {"host.call('')", "err undefined host.call: a message name is not empty"},
      {"host.call('x'.repeat(257))", "err undefined host.call: a message name has at most 256 bytes (this one has 257)"},
      {"host.call('a..b')",
       "err undefined qev/host: invalid function name \"a..b\" (1 to 128 of A-Z a-z 0-9 _ . : -, without `..`)"},
      {"host.call('other')",
       "err ERR_ACCESS_DENIED qev/host: `other` is not granted: add it to capabilities.host in qev.json"},
      {"host.call('lib.search', 1, {timeout: -1})", "err undefined qev/host: invalid timeout -1"},
      {"host.call('lib.search', 1, {timeout: Infinity})", "err undefined qev/host: invalid timeout inf"},
      {"host.call('lib.search', 1, {timeout: NaN})", "err undefined qev/host: invalid timeout NaN"},
      {"host.call('lib.search', [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
       "err undefined a native component value is nested deeper than 64 or has more than 1048576 entries"},
  };
  // Each case runs alone and its settlement is drained before the next; every refusal shows as a
  // rejected promise, never a throw, and none reaches the sink.
  for (const auto& c : cases) {
    EXPECT_EQ(run(*f.host, std::string("track(") + c.call + "); 'no throw'"), "no throw") << c.call;
    EXPECT_EQ(f.sorted_out(), std::vector<std::string>{c.outcome}) << c.call;
  }
  EXPECT_TRUE(f.sink->calls.empty());
  // host.on, unlike host.call, throws its refusals synchronously.
  EXPECT_EQ(run(*f.host, "try { host.on('', () => 0) } catch (e) { e.message }"),
            "host.on: a message name is not empty");
  EXPECT_EQ(run(*f.host, "try { host.on('ev', 5) } catch (e) { e.message }"),
            "host.on: the listener is not a function");
  // Even with no arguments host.call returns rather than throwing, so the try body reaches 1.
  EXPECT_EQ(run(*f.host, "try { host.call(); 1 } catch (e) { e.message }"), "1");
  std::vector<std::string> warnings;
  // Only the badly formed name and the missing grant are logged as warnings on target js; the
  // type, length, timeout and depth refusals are not.
  for (const auto& r : log.records)
    if (r.target == "js" && r.level == winlayer::log::Level::Warn) warnings.push_back(r.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "qev/host: invalid function name \"a..b\" (1 to 128 of A-Z a-z 0-9 _ . : -, without `..`)",
                          "qev/host: `other` is not granted: add it to capabilities.host in qev.json"}));
  // The rejections keep their classes: a non-string name gives TypeError, a bad timeout
  // RangeError, and a missing grant carries permission "host" with the name as resource.
  run(*f.host, "host.call(5).catch((e) => out.push(e instanceof TypeError));"
               "host.call('lib.search', 1, {timeout: -1}).catch((e) => out.push(e instanceof RangeError));"
               "host.call('other').catch((e) => out.push(e.permission + ' ' + e.resource));");
  EXPECT_EQ(f.out(), R"([true,true,"host other"])");
}

TEST(HostChannelCall, QuotaOfPendingCalls) {
  Fixture f;
  // 1024 calls with timeout 0 get no deadline, so they all stay pending and fill the quota; the
  // tracked 1025th is rejected with ERR_QEV_QUOTA_EXCEEDED.
  run(*f.host, "for (let i = 0; i < 1024; i++) host.call('lib.search', i, {timeout: 0});"
               "track(host.call('lib.search'))");
  EXPECT_EQ(f.out(),
            R"(["err ERR_QEV_QUOTA_EXCEEDED host.call(\"lib.search\"): 1024 calls already wait for the embedding app's answers"])");
  // Settling id 1 frees one slot, so the next call is accepted; the sink has then seen the first
  // 1024 plus this one.
  settle_host_call(*f.host, 1, nlohmann::json(1));
  run(*f.host, "host.call('lib.search')");
  EXPECT_EQ(f.sink->calls.size(), 1025u);
  // The refused call consumed no id.
  EXPECT_EQ(std::get<0>(f.sink->calls.back()), 1025u);
}

TEST(HostChannelCall, TimeOutsUnderTheVirtualClock) {
  Fixture f;
  EXPECT_FALSE(next_host_call_deadline(*f.host));
  // Timeouts of 0 and -0 set no deadline, so these two leave next_host_call_deadline empty and
  // never expire.
  run(*f.host, "host.call('lib.search', 0, {timeout: 0}); host.call('lib.search', 0, {timeout: -0});");
  EXPECT_FALSE(next_host_call_deadline(*f.host));
  // These take ids 3 to 5. 1500.7 counts as 1500 ms, the string '250' as 250 ms, and null options
  // fall back to the 30000 ms default, so the earliest deadline is 250 ms after start.
  run(*f.host, "track(host.call('lib.search', 0, {timeout: 1500.7}));"
               "track(host.call('lib.search', 0, {timeout: '250'}));"
               "track(host.call('lib.search', 0, null));");
  auto start = qev_core::Instant{1000, 0};
  EXPECT_EQ(next_host_call_deadline(*f.host), qev_core::instant_add(start, qev_core::Duration::from_millis(250)));

  // At 249 ms nothing is due; at 1501 ms the 250 ms and 1500 ms calls expire together, hence
  // sorted_out.
  expire_host_calls(*f.host, qev_core::instant_add(start, qev_core::Duration::from_millis(249)));
  EXPECT_EQ(f.out(), "[]");
  expire_host_calls(*f.host, qev_core::instant_add(start, qev_core::Duration::from_millis(1501)));
  EXPECT_EQ(f.sorted_out(), (std::vector<std::string>{"err ETIMEDOUT qev/host: lib.search timed out after 1500 ms",
                                                     "err ETIMEDOUT qev/host: lib.search timed out after 250 ms"}));
  // Id 3 has already timed out, so its late answer is dropped.
  settle_host_call(*f.host, 3, nlohmann::json("late"));
  EXPECT_EQ(f.out(), "[]");
  // The default 30000 ms is still pending; the two without a deadline never expire.
  EXPECT_EQ(next_host_call_deadline(*f.host), qev_core::instant_add(start, qev_core::Duration::from_millis(30000)));
  // A deadline equal to the given instant counts as expired, so passing exactly 30000 ms settles
  // the default call.
  expire_host_calls(*f.host, qev_core::instant_add(start, qev_core::Duration::from_millis(30000)));
  EXPECT_EQ(f.out(), R"(["err ETIMEDOUT qev/host: lib.search timed out after 30000 ms"])");
  EXPECT_FALSE(next_host_call_deadline(*f.host));
}

}  // namespace
}  // namespace qev_js

namespace qev_js {
namespace {

TEST(HostChannelEvents, BufferedUntilSomeoneListensInArrivalOrder) {
  LogCapture log;
  Fixture f;
  // No listener exists yet, so all three events are buffered; registering for tick replays only
  // the tick events in arrival order and leaves other waiting.
  deliver_host_event(*f.host, "tick", 1);
  deliver_host_event(*f.host, "other", "x");
  deliver_host_event(*f.host, "tick", 2);
  run(*f.host, "host.on('tick', (v) => out.push('tick ' + v))");
  EXPECT_EQ(f.out(), R"(["tick 1","tick 2"])");
  deliver_host_event(*f.host, "tick", 3);
  EXPECT_EQ(f.out(), R"(["tick 3"])");
  run(*f.host, "host.on('other', (v) => out.push('other ' + v))");
  EXPECT_EQ(f.out(), R"(["other x"])");

  // The buffer is empty again, and 257 unheard events exceed what it keeps. The oldest, e0, is
  // dropped with one warning, so a later e0 listener gets nothing while e1 still gets 1.
  for (int i = 0; i < 257; ++i) deliver_host_event(*f.host, "e" + std::to_string(i), i);
  EXPECT_EQ(log.messages("js"),
            std::vector<std::string>{"qev/host: the app did not listen to the embedding app's events; the oldest kept "
                                     "(\"e0\") was dropped"});
  run(*f.host, "host.on('e0', (v) => out.push(v)); host.on('e1', (v) => out.push(v))");
  EXPECT_EQ(f.out(), "[1]");
}

TEST(HostChannelEvents, ListenersRunInOrderAndSurviveEachOther) {
  auto errors = std::make_shared<testing::Reports>();
  Fixture f;
  f.host->set_error_sink(std::make_unique<testing::CapturingSink>(errors));
  // A removes B during dispatch, yet B still runs for that event and is gone only for the next
  // one. The throwing listener goes to the error sink without stopping D, and a strict function
  // sees this as undefined.
  run(*f.host,
      "globalThis.offB = null;"
      "host.on('ev', (v) => { out.push('A ' + v); offB(); });"
      "globalThis.offB = host.on('ev', (v) => out.push('B ' + v));"
      "host.on('ev', () => { throw new Error('listener broke'); });"
      "host.on('ev', function () { 'use strict'; out.push('D ' + (this === undefined)); });");
  // The object payload reaches listeners as an object, hence [object Object].
  deliver_host_event(*f.host, "ev", {{"k", 1}});
  EXPECT_EQ(f.out(), R"(["A [object Object]","B [object Object]","D true"])");
  ASSERT_EQ(errors->items.size(), 1u);
  EXPECT_NE(errors->items[0].first.find("listener broke"), std::string::npos);
  deliver_host_event(*f.host, "ev", 2);
  EXPECT_EQ(f.out(), R"(["A 2","D true"])");
  // Calling the remover again after B is gone is harmless.
  run(*f.host, "offB(); offB();");
}

TEST(HostChannelPost, NeedsAnAvailableSinkAndAGrant) {
  Fixture f;
  run(*f.host, "host.post('notify', {a: [1]})");
  // An ungranted post throws synchronously with ERR_ACCESS_DENIED, unlike call, which rejects.
  EXPECT_EQ(run(*f.host, "try { host.post('other') } catch (e) { e.code }"), "ERR_ACCESS_DENIED");
  ASSERT_EQ(f.sink->posts.size(), 1u);
  EXPECT_EQ(f.sink->posts[0].first, "notify");
  EXPECT_EQ(f.sink->posts[0].second.dump(), R"({"a":[1]})");
  EXPECT_EQ(run(*f.host, "host.available()"), "true");
  // With the sink down, post returns undefined even for an ungranted name and records nothing, so
  // availability is checked before the grant.
  f.sink->up = false;
  EXPECT_EQ(run(*f.host, "host.available()"), "false");
  EXPECT_EQ(run(*f.host, "String(host.post('other', 1))"), "undefined");
  EXPECT_EQ(f.sink->posts.size(), 1u);
}

TEST(HostChannelWithoutHost, CallsDeferAndEventsNeverCome) {
  Fixture f(false);
  EXPECT_EQ(run(*f.host, "host.available()"), "false");
  EXPECT_EQ(run(*f.host, "String(host.post('not.granted', 1))"), "undefined");
  // Without a sink, host.call throws a TypeError synchronously instead of returning a rejected
  // promise.
  EXPECT_EQ(run(*f.host, "try { host.call('lib.search'); 'no' } catch (e) { e instanceof TypeError }"), "true");
  EXPECT_EQ(run(*f.host, "JSON.stringify(host.params)"), "{}");
  // on still registers and returns its remover, though no event will come.
  EXPECT_EQ(run(*f.host, "typeof host.on('ev', () => 0)"), "function");
}

TEST(HostChannelParams, ALaunchObjectIsKeptAndOtherValuesCountAsAbsent) {
  struct Case {
    nlohmann::json launch;
    const char* seen;
  } cases[] = {
      {{{"user", "ann"}, {"n", 2}}, R"({"n":2,"user":"ann"})"},
      {nlohmann::json::array({1, 2}), "{}"},
      {nlohmann::json("text"), "{}"},
  };
  // Each case builds its own clock guard, host and sink, with no grants, because host.params is
  // read once when host is built.
  for (const auto& c : cases) {
    auto clock = std::make_shared<qev_core::MockClock>(qev_core::Instant{1, 0}, 0.0);
    auto guard = qev_core::clock_install(qev_core::Clock{clock});
    auto host = make_host();
    auto sink = std::make_shared<RecordingSink>();
    sink->launch = c.launch;
    attach_sink(*host, sink, {});
    ASSERT_TRUE(host->load_bundle_source(kPrelude).ok());
    // Only an object launch value is kept; an array or a string is seen as the empty object.
    EXPECT_EQ(run(*host, "JSON.stringify(host.params)"), c.seen);
  }
}

}  // namespace
}  // namespace qev_js

namespace qev_js {
namespace {

// Entries given up while they wait for the context (held by the I/O runtime here) deliver
// nothing: the event is gone, and the call stays pending until its deadline.
TEST(HostChannelEntries, GivenUpWhileWaitingTheyDeliverNothing) {
  Fixture f;
  run(*f.host, "host.on('seen', (p) => out.push('seen ' + p));"
               "track(host.call('lib.search', 0, {timeout: 100}))");
  auto done = std::make_shared<bool>(false);
  // This entry takes the scheduler lock and keeps it until done is set, so the entries made below
  // can only wait.
  EntryTask io_entry(f.host->scheduler().lock(), [done] { return *done; });
  EntryWaker waker = f.host->scheduler().waker();
  ASSERT_FALSE(io_entry.poll(waker));
  {
    // An event with a listener, an event without one, and the answer to call 1 each become a
    // waiter on the lock.
    EntryTask event = host_event_entry(*f.host, "seen", nlohmann::json(1));
    EntryTask buffered = host_event_entry(*f.host, "later", nlohmann::json(2));
    EntryTask answer = host_answer_entry(*f.host, 1, nlohmann::json("answered"));
    EXPECT_FALSE(event.poll(waker));
    EXPECT_FALSE(buffered.poll(waker));
    EXPECT_FALSE(answer.poll(waker));
    EXPECT_EQ(f.host->scheduler().lock().waiter_count(), 3u);
  }
  // Destroyed while still waiting, the three entries left the lock's waiters without delivering
  // anything.
  EXPECT_EQ(f.host->scheduler().lock().waiter_count(), 0u);
  *done = true;
  ASSERT_TRUE(io_entry.poll(waker));

  // later was never buffered, so its listener gets nothing; the unanswered call keeps its deadline
  // and fire_timers settles it at 100 ms.
  run(*f.host, "host.on('later', (p) => out.push('later ' + p))");
  EXPECT_EQ(f.out(), "[]");
  EXPECT_TRUE(next_host_call_deadline(*f.host).has_value());
  f.host->fire_timers(qev_core::instant_add(qev_core::Instant{1000, 0}, qev_core::Duration::from_millis(100)));
  EXPECT_EQ(f.out(), R"(["err ETIMEDOUT qev/host: lib.search timed out after 100 ms"])");
}

// An event that arrives while the I/O runtime holds the context waits for it, then runs.
TEST(HostChannelEntries, AnEventWaitsForTheIoRuntimesEntry) {
  Fixture f;
  run(*f.host, "host.on('seen', (p) => out.push('seen ' + p))");
  auto& lock = f.host->scheduler().lock();
  // holding makes the main thread wait until the I/O thread owns the lock before it delivers.
  std::atomic<bool> holding{false};
  std::thread io([&] {
    auto done = std::make_shared<bool>(false);
    EntryTask entry(lock, [done] { return *done; });
    EXPECT_FALSE(entry.poll(f.host->scheduler().waker()));
    holding = true;
    while (lock.waiter_count() == 0) std::this_thread::yield();
    *done = true;
    // done is set only once the delivery is waiting on the lock, so this poll ends the entry and
    // lets the event run after it.
    EXPECT_TRUE(entry.poll(f.host->scheduler().waker()));
  });
  while (!holding) std::this_thread::yield();
  f.host->deliver_host_event("seen", nlohmann::json(1));  // blocks until the I/O entry ends
  io.join();
  EXPECT_EQ(f.out(), R"(["seen 1"])");
}

// The host's next deadline is the earlier of its timers and its host calls.
TEST(HostChannelEntries, CallDeadlinesFoldIntoTheHostsNextDeadline) {
  Fixture f;
  run(*f.host, "setTimeout(() => out.push('timer'), 500); track(host.call('lib.search', 0, {timeout: 200}))");
  auto start = qev_core::Instant{1000, 0};
  // The call's 200 ms deadline comes before the 500 ms timer; fire_timers expires due host calls
  // as well as timers, after which the timer's deadline is next.
  EXPECT_EQ(f.host->next_deadline(), qev_core::instant_add(start, qev_core::Duration::from_millis(200)));
  f.host->fire_timers(qev_core::instant_add(start, qev_core::Duration::from_millis(200)));
  EXPECT_EQ(f.host->next_deadline(), qev_core::instant_add(start, qev_core::Duration::from_millis(500)));
  f.host->fire_timers(qev_core::instant_add(start, qev_core::Duration::from_millis(500)));
  // Settlements come in firing order: the call at 200 ms, then the timer at 500 ms.
  EXPECT_EQ(f.out(), R"(["err ETIMEDOUT qev/host: lib.search timed out after 200 ms","timer"])");
}

}  // namespace
}  // namespace qev_js
