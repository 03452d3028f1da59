/*
 * Tests the host channel that links an embedding app to the script engine. The app registers call
 * and post handlers, a URL handler, params and the embedded flag on a shared HostChannel; a port
 * made for one engine routes the script's calls to those handlers and sends answers back through
 * that engine's link. Attachments bind the current engine, and events it never read are rescued
 * into the channel's kept queue, capped at 256, for the next engine. The last test drives a real
 * script host through such a port.
 */
#include <gtest/gtest.h>

#include <thread>

#include "qev-core/src/access/manifest.h"
#include "qev-engine/src/host_channel.h"
#include "qev-js/src/console.h"
#include "qev-js/src/host.h"
#include "winlayer/src/log.h"

namespace qev_engine {
namespace {

// Records what reaches one engine's channel.
struct FakeEngine {
  // Lives behind a shared_ptr captured by every link function, so the link stays usable wherever
  // it is copied; the mutex guards it because answers can arrive from another thread.
  struct Box {
    std::mutex m;
    std::deque<HostEventMessage> events;
    std::vector<HostAnswerMessage> answers;
    std::vector<OpenUrlAnswerMessage> urls;
    int stops = 0;
    // When set, event delivery returns false, as for an engine that can no longer receive.
    bool gone = false;
  };
  std::shared_ptr<Box> box = std::make_shared<Box>();
  HostEngineLink link() const {
    HostEngineLink l;
    l.event = [b = box](HostEventMessage e) {
      std::lock_guard lk(b->m);
      if (b->gone) return false;
      b->events.push_back(std::move(e));
      return true;
    };
    l.answer = [b = box](HostAnswerMessage a) {
      std::lock_guard lk(b->m);
      b->answers.push_back(std::move(a));
      return true;
    };
    l.url_answer = [b = box](OpenUrlAnswerMessage a) {
      std::lock_guard lk(b->m);
      b->urls.push_back(std::move(a));
      return true;
    };
    l.stop = [b = box] {
      std::lock_guard lk(b->m);
      ++b->stops;
      return true;
    };
    return l;
  }
  // Hands over and clears the events the engine has not consumed; attach_engine takes this so a
  // detach can rescue them.
  UnreadHostEvents unread() const {
    return [b = box] {
      std::lock_guard lk(b->m);
      std::vector<HostEventMessage> out(std::make_move_iterator(b->events.begin()),
                                        std::make_move_iterator(b->events.end()));
      b->events.clear();
      return out;
    };
  }
  std::vector<std::string> event_names() const {
    std::lock_guard lk(box->m);
    std::vector<std::string> out;
    for (const auto& e : box->events) out.push_back(e.name);
    return out;
  }
};

struct Captured : winlayer::log::Logger {
  std::mutex m;
  std::vector<std::string> lines;
  bool enabled(winlayer::log::Level, std::string_view) const override { return true; }
  // Formats each record as level, target and message so tests compare whole lines.
  void log(const winlayer::log::Record& r) override {
    std::lock_guard lk(m);
    lines.push_back(std::string(winlayer::log::level_name(r.level)) + " " + std::string(r.target) + ": " +
                    std::string(r.message));
  }
};

struct HostChannelTest : ::testing::Test {
  Captured logs;
  std::shared_ptr<HostChannel> channel = std::make_shared<HostChannel>();
  void SetUp() override {
    // Logging is global, so resetting before and after keeps each test's logger and level from
    // leaking into the next.
    winlayer::log::reset_for_tests();
    winlayer::log::set_logger(&logs);
    winlayer::log::set_max_level(winlayer::log::Level::Trace);
  }
  void TearDown() override { winlayer::log::reset_for_tests(); }
};

TEST_F(HostChannelTest, WithoutAnApplication) {
  FakeEngine engine;
  auto port = make_port(channel, engine.link());
  auto r = port.call("save", 1, nlohmann::json{{"a", 1}});
  ASSERT_FALSE(r);
  // With no handler a call fails at once with an error naming the function, while a post is only
  // logged at debug level.
  EXPECT_EQ(r.error(), "host.call(\"save\"): the embedding app handles no \"save\"");
  port.post("ping", nullptr);
  EXPECT_EQ(logs.lines, std::vector<std::string>{
                            "DEBUG qev_engine::host_channel: qev/host: the embedding app handles no \"ping\"; the post was dropped"});
  EXPECT_FALSE(port.embedded());
  // Params default to an empty JSON object, not null.
  EXPECT_EQ(port.params(), nlohmann::json::object());
  // Without a URL handler route_url returns false, leaving the URL to the engine.
  EXPECT_FALSE(route_url(*channel, 3, "https://x.test/", engine.link()));
}

TEST_F(HostChannelTest, CallsAnsweredNowLaterOrNever) {
  FakeEngine engine;
  auto port = make_port(channel, engine.link());
  std::optional<HostReply> kept;
  // The reply is optional: calls carry one, posts do not, and answering consumes it by move.
  channel->register_handler("now", [](HostRequest r) { std::move(*r.reply).answer(r.params); });
  channel->register_handler("later", [&](HostRequest r) { kept.emplace(std::move(*r.reply)); });
  channel->register_handler("never", [](HostRequest) {});
  channel->register_handler("faulty", [](HostRequest) { throw std::runtime_error("bug"); });
  std::vector<std::string> posts;
  channel->register_handler("note", [&](HostRequest r) {
    EXPECT_FALSE(r.reply);
    posts.push_back(r.name);
    channel->push_event("from-handler", nullptr);  // the lock is not held
  });

  // True means the call was routed, not answered; answers arrive through the engine link.
  EXPECT_TRUE(port.call("now", 1, 42));
  EXPECT_TRUE(port.call("later", 2, nullptr));
  EXPECT_TRUE(port.call("never", 3, nullptr));
  EXPECT_TRUE(port.call("faulty", 4, nullptr));
  port.post("note", nullptr);
  EXPECT_EQ(posts, std::vector<std::string>{"note"});
  // The kept reply is answered from another thread, after every other handler has finished.
  std::thread([&] { std::move(*kept).answer(winlayer::err(std::string("refused"))); }).join();
  kept.reset();  // answered once: nothing more

  auto& answers = engine.box->answers;
  // The order shows when each answer was sent: call 1 at once, call 3 when its handler returned
  // having dropped the reply, call 4 after the throw was caught and logged, and call 2 last from
  // the thread.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].call, 1u);
  EXPECT_EQ(answers[0].result.value(), 42);
  EXPECT_EQ(answers[1].call, 3u);
  EXPECT_EQ(answers[1].result.error(), "host.call(\"never\"): the embedding app did not answer");
  EXPECT_EQ(answers[2].call, 4u);
  EXPECT_EQ(answers[2].result.error(), "host.call(\"faulty\"): the embedding app did not answer");
  EXPECT_EQ(answers[3].call, 2u);
  EXPECT_EQ(answers[3].result.error(), "refused");
  EXPECT_NE(std::find(logs.lines.begin(), logs.lines.end(),
                      "ERROR qev_engine::host_channel: qev/host: the embedding app's handler of \"faulty\" panicked"),
            logs.lines.end());
}

TEST_F(HostChannelTest, UrlHandler) {
  FakeEngine engine;
  // The handler's bool becomes the opened flag of the answer, which carries the request number
  // back.
  channel->set_url_handler([](UrlRequest r) { std::move(r.reply).answer(r.url == "https://open.test/"); });
  EXPECT_TRUE(route_url(*channel, 7, "https://open.test/", engine.link()));
  ASSERT_EQ(engine.box->urls.size(), 1u);
  EXPECT_TRUE(engine.box->urls[0].opened);
  EXPECT_EQ(engine.box->urls[0].request, 7u);
  channel->set_url_handler([](UrlRequest) { throw std::runtime_error("bug"); });
  EXPECT_TRUE(route_url(*channel, 8, "https://x.test/", engine.link()));  // taken: the engine does not open it
  // A throwing URL handler sends no answer; only the error is logged.
  EXPECT_EQ(engine.box->urls.size(), 1u);
  EXPECT_EQ(logs.lines.back(), "ERROR qev_engine::host_channel: qev/device: the embedding app's URL handler panicked");
  channel->set_url_handler(std::nullopt);
  EXPECT_FALSE(route_url(*channel, 9, "https://x.test/", engine.link()));
}

TEST_F(HostChannelTest, ParamsAreASnapshotPerEngine) {
  channel->set_params({{"mode", "a"}});
  FakeEngine engine;
  auto port = make_port(channel, engine.link());
  channel->set_params({{"mode", "b"}});
  // The port keeps the params it saw when made, while embedded is read from the channel each time.
  EXPECT_EQ(port.params(), (nlohmann::json{{"mode", "a"}}));
  EXPECT_EQ(make_port(channel, engine.link()).params(), (nlohmann::json{{"mode", "b"}}));
  channel->set_embedded(true);
  EXPECT_TRUE(port.embedded());
}

TEST_F(HostChannelTest, UnreadEventsAreKeptForTheNextEngine) {
  FakeEngine first;
  {
    auto attachment = attach_engine(channel, first.link(), first.unread());
    // All 300 events reach the first engine unread. When the attachment ends they are rescued into
    // kept, capped at 256, so the 300 - 256 = 44 oldest, e0 through e43, are dropped with a
    // warning each.
    for (int i = 0; i < 300; ++i) channel->push_event("e" + std::to_string(i), i);
  }
  std::vector<std::string> warnings;
  for (const auto& l : logs.lines)
    if (l.rfind("WARN", 0) == 0) warnings.push_back(l);
  ASSERT_EQ(warnings.size(), 44u);
  EXPECT_EQ(warnings[0],
            "WARN qev_engine::host_channel: qev/host: the app stopped; the oldest kept event (\"e0\") was dropped");
  EXPECT_EQ(warnings[43],
            "WARN qev_engine::host_channel: qev/host: the app stopped; the oldest kept event (\"e43\") was dropped");
  ASSERT_EQ(channel->kept.size(), 256u);

  FakeEngine second;
  auto attachment = attach_engine(channel, second.link(), second.unread());
  channel->push_event("after", nullptr);
  auto names = second.event_names();
  // The new engine gets the 256 kept events first, e44 to e299, then the live one, and kept is
  // emptied.
  ASSERT_EQ(names.size(), 257u);
  EXPECT_EQ(names.front(), "e44");
  EXPECT_EQ(names[255], "e299");
  EXPECT_EQ(names.back(), "after");
  EXPECT_TRUE(channel->kept.empty());
}

TEST_F(HostChannelTest, FullQueueEvictsTheOldestPerRescuedEvent) {
  // With no engine attached, pushed events go to kept, filling it to 256.
  for (int i = 0; i < 256; ++i) channel->push_event("old" + std::to_string(i), nullptr);
  logs.lines.clear();
  FakeEngine engine;
  engine.box->gone = true;  // kept events cannot be delivered: they are dropped
  auto attachment = attach_engine(channel, engine.link(), engine.unread());
  EXPECT_TRUE(channel->kept.empty());
  // Refills kept directly and gives the engine ten unread events, so the rescue must evict one old
  // event for each new one: k0 to k9 go and new9 ends up last.
  for (int i = 0; i < 256; ++i) channel->kept.push_back({"k" + std::to_string(i), nullptr});
  for (int i = 0; i < 10; ++i) engine.box->events.push_back({"new" + std::to_string(i), nullptr});
  attachment.detach();
  EXPECT_EQ(logs.lines.size(), 10u);
  EXPECT_EQ(logs.lines[9],
            "WARN qev_engine::host_channel: qev/host: the app stopped; the oldest kept event (\"k9\") was dropped");
  EXPECT_EQ(channel->kept.size(), 256u);
  EXPECT_EQ(channel->kept.back().name, "new9");
}

TEST_F(HostChannelTest, ANewerAttachmentIsNotUndone) {
  FakeEngine first, second;
  auto a = attach_engine(channel, first.link(), first.unread());
  channel->push_event("for-first", nullptr);
  auto b = attach_engine(channel, second.link(), second.unread());
  // Each attach gets the next generation number.
  EXPECT_EQ(b.generation(), a.generation() + 1);
  // Detaching the older attachment is ignored: the first engine's unread event is not rescued and
  // the second engine stays attached.
  a.detach();
  EXPECT_TRUE(channel->kept.empty());  // the first engine's unread event is not rescued
  channel->push_event("for-second", nullptr);
  EXPECT_EQ(second.event_names(), std::vector<std::string>{"for-second"});

  std::atomic<bool> stop{false};
  // stop_engine sets the flag and calls the engine's stop once.
  stop_engine(*channel, second.link(), stop);
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(second.box->stops, 1);
}

// The script's `host` object over a real port: a call reaches the registered handler, its
// answer comes back as the engine's message and settles the promise; a post reaches its
// handler; `available` and `params` follow the channel.
TEST(HostChannelPortSink, ScriptCallsReachTheHandlersAndAnswersSettleThem) {
  auto channel = std::make_shared<HostChannel>();
  channel->set_embedded(true);
  channel->set_params({{"user", "ann"}});
  std::vector<HostRequest> requests;
  channel->register_handler("lib.search", [&](HostRequest r) { requests.push_back(std::move(r)); });
  channel->register_handler("notify", [&](HostRequest r) { requests.push_back(std::move(r)); });
  FakeEngine engine;

  auto made = qev_js::script_host_new({});
  ASSERT_TRUE(made.ok());
  auto host = std::move(made).value();
  qev_core::access::Capabilities caps;
  caps.host_functions = {"lib.search", "notify"};
  // Grants the two host functions the script uses.
  host->set_capabilities(std::make_shared<const qev_core::access::Capabilities>(caps), nullptr, std::nullopt);
  host->attach_host_channel(host_channel_sink(make_port(channel, engine.link())));
  ASSERT_TRUE(host->load_bundle_source("import { host } from 'qev'; globalThis.host = host; globalThis.out = [];"
                                       "host.call('lib.search', {terms: 'x'}).then((v) => out.push(v));"
                                       "host.post('notify', [1]);")
                  .ok());

  // Both requests are captured while the bundle loads; the handlers keep them, so the call stays
  // pending.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].name, "lib.search");
  EXPECT_EQ(requests[0].params.dump(), R"({"terms":"x"})");
  EXPECT_EQ(requests[1].name, "notify");
  EXPECT_FALSE(requests[1].reply.has_value());
  // Answering sends the result to the engine link, not straight into the script; settle_host_call
  // then resolves the script's promise with it.
  std::move(*requests[0].reply).answer(nlohmann::json{{"hits", 2}});
  ASSERT_EQ(engine.box->answers.size(), 1u);
  auto& answer = engine.box->answers[0];
  host->settle_host_call(answer.call, std::move(answer.result).value());

  std::string seen;
  host->enter(qev_js::BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    const char js[] = "JSON.stringify([out, host.available(), host.params])";
    JSValue r = JS_Eval(ctx, js, sizeof js - 1, "t.js", JS_EVAL_TYPE_GLOBAL);
    qev_js::console_append_value(ctx, r, seen);
    JS_FreeValue(ctx, r);
  });
  // out holds the settled result, available reflects the embedded flag, and params is the
  // channel's JSON.
  EXPECT_EQ(seen, R"([[{"hits":2}],true,{"user":"ann"}])");
}

}  // namespace
}  // namespace qev_engine
