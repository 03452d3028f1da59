// The engine driven the way the UI thread drives it: start options in, messages through its
// channel, and a test UI side that records what the engine hands back.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "qev-core/src/canvas/image_loader.h"
#include "qev-core/src/element/ambient.h"
#include "qev-core/src/reactive/slots.h"
#include "qev-engine/src/lib.h"
#include "qev-js/src/console.h"
#include "qev-js/src/script_state.h"
#include "winlayer/src/atomic_file.h"
#include "winlayer/src/thread.h"
#include "winlayer/tests/log_capture.h"
#include "winlayer/tests/temp_dir.h"

namespace {

using namespace qev_engine;
namespace core = qev_core::core;

// Implements the engine's UI handle by recording every callback, so tests can check what the
// engine handed back. Tests that call engine functions on their own thread read the fields
// directly afterwards. Tests with the engine on another thread must take lock or go through
// wait_for.
struct RecordingUi final : EngineUiHandle {
  // Guards every field below: note takes it for each write, and wait_for holds it while it tests a
  // condition.
  std::mutex lock;
  // One entry per apply_updates call, in arrival order, so the size counts how many batches the
  // engine handed over, not how many updates they held.
  std::vector<std::vector<EngineUpdate>> batches;
  std::vector<std::string> errors;
  // Each request_frame or reload_needed call adds one, so a test can tell a single request from a
  // repeated one.
  int frame_requests = 0, reloads = 0;
  // Every layout_done acknowledgement in order, as width and height; resize tests check both the
  // count and the last pair.
  std::vector<std::pair<float, float>> layouts;
  // Keeps only the newest count passed to events_handled; earlier counts are overwritten.
  std::uint64_t handled = 0;
  // Notified after each recorded callback, once the lock has been let go.
  std::condition_variable changed;

  // The batch arrives by value and is moved into the list, so the lock is not held over a copy.
  void apply_updates(std::vector<EngineUpdate> batch) override { note([&] { batches.push_back(std::move(batch)); }); }
  void show_error(std::string_view text) override { note([&] { errors.emplace_back(text); }); }
  void request_frame() override { note([&] { ++frame_requests; }); }
  void reload_needed() override { note([&] { ++reloads; }); }
  void layout_done(float w, float h) override { note([&] { layouts.emplace_back(w, h); }); }
  void events_handled(std::uint64_t n) override { note([&] { handled = n; }); }
  // Answers false for every chunk without looking at it.
  bool load_chunk(std::string_view) override { return false; }

  // Runs the change under the lock, then wakes every waiter. The notify sits outside the inner
  // block, so a woken waiter can take the lock at once instead of blocking on it.
  template <class F>
  void note(F f) {
    {
      std::lock_guard lk(lock);
      f();
    }
    changed.notify_all();
  }
  // Waits for a condition set by the engine thread (bounded, so a fault fails the test).
  template <class F>
  bool wait_for(F cond) {
    // The lock must be held on entry to wait_for, and the condition is always evaluated under it.
    std::unique_lock lk(lock);
    // Returns the condition's value: true as soon as it holds, false if it still fails after ten
    // seconds, so a stuck engine fails the test instead of hanging it.
    return changed.wait_for(lk, std::chrono::seconds(10), cond);
  }
};

// Options for a native app whose root function builds the initial tree; by default it adds
// nothing. The 800 by 600 window matters to tests that send that same size again and still expect
// an acknowledgement.
EngineOptions native_options(std::function<void(core::CoreTree&)> root = [](core::CoreTree&) {}) {
  EngineOptions o;
  NativeApp app;
  app.root = std::move(root);
  o.app = std::move(app);
  o.window_size[0] = 800;
  o.window_size[1] = 600;
  return o;
}

// Holds everything engine_start needs and keeps both ends of the channel, so a test can queue
// messages before or after the start and later drive engine_turn itself. The start runs on the
// calling thread: messages queued before it are seen during it, and state stays empty when the
// start gives up.
struct Engine {
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
  EngineSender tx;
  EngineReceiver rx;
  // One text service for the whole engine; a later test checks that the state, the tree and the
  // script's measure all end up using this same service.
  std::shared_ptr<qev_core::text::TextService> text = qev_core::text::text_service_new(nullptr, nullptr);
  // Empty until start succeeds; a queued stop or a script host that cannot be made leaves it
  // empty.
  std::optional<EngineState> state;
  Engine() {
    // A fresh channel per fixture, so messages of one test never reach another.
    auto [t, r] = winlayer::channel<EngineMessage>();
    tx = std::move(t);
    rx = std::move(r);
  }
  bool start(EngineOptions o) {
    // The stop flag starts cleared, so failures during the start are reported; a later test passes
    // a flag already set to silence them.
    state = engine_start(std::move(o), ui, tx, rx, std::make_shared<std::atomic<bool>>(false), text);
    return state.has_value();
  }
};

// A Create op for a node, with parent defaulting to 1, which the tests treat as the root. Tests
// pair it with insert when the node must hang under the root.
core::TreeOp create(NodeId id, NodeId parent = 1) {
  core::TreeOp op;
  op.kind = core::TreeOpKind::Create;
  op.node = id;
  op.parent = parent;
  return op;
}
// An Insert op placing the node under the parent; it is separate from Create, so a new attached
// node needs both.
core::TreeOp insert(NodeId id, NodeId parent) {
  core::TreeOp op;
  op.kind = core::TreeOpKind::Insert;
  op.node = id;
  op.parent = parent;
  return op;
}

// ---- Error report ----

TEST(EngineError, SplitsMessageAndStack) {
  // Each case gives the raw error text and the message and stack engine_error should split it
  // into.
  struct Case {
    std::string text, message;
    std::optional<std::string> stack;
  } cases[] = {
      {"TypeError: x is undefined\n    at f (bundle.js:1:2)\n    at g (bundle.js:3:4)", "TypeError: x is undefined",
       "    at f (bundle.js:1:2)\n    at g (bundle.js:3:4)"},
      {"at first line\nnothing else", "at first line\nnothing else", std::nullopt},
      {"Error\nattempt two", "Error\nattempt two", std::nullopt},
      {"", "", std::nullopt},
      {"word\n\n  at name", "word\n", "  at name"},
      {"Error\n\xC2\xA0" "at f", "Error", "\xC2\xA0" "at f"},
  };
  // A stack starts at a line beginning, after leading space, with "at " and more text. "attempt"
  // does not count; a text whose only such line is its first gets no stack; the escaped bytes of
  // the last case count as leading space. The message is everything before that line, less the
  // newline that separates them: "word\n\n" gives "word\n". With no such line, the whole text is
  // the message.
  for (const auto& c : cases) {
    auto e = engine_error(EngineErrorKind::Bundle, c.text);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.stack, c.stack) << c.text;
    // text() rejoins message and stack. The round trip is checked only where a stack was found,
    // and the blank-line case is left out of that check.
    if (c.stack && c.text != "word\n\n  at name") {
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

// ---- Joining and coalescing ----

TEST(Updates, LaterContentSizesReachEarlierOnesUnlessAScrollLiesBetween) {
  using core::ContentSizeUpdate;
  using core::ScrollByUpdate;
  // Reads the width and height of the record at i; std::get throws if that slot holds another
  // kind, which fails the test.
  auto size_at = [](const std::vector<EngineUpdate>& l, std::size_t i) {
    const auto& u = std::get<ContentSizeUpdate>(l[i]);
    return std::make_pair(u.width, u.height);
  };
  // Two removals of other views lie between the sizes, and they do not stop the rewrite.
  std::vector<EngineUpdate> out{ContentSizeUpdate{100, 200, 7}, core::RemoveView{3}, core::RemoveView{4}};
  // A newer content size for view 7 rewrites view 7's earlier record to its own size, so index 0
  // reads 100 by 300; the new record is still appended.
  append_updates(out, {ContentSizeUpdate{100, 300, 7}});
  EXPECT_EQ(size_at(out, 0), std::make_pair(100.f, 300.f));

  // A scroll of the same view between the two sizes fences the earlier record off, so it keeps
  // 200.
  std::vector<EngineUpdate> scrolled{ContentSizeUpdate{100, 200, 7}, core::RemoveView{3}, ScrollByUpdate{7, 0, 5}};
  append_updates(scrolled, {ContentSizeUpdate{100, 300, 7}});
  EXPECT_EQ(size_at(scrolled, 0), std::make_pair(100.f, 200.f));

  // A size for view 8 leaves view 7's record alone: the rewrite only joins records of the same
  // view id.
  std::vector<EngineUpdate> other{ContentSizeUpdate{100, 200, 7}};
  append_updates(other, {ContentSizeUpdate{1, 2, 8}});
  EXPECT_EQ(size_at(other, 0), std::make_pair(100.f, 200.f));

  // An empty pass appends nothing. The list keeps the original record and view 8's, two in all.
  append_updates(other, {});
  EXPECT_EQ(other.size(), 2u);
}

// The same rule holds inside one pass: a content size reaches the earlier records of its view,
// whether they arrived in the pass or already sat in out. Only a scroll of that view stops it.
TEST(Updates, WithinOneJoinTheNewestSizeReachesEarlierRecordsOfTheView) {
  using core::ContentSizeUpdate;
  using core::ScrollByUpdate;
  // Sizes are read back as heights of the content-size records, in list order.
  auto heights = [](const std::vector<EngineUpdate>& l) {
    std::vector<float> h;
    for (const auto& u : l)
      if (auto* size = std::get_if<ContentSizeUpdate>(&u)) h.push_back(size->height);
    return h;
  };
  struct Case {
    const char* name;
    std::vector<EngineUpdate> out, pass;
    std::vector<float> expected;
  };
  std::vector<Case> cases;
  // View 7 gets 200, then 300, in one pass. The first is raised to 300 and both stay, giving 300,
  // 300.
  cases.push_back({"both in the pass", {}, {ContentSizeUpdate{1, 200, 7}, core::RemoveView{3}, ContentSizeUpdate{1, 300, 7}},
                   {300, 300}});
  // The scroll of view 7 sits between them, so the first record keeps 200.
  cases.push_back({"a scroll between them in the pass", {},
                   {ContentSizeUpdate{1, 200, 7}, ScrollByUpdate{7, 0, 5}, ContentSizeUpdate{1, 300, 7}}, {200, 300}});
  // Out holds view 7 at 100; the pass brings view 8 at 200 and view 7 at 300. View 7's old record
  // becomes 300 and view 8 is untouched, giving 300, 200, 300.
  cases.push_back({"a size of another view between them is passed over", {ContentSizeUpdate{1, 100, 7}},
                   {ContentSizeUpdate{1, 200, 8}, ContentSizeUpdate{1, 300, 7}}, {300, 200, 300}});
  // The scroll belongs to view 8, so view 7's earlier record still takes 300.
  cases.push_back({"a scroll of another view does not stop it", {ContentSizeUpdate{1, 100, 7}, ScrollByUpdate{8, 0, 5}},
                   {ContentSizeUpdate{1, 300, 7}}, {300, 300}});
  for (auto& c : cases) {
    // Each case's pass is moved in, so it is used once.
    append_updates(c.out, std::move(c.pass));
    EXPECT_EQ(heights(c.out), c.expected) << c.name;
  }
}

// When a newer record with the same key follows, coalesce_updates drops the older one, and the
// survivor keeps its own, later position. A frame and a style of one node have different keys, and
// removals are never merged.
TEST(Updates, CoalescingKeepsTheNewestRecordOfEachKey) {
  using core::FrameUpdate;
  // Writes F<node>@<x> for frames, S<node> for styles and "other" for the rest, so the order and
  // the surviving x show which duplicate was kept.
  auto describe = [](const std::vector<EngineUpdate>& l) {
    std::string s;
    for (const auto& u : l) {
      if (auto* f = std::get_if<FrameUpdate>(&u)) s += "F" + std::to_string(f->node) + "@" + std::to_string(int(f->x)) + " ";
      else if (auto* st = std::get_if<core::StyleUpdate>(&u)) s += "S" + std::to_string(st->node) + " ";
      else s += "other ";
    }
    return s;
  };
  struct Case {
    std::vector<EngineUpdate> in;
    std::string out;
  };
  std::vector<Case> cases;
  cases.push_back({{}, ""});
  // Two identical removals both remain, because removals take part in no merge.
  cases.push_back({{core::RemoveView{1}, core::RemoveView{1}}, "other other "});
  cases.push_back({{FrameUpdate{5, 1}, FrameUpdate{6, 1}}, "F5@1 F6@1 "});
  // Node 5 has frames at x 1 and 4: the first is dropped and the one at 4 stays last. Node 6 has
  // one frame and is untouched.
  cases.push_back({{core::RemoveView{1}, FrameUpdate{5, 1}, FrameUpdate{6, 2}, core::RemoveView{2}, FrameUpdate{5, 4}},
                   "other F6@2 other F5@4 "});
  // A frame and a style of the same node both stay.
  cases.push_back({{FrameUpdate{5, 1}, core::StyleUpdate{5, nullptr}}, "F5@1 S5 "});
  // Unlike a scroll between content sizes, the removal between node 5's two frames fences nothing
  // off. Only the frame at 2 survives, after the removal.
  cases.push_back({{FrameUpdate{5, 1}, core::RemoveView{9}, FrameUpdate{5, 2}}, "other F5@2 "});
  // One index map is reused across every case. Each result must match what a fresh map would give,
  // so coalesce_updates cannot rely on entries left by an earlier call.
  std::unordered_map<std::uint64_t, std::size_t> index;
  for (auto& c : cases) {
    coalesce_updates(c.in, index);
    EXPECT_EQ(describe(c.in), c.out);
  }
}

// ---- Collection deadline ----

EngineOptions script_options(const char* source) {
  // The source becomes the payload of a script bundle; the window stays 800 by 600, as in
  // native_options.
  auto o = native_options();
  AppBundle b;
  b.kind = AppKind::Script;
  b.payload = source;
  o.app = std::move(b);
  return o;
}

// The cases fit a deadline 300 ms after the last activity, held between 1 s and 5 s after the last
// collection. Activity at 200 gives 500, raised to 1000; at 900 it gives 1200; at 4900 it gives
// 5200, cut to 5000; at 6000 it is cut to 5000 too.
TEST(Loop, CollectionDeadlineFollowsQuietWithinItsBounds) {
  Engine native;
  ASSERT_TRUE(native.start(native_options()));
  // A collection is wanted, yet a native app has no script host to collect, so there is no
  // deadline.
  native.state->collection_wanted = true;
  EXPECT_FALSE(collection_deadline(*native.state)) << "no script host";

  Engine e;
  ASSERT_TRUE(e.start(script_options("globalThis.x = 1;")));
  auto& s = *e.state;
  // With a script host but nothing wanted, there is no deadline either.
  s.collection_wanted = false;
  EXPECT_FALSE(collection_deadline(s)) << "nothing wanted";
  s.collection_wanted = true;
  using std::chrono::milliseconds;
  struct Case {
    int activity_ms;  // after the last collection
    int expected_ms;
  } cases[] = {{200, 1000}, {900, 1200}, {4900, 5000}, {6000, 5000}};
  auto base = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    // Both times are set afresh from one base for each case, so the cases depend neither on each
    // other nor on the real clock.
    s.last_collection = base;
    s.last_activity = base + milliseconds(c.activity_ms);
    EXPECT_EQ(collection_deadline(s), base + milliseconds(c.expected_ms)) << c.activity_ms;
  }
}

// A turn past the deadline runs the collection: collection_wanted is cleared and last_collection
// moves to the present. A second turn right after finds less than a second since that collection,
// so the lower bound keeps it waiting.
TEST(Loop, AnIdleTurnPastTheDeadlineCollects) {
  Engine e;
  ASSERT_TRUE(e.start(script_options("globalThis.x = 1;")));
  auto& s = *e.state;
  // Ten seconds back puts the collection past the 5 s upper bound, so the activity of handling the
  // wake cannot push the deadline into the future.
  auto past = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  s.collection_wanted = true;
  s.last_collection = past;
  (void)e.tx.send(WakeMessage{});  // handling it is activity, but 5 s have passed
  // engine_turn returns true while the engine keeps running.
  ASSERT_TRUE(engine_turn(s, e.rx));
  EXPECT_FALSE(s.collection_wanted);
  EXPECT_GT(s.last_collection, past);

  s.collection_wanted = true;
  // Remembered so the test can show that the second turn left the collection time alone.
  auto last = s.last_collection;
  (void)e.tx.send(WakeMessage{});
  ASSERT_TRUE(engine_turn(s, e.rx));
  EXPECT_TRUE(s.collection_wanted) << "less than 1 s since the previous collection";
  EXPECT_EQ(s.last_collection, last);
}

// ---- Engine start ----

TEST(Start, NativeAppProducesTheFirstFrame) {
  // The root function runs during the start. It creates node 2 and attaches it to the root, so the
  // first frame has something to show.
  Engine e;
  ASSERT_TRUE(e.start(native_options([](core::CoreTree& t) {
    core::TreeOp op = create(2);
    ASSERT_TRUE(core::apply_op(t, op).ok());
    ASSERT_TRUE(core::apply_op(t, insert(2, 1)).ok());
  })));
  // The start hands over exactly one batch. The start ran on this thread, so the recorded fields
  // can be read without the lock.
  ASSERT_EQ(e.ui->batches.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::CreateView>(e.ui->batches[0][0]));
  EXPECT_TRUE(e.ui->errors.empty());
}

// A stop that is already queued is taken during the start: engine_start gives no state and no
// frame is handed over.
TEST(Start, StopQueuedBeforeTheStartStopsIt) {
  Engine e;
  (void)e.tx.send(StopMessage{});
  EXPECT_FALSE(e.start(native_options()));
  EXPECT_TRUE(e.ui->batches.empty());
}

// A theme override queued before the start reaches the tree before the root function runs and
// reads the token.
TEST(Start, ThemeOverrideSentEarlyIsAppliedBeforeTheApp) {
  Engine e;
  core::ThemeTokenSet t;
  t.strings["font-sans"] = std::make_shared<const std::string>("Inter");
  (void)e.tx.send(ThemeOverrideMessage{t});
  std::optional<std::string> seen;
  // seen stays empty if the root function is never called.
  ASSERT_TRUE(e.start(native_options([&](core::CoreTree& tree) { seen = core::theme_tokens_get_var(*tree.applied_theme, "font-sans"); })));
  EXPECT_EQ(seen, "Inter");
}

// A font face that names a file by path needs an asset host to read it, and this start has none.
// The failure is shown once and logged under qev_engine with the prefix "font failed: ", and the
// start still succeeds.
TEST(Start, AFontNamingAnAssetWithoutAnAssetHostIsReportedAndTheStartGoesOn) {
  // Captures the log records made during this test; messages filters them by target.
  winlayer::testing::LogCapture logs;
  Engine e;
  auto o = native_options();
  qev_core::element::UiSet set("test/fonts");
  set.add_font_family({"Body", {qev_core::element::FontFace{nullptr, "fonts/body.ttf", 1}}});
  o.ui_sets.push_back(set);
  ASSERT_TRUE(e.start(std::move(o)));
  ASSERT_EQ(e.ui->errors.size(), 1u);
  EXPECT_EQ(e.ui->errors[0], "fonts/body.ttf: this host cannot load assets");
  EXPECT_EQ(logs.messages("qev_engine"),
            (std::vector<std::string>{"font failed: fonts/body.ttf: this host cannot load assets"}));
}

// A native app hands its fonts over as byte buffers. The first is refused with the tree's own
// reason text, which is shown and logged, and the start goes on to add the second, leaving one
// font in the tree.
TEST(Start, ARejectedFontFileOfANativeAppIsReportedAndTheNextOneIsAdded) {
  winlayer::testing::LogCapture logs;
  auto good = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'O', 'T', 'T', 'O', 0, 0, 0, 0, 0, 0, 0, 0});
  auto bad = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'n', 'o'});
  auto o = native_options();
  // The refused buffer comes first, so the second one being added shows that one refusal does not
  // end the list.
  std::get<NativeApp>(o.app).fonts = {bad, good};
  Engine e;
  ASSERT_TRUE(e.start(std::move(o)));
  ASSERT_EQ(e.ui->errors.size(), 1u);
  EXPECT_EQ(e.ui->errors[0], "not a font file (unknown format)") << "the tree's own text";
  EXPECT_EQ(logs.messages("qev_engine"), (std::vector<std::string>{"font failed: not a font file (unknown format)"}));
  EXPECT_EQ(e.state->tree->fonts.fonts.size(), 1u);
}

// The first frame's timing line is written only when perf_logging is on and the log admits Info.
// Each of the later cases differs from the first in just one of the two.
TEST(Start, TheFirstFrameIsTimedOnlyWithPerfLoggingAndInfoAdmitted) {
  struct Case {
    bool perf;
    winlayer::log::Level max;
    std::size_t records;
  } cases[] = {{true, winlayer::log::Level::Info, 1},
               {true, winlayer::log::Level::Warn, 0},
               {false, winlayer::log::Level::Info, 0}};
  for (const auto& c : cases) {
    // The level given to LogCapture is the most verbose one admitted; Warn admits only warnings
    // and errors.
    winlayer::testing::LogCapture logs(c.max);
    auto o = native_options([](core::CoreTree& t) {
      ASSERT_TRUE(core::apply_op(t, create(2)).ok());
      ASSERT_TRUE(core::apply_op(t, insert(2, 1)).ok());
    });
    o.perf_logging = c.perf;
    Engine e;
    ASSERT_TRUE(e.start(std::move(o)));
    ASSERT_EQ(e.ui->batches.size(), 1u);
    std::vector<std::string> first;
    // Only lines under qev::perf that start with "first frame: " count; other perf lines may be
    // written too.
    for (const auto& m : logs.messages("qev::perf"))
      if (m.starts_with("first frame: ")) first.push_back(m);
    ASSERT_EQ(first.size(), c.records) << c.perf << " " << int(c.max);
    if (!first.empty()) {
      // A native app evaluates no script, so the eval part reads 0µs; the total is whatever the
      // start took.
      EXPECT_TRUE(first[0].starts_with("first frame: eval 0µs, total ")) << first[0];
      EXPECT_TRUE(first[0].ends_with("µs")) << first[0];
    }
  }
}

// The environment's text scale reaches the tree only when it is positive and finite. Zero,
// negative, infinite and NaN fall back to 1, while a value as small as 1e-40 is kept. The
// appearance bytes follow from the platform, dark and the app's colour scheme, and are checked as
// given.
TEST(Start, EnvironmentDecidesScaleAndAppearance) {
  struct Case {
    float scale;
    std::uint8_t kind;
    bool dark;
    std::optional<std::uint8_t> scheme;
    float tree_scale;
    std::uint8_t appearance0, appearance2;
  } cases[] = {
      {0.0f, 0, false, {}, 1.0f, 0, 0},
      {-2.0f, 0, false, {}, 1.0f, 0, 0},
      {INFINITY, 0, false, {}, 1.0f, 0, 0},
      {NAN, 0, false, {}, 1.0f, 0, 0},
      {1e-40f, 0, false, {}, 1e-40f, 0, 0},
      {1.5f, 5, true, {}, 1.5f, 1, 2},
      {1.0f, 3, true, 1, 1.0f, 0, 0},
  };
  for (const auto& c : cases) {
    Engine e;
    auto o = native_options();
    o.environment.text_scale = c.scale;
    // The platform is cast from a raw byte so the table can list it as a number.
    o.environment.platform = static_cast<qev_core::element::Platform>(c.kind);
    o.environment.dark = c.dark;
    // The app's own colour scheme; with it set to 1, the last case expects zeros even though dark
    // is on.
    std::get<NativeApp>(o.app).colour_scheme = c.scheme;
    ASSERT_TRUE(e.start(std::move(o)));
    EXPECT_EQ(e.state->tree->text_scale, c.tree_scale) << c.scale;
    EXPECT_EQ(e.state->tree->appearance[0], c.appearance0);
    EXPECT_EQ(e.state->tree->appearance[2], c.appearance2);
  }
}

// A syntax error in the bundle does not end the start. The script host exists, one error naming
// the unexpected token is shown, and the engine goes on handling messages.
TEST(Start, ScriptWithASyntaxErrorReportsAndStillSendsTheFirstFrame) {
  Engine e;
  ASSERT_TRUE(e.start(script_options("export const x = ;")));
  ASSERT_TRUE(e.state->script.has_value());
  ASSERT_EQ(e.ui->errors.size(), 1u);
  EXPECT_NE(e.ui->errors[0].find("unexpected token"), std::string::npos) << e.ui->errors[0];
  // The first frame of the tree is produced all the same (nothing changed: no batch), and
  // the engine goes on handling messages.
  (void)e.tx.send(ResizedMessage{640, 480});
  // The turn handles the resize and acknowledges it in its periodic work with one layout call.
  EXPECT_TRUE(engine_turn(*e.state, e.rx));
  ASSERT_EQ(e.ui->layouts.size(), 1u);
  // The resize adds no batch, so the count stays at the one from the start.
  EXPECT_EQ(e.ui->batches.size(), 1u);
}

// report_stop shows a stop reason once: a second call finds it already reported and adds nothing.
// With the stop flag set from the start, even the start's syntax error stays unreported.
TEST(Script, AStoppedScriptIsReportedOnceAndNothingAfterTheStopFlag) {
  Engine e;
  ASSERT_TRUE(e.start(script_options("globalThis.x = 1;")));
  auto& s = *e.state;
  // stop_with stores the reason, and the UI gets that text word for word.
  s.script->stop_with("the app sent an invalid op (IdOutOfRange(0)) and was stopped");
  report_stop(s);
  report_stop(s);
  ASSERT_EQ(e.ui->errors.size(), 1u);
  EXPECT_EQ(e.ui->errors[0], "the app sent an invalid op (IdOutOfRange(0)) and was stopped");

  auto stopping = std::make_shared<std::atomic<bool>>(true);
  Engine quiet;
  // The same call that Engine::start makes, but with a stop flag that is already set.
  quiet.state = engine_start(script_options("export const x = ;"), quiet.ui, quiet.tx, quiet.rx, stopping, quiet.text);
  ASSERT_TRUE(quiet.state);
  EXPECT_TRUE(quiet.ui->errors.empty()) << "failures during shutdown are not reported";
}

// Each failure report logs under `js` and (but for rejections) reaches the window, unless
// the stop flag is set.
TEST(Script, ReportsAreLoggedAndShownUntilTheStopFlagIsSet) {
  // Each case makes one kind of failure report. logged is the line expected under js, and shown
  // tells whether the UI should get the report too.
  struct Case {
    const char* name;
    std::function<void(EngineScript&, const std::atomic<bool>&, EngineUiHandle&)> report;
    const char* logged;
    bool shown;
  } cases[] = {
      {"report_error",
       [](EngineScript& s, const std::atomic<bool>&, EngineUiHandle& ui) {
         s.report_error(ui, EngineErrorKind::HotUpdate, "hot update failed", "boom");
       },
       "hot update failed: boom", true},
      {"uncaught",
       [](EngineScript& s, const std::atomic<bool>& stop, EngineUiHandle& ui) {
         report_uncaught_exception(stop, *s.symbolicator(), ui, nullptr, "boom");
       },
       "uncaught exception: boom", true},
      {"rejection",
       [](EngineScript& s, const std::atomic<bool>& stop, EngineUiHandle&) {
         report_unhandled_rejection(stop, *s.symbolicator(), "boom");
       },
       "unhandled rejection: boom", false},
  };
  // Each report is made twice, once with the stop flag clear and once with it set.
  for (const auto& c : cases)
    for (bool stopping : {false, true}) {
      // Warn is enough, since all three lines appear under it when not stopping.
      winlayer::testing::LogCapture logs(winlayer::log::Level::Warn);
      auto stop = std::make_shared<std::atomic<bool>>(stopping);
      // A script host with default settings. The test wraps it in EngineScript directly, with a
      // fresh tree-request flag, a symbolicator with no map and the case's stop flag.
      auto host = qev_js::script_host_new({});
      ASSERT_TRUE(host.ok());
      EngineScript script(nullptr, std::make_shared<bool>(false), std::make_shared<Symbolicator>(), stop,
                          std::move(host).value());
      RecordingUi ui;
      c.report(script, *stop, ui);
      // While stopping, nothing is logged at all.
      auto expected = stopping ? std::vector<std::string>{} : std::vector<std::string>{c.logged};
      EXPECT_EQ(logs.messages("js"), expected) << c.name << " " << stopping;
      // Of the three, only the error report and the uncaught exception reach the UI, and only when
      // not stopping; the rejection is logged alone.
      EXPECT_EQ(ui.errors.size(), !stopping && c.shown ? 1u : 0u) << c.name << " " << stopping;
    }
}

// The shared flag asks for one tree operation. Setting it twice still yields one op, and a second
// collection adds none, so collecting clears the flag.
TEST(Script, ATreeRequestAddsOneOperationPerCollection) {
  auto flag = std::make_shared<bool>(false);
  auto host = qev_js::script_host_new({});
  ASSERT_TRUE(host.ok());
  EngineScript script(nullptr, flag, std::make_shared<Symbolicator>(), std::make_shared<std::atomic<bool>>(false),
                      std::move(host).value());
  *flag = true;
  *flag = true;
  std::vector<core::TreeOp> ops;
  // The ops are appended to the vector the caller passes in, which starts empty here.
  script.collect_tree_ops(ops);
  script.collect_tree_ops(ops);
  ASSERT_EQ(ops.size(), 1u);
  // The node, the property and the empty value of the op are checked as given.
  EXPECT_EQ(ops[0].node, 1u);
  EXPECT_EQ(ops[0].prop, 4u);
  EXPECT_FALSE(ops[0].value);
}

// ---- Dispatch ----

EventPayload text_payload(const char* s) {
  // A payload whose only content is a text value, which the mouse tests use to tell their moves
  // apart.
  EventPayload p;
  p.value = s;
  return p;
}

// Mouse moves are not passed on at once. The newest move of each view is held, in the order the
// views first moved: moves for views 7, 7, 9, 7 leave two records, with view 7 holding "d". Any
// other event flushes all held moves first and sets last_mouse_flush.
TEST(Dispatch, MouseMovesAreHeldPerViewUntilAnotherEventFlushesThem) {
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  auto& s = *e.state;
  constexpr auto kMove = std::uint8_t(core::EventKind::MouseMove);
  for (auto [view, text] : {std::pair{7u, "a"}, {7u, "b"}, {9u, "c"}, {7u, "d"}})
    ASSERT_TRUE(dispatch_event(s, ViewEventMessage{text_payload(text), view, kMove}));
  ASSERT_EQ(s.pending_mouse_moves.size(), 2u);
  EXPECT_EQ(s.pending_mouse_moves[0].first, 7u);
  EXPECT_EQ(s.pending_mouse_moves[0].second.value, "d");
  EXPECT_EQ(s.pending_mouse_moves[1].first, 9u);
  EXPECT_FALSE(s.last_mouse_flush);
  // While moves are held, there is a deadline by which they must be flushed.
  auto due = next_deadline(s);
  ASSERT_TRUE(due);
  ASSERT_TRUE(dispatch_event(s, ViewEventMessage{text_payload("p"), 7, std::uint8_t(core::EventKind::Press)}));
  EXPECT_TRUE(s.pending_mouse_moves.empty());
  EXPECT_TRUE(s.last_mouse_flush);
  // events_seen counts every event dispatched, held moves included: four moves and one press make
  // five.
  EXPECT_EQ(s.events_seen, 5u);
}

// Touch moves with coalesce set merge into one pending record instead of each going out. The
// merged record has the newer move's three touches, a touch counts as changed if it changed in
// either move, and the first flag words 2 and 4 combine to 6.
TEST(Dispatch, TouchMovesMergeIntoOnePendingRecord) {
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  auto& s = *e.state;
  // Builds a touch payload from its touches, two flag words and the coalesce byte. Each Touch is
  // written as two values, the second being its changed bit.
  auto touch = [](std::uint8_t coalesce, std::vector<core::Touch> touches, std::uint32_t f0, std::uint32_t f1) {
    EventPayload p;
    auto r = std::make_unique<core::TouchRecord>();
    r->touches = std::move(touches);
    r->flags[0] = f0;
    r->flags[1] = f1;
    r->coalesce = coalesce;
    p.form = std::move(r);
    return p;
  };
  constexpr auto kTouch = std::uint8_t(core::EventKind::Touch);
  dispatch_event(s, ViewEventMessage{touch(1, {{1, true}, {2, false}}, 2, 10), 4, kTouch});
  dispatch_event(s, ViewEventMessage{touch(1, {{1, false}, {2, false}, {3, true}}, 4, 20), 4, kTouch});
  ASSERT_TRUE(s.pending_touch);
  EXPECT_EQ(s.pending_touch->touches.size(), 3u);
  EXPECT_TRUE(s.pending_touch->touches[0].changed) << "changed in either move";
  EXPECT_FALSE(s.pending_touch->touches[1].changed);
  EXPECT_EQ(s.pending_touch->flags[0], 6u);
  // The second word keeps the earlier 10 instead of taking 20.
  EXPECT_EQ(s.pending_touch->flags[1], 10u) << "bit 0 of the newer first word is clear";
  // A touch without coalesce ends the run. The merged move is sent before it, so nothing is left
  // pending.
  dispatch_event(s, ViewEventMessage{touch(0, {}, 0, 0), 4, kTouch});
  EXPECT_FALSE(s.pending_touch) << "the end flushes the merged move first";
}

// paste_to_clipboard_content takes only items typed exactly "text" or "html". A later text
// replaces an earlier one, an item without a value is skipped without clearing what was found, and
// "text/plain" and "text/html" are ignored. No case yields files.
TEST(Dispatch, PasteKeepsOnlyTheExactTypes) {
  struct Case {
    core::PasteItems items;
    std::string text, html;
  } cases[] = {
      {{{"text", "a"}, {"html", "<b>"}, {"text", "b"}}, "b", "<b>"},
      {{{"text/plain", "a"}, {"text/html", "<b>"}}, "", ""},
      {{{"text", std::nullopt}, {"text", "kept"}, {"text", std::nullopt}}, "kept", ""},
  };
  for (const auto& c : cases) {
    auto clip = core::paste_to_clipboard_content(c.items);
    EXPECT_EQ(clip.text, c.text);
    EXPECT_EQ(clip.html, c.html);
    EXPECT_TRUE(clip.files.empty());
  }
}

// Several messages go to one started state, one after another, each checked by the field it
// changes. dispatch_event returns true for all of them except the stop.
TEST(Dispatch, MessagesUpdateTreeAndState) {
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  auto& s = *e.state;
  EXPECT_TRUE(dispatch_event(s, ResizedMessage{800, 600}));
  // 800 by 600 is already the window size from native_options, yet an acknowledgement is still
  // queued.
  EXPECT_EQ(s.pending_size_ack, std::make_pair(800.f, 600.f)) << "set even for the current size";
  s.frame_requested = true;
  EXPECT_TRUE(dispatch_event(s, FrameTickMessage{}));
  EXPECT_FALSE(s.frame_requested);
  auto env = qev_core::element::environment_default();
  // A NaN text scale is replaced by 1, as at the start, and the new safe area marks the window
  // metrics.
  env.text_scale = NAN;
  env.safe_area_insets[0] = 12;
  // Cleared first, so the check below is about this message alone.
  s.tree->window_metrics_changed = false;
  EXPECT_TRUE(dispatch_event(s, EnvironmentMessage{env}));
  EXPECT_EQ(s.tree->text_scale, 1.0f);
  EXPECT_TRUE(s.tree->window_metrics_changed);
  // Installing a recorder also resets the turn counters, so ops counted before it are not charged
  // to it.
  auto recorder = std::make_shared<FrameStatsRecorder>();
  s.turn_stats.ops = 3;
  EXPECT_TRUE(dispatch_event(s, FrameStatsMessage{recorder}));
  EXPECT_EQ(s.frame_stats, recorder);
  EXPECT_EQ(s.turn_stats.ops, 0u);
  // Dispatch only queues the hot update. periodic_work handles it, and with no script host the
  // update is released.
  EXPECT_TRUE(dispatch_event(s, HotUpdateMessage{HotUpdate{"a.js", "x", nullptr}}));
  EXPECT_EQ(s.pending_hot_updates.size(), 1u);
  periodic_work(s);
  EXPECT_TRUE(s.pending_hot_updates.empty()) << "released without a script host";
  // Text layouts measured again, or every node laid out again.
  ASSERT_TRUE(core::apply_op(*s.tree, create(2)).ok());
  ASSERT_TRUE(core::apply_op(*s.tree, insert(2, 1)).ok());
  (void)settle(s);
  EXPECT_TRUE(dispatch_event(s, TextRelayoutMessage{}));
  // TextRelayout marks only nodes with text, and there are none.
  EXPECT_TRUE(s.tree->dirty.empty()) << "no text in the tree";
  EXPECT_TRUE(dispatch_event(s, RelayoutAllMessage{}));
  EXPECT_EQ(s.tree->dirty.size(), 2u) << "the root and its child";
  // A node id set keeps the list row that shows the node.
  auto& list = s.tree->nodes[0].list = std::make_unique<core::ListRecord>();
  list->rows = {{7u, {}, *core::node_slot(*s.tree, 2)}};
  // NodeIdSet names node 2. The list keeps the row that shows it, which puts 7 in kept_rows.
  EXPECT_TRUE(dispatch_event(s, NodeIdSetMessage{{2}}));
  EXPECT_EQ(list->kept_rows, std::vector<std::uint32_t>{7});
  // Stop returns false, which is how callers learn to leave the loop.
  EXPECT_FALSE(dispatch_event(s, StopMessage{}));
}

// A node's inset record marks the window metrics only when a message actually alters it. Ignored
// values, repeats and unknown views leave the flag clear. The steps run in order on node 2, each
// starting from the record the previous step left.
TEST(Dispatch, InsetMessagesMarkTheWindowMetricsOnlyWhenTheRecordChanges) {
  Engine e;
  ASSERT_TRUE(e.start(native_options([](core::CoreTree& t) {
    ASSERT_TRUE(core::apply_op(t, create(2)).ok());
    // Node 2 is created but not attached, and given an empty inset record; the messages find it by
    // id all the same.
    core::node_by_id(t, 2)->insets = core::InsetRecord{};
  })));
  auto& s = *e.state;
  // Steps in order on one node: the message and whether the window metrics changed.
  struct Case {
    const char* name;
    EngineMessage message;
    bool changed;
    std::optional<float> value;
  } cases[] = {
      {"not present, none before", ViewInsetValueMessage{0, 5, 2}, false, std::nullopt},
      {"negative", ViewInsetValueMessage{1, -1, 2}, false, std::nullopt},
      {"NaN", ViewInsetValueMessage{1, NAN, 2}, false, std::nullopt},
      {"infinite", ViewInsetValueMessage{1, INFINITY, 2}, false, std::nullopt},
      {"minus zero counts", ViewInsetValueMessage{1, -0.0f, 2}, true, 0.0f},
      {"zero equals minus zero", ViewInsetValueMessage{1, 0, 2}, false, 0.0f},
      {"a new value", ViewInsetValueMessage{1, 3, 2}, true, 3.0f},
      {"present other than 1 clears it", ViewInsetValueMessage{2, 3, 2}, true, std::nullopt},
      {"a view that names no node", ViewInsetValueMessage{1, 3, 99}, false, std::nullopt},
      {"insets first given", ViewInsetsMessage{{1, 2, 3, 4}, 10, 20, 2}, true, std::nullopt},
      {"the same insets and size", ViewInsetsMessage{{1, 2, 3, 4}, 10, 20, 2}, false, std::nullopt},
      {"another size", ViewInsetsMessage{{1, 2, 3, 4}, 10, 21, 2}, true, std::nullopt},
      {"a NaN inset", ViewInsetsMessage{{1, NAN, 3, 4}, 10, 21, 2}, true, std::nullopt},
      {"a NaN never equals itself", ViewInsetsMessage{{1, NAN, 3, 4}, 10, 21, 2}, true, std::nullopt},
  };
  // Value steps: present 0 sets nothing; negative, NaN and infinite values are ignored; minus zero
  // is taken as 0 and marks; a plain 0 then compares equal and does not; 3 marks; present 2 clears
  // the value and marks; view 99 changes nothing. A full inset message marks when first given and
  // on a new height, and a NaN inset marks every time, because it never compares equal.
  for (auto& c : cases) {
    // Cleared before each step, so each expectation concerns that message alone.
    s.tree->window_metrics_changed = false;
    ASSERT_TRUE(dispatch_event(s, std::move(c.message))) << c.name;
    EXPECT_EQ(s.tree->window_metrics_changed, c.changed) << c.name;
    // The record itself stays on the node after every step, clearing included; only its value
    // goes.
    const auto& record = *core::node_by_id(*s.tree, 2)->insets;
    EXPECT_EQ(record.value, c.value) << c.name;
  }
  // After the last step the record is present and holds the height 21 and the insets of the final
  // message.
  const auto& record = *core::node_by_id(*s.tree, 2)->insets;
  EXPECT_TRUE(record.present);
  EXPECT_EQ(record.height, 21.f);
  EXPECT_EQ(record.insets[3], 4.f);
}

// Answers from the UI are split. The tree's waiters for ids 3 and 5 take theirs and are woken. The
// script's receiver gets the rest in one list, in the order sent, and id 7, which nobody waits
// for, is dropped. The script's own promises under 4 and 8 resolve with the number or the flag.
TEST(Dispatch, RequestAnswersCompleteTheTreesWaitersAndTheRestReachTheScript) {
  Engine e;
  ASSERT_TRUE(e.start(script_options("globalThis.got = [];")));
  auto& s = *e.state;
  auto& host = s.script->host();
  auto flag = std::make_shared<core::FlagAnswerCell>();
  auto number = std::make_shared<core::NumberAnswerCell>();
  int woken = 0;
  // Both cells share one waker, so woken counts the two completions together.
  flag->waker = number->waker = [&] { ++woken; };
  core::pending_answers_insert(s.tree->pending_answers, 3, flag);
  core::pending_answers_insert(s.tree->pending_answers, 5, number);
  // Two of the script's own requests wait for their replies.
  ASSERT_TRUE(host.enter(qev_js::BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    auto* st = qev_js::script_state(ctx);
    JSValue global = JS_GetGlobalObject(ctx);
    for (std::uint32_t id : {4u, 8u}) {
      JSValue funcs[2];
      // funcs receives the resolve and reject functions, in that order.
      JSValue promise = JS_NewPromiseCapability(ctx, funcs);
      st->dom.pending_replies[id] = {funcs[0], funcs[1]};
      // JS_SetPropertyStr takes over the promise value, so only the global object is freed here.
      JS_SetPropertyStr(ctx, global, fmt::format("reply{}", id).c_str(), promise);
    }
    JS_FreeValue(ctx, global);
  }));
  ASSERT_TRUE(host.eval_script("wait.js", "reply4.then(v => got.push(['4', v])); reply8.then(v => got.push(['8', v]));").ok());
  std::vector<std::vector<core::UiAnswer>> seen;
  // The original receiver is kept and called after recording, so the answers still resolve the
  // script's promises.
  auto receive = host.state()->receivers.answers;
  host.state()->receivers.answers = [&](JSContext* ctx, const std::vector<core::UiAnswer>& answers) {
    seen.push_back(answers);
    receive(ctx, answers);
  };
  send_request_answers(e.tx, {{0, 0, 3, 1},     // the tree's flag request
                              {1, 2.5f, 4, 0},  // the script's, with a number
                              {1, 7.f, 5, 0},   // the tree's number request
                              {0, 0, 6, 0},     // even, nobody waits: still the script's
                              {0, 0, 7, 0},     // odd, nobody waits: dropped
                              {0, 0, 8, 1}});   // the script's, a flag
  // One turn handles the whole answers message.
  ASSERT_TRUE(engine_turn(s, e.rx));
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(flag->flag, 1);
  EXPECT_EQ(number->number, 7.f);
  EXPECT_TRUE(s.tree->pending_answers.empty());
  ASSERT_EQ(seen.size(), 1u);
  // The script's list leaves out the two answers the tree took, and id 7.
  EXPECT_EQ(seen[0], (std::vector<core::UiAnswer>{{1, 2.5f, 4, 0}, {0, 0, 6, 0}, {0, 0, 8, 1}}));
  std::string got;
  ASSERT_TRUE(host.enter(qev_js::BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // 19 is the length of the source text.
    JSValue v = JS_Eval(ctx, "JSON.stringify(got)", 19, "read.js", JS_EVAL_TYPE_GLOBAL);
    // JS_ToCString can fail and give null, hence the empty fallback; the C string is freed once it
    // has been copied.
    const char* text = JS_ToCString(ctx, v);
    got = text ? text : "";
    JS_FreeCString(ctx, text);
    JS_FreeValue(ctx, v);
  }));
  // reply4 resolved with the number 2.5 and reply8 with the flag 1.
  EXPECT_EQ(got, R"([["4",2.5],["8",1]])");
  // Both pending replies were taken out as they resolved.
  EXPECT_TRUE(qev_js::script_state(host.context())->dom.pending_replies.empty());

  // Without a script host the unclaimed answers are released.
  Engine native;
  ASSERT_TRUE(native.start(native_options()));
  send_request_answers(native.tx, {{0, 0, 4, 0}, {0, 0, 3, 0}});
  // With no script host and no tree waiter, the answers are let go, and the turn still keeps the
  // engine running.
  EXPECT_TRUE(engine_turn(*native.state, native.rx));
}

// ---- Commit and settle ----

TEST(Settle, ListRowsAreRenderedByTheScriptAndItsOperationsApplied) {
  // Queued list work is rendered by the script's list_items receiver, one call per list with all
  // its ranges, followed by list_pass_end once. Lists left in commit_lists from an earlier call go
  // first, then the tree's queue in order.
  Engine e;
  ASSERT_TRUE(e.start(script_options("globalThis.x = 1;")));
  auto& s = *e.state;
  auto& host = s.script->host();
  std::vector<std::string> seen;
  NodeId next = 100;
  // Each rendered row creates one node by pushing a Create op into the host's op queue, which
  // settle then applies.
  host.state()->receivers.list_items = [&](JSContext*, std::uint32_t list,
                                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    for (auto [from, to] : ranges) {
      seen.push_back(fmt::format("{}:{}-{}", list, from, to));
      for (auto i = from; i < to; ++i) host.state()->tree_ops.push_back(create(next++));
    }
  };
  host.state()->receivers.list_pass_end = [&](JSContext*) { seen.push_back("end"); };
  // List 7 has ranges 0 to 2 and 5 to 6, then list 9 has 1 to 3. The loop above treats each range
  // as half-open.
  core::queue_list_work(*s.tree, {7, {{0, 2}, {5, 6}}});
  core::queue_list_work(*s.tree, {9, {{1, 3}}});
  s.commit_lists.push_back({4, {{0, 1}}});  // left over from an earlier call: rendered first
  auto live = s.tree->live_nodes;
  (void)settle(s);
  // Only the first five entries are compared, so later passes during settle may add more.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
            (std::vector<std::string>{"4:0-1", "7:0-2", "7:5-6", "9:1-3", "end"}));
  EXPECT_EQ(s.tree->pending_list_work, 0u);
  // Rows 4:0-1, 7:0-2, 7:5-6 and 9:1-3 give 1, 2, 1 and 2 nodes: six in all.
  EXPECT_EQ(s.tree->live_nodes, live + 6) << "each rendered row's node was created";
  // The host's ops were taken and applied, leaving its queue empty.
  EXPECT_TRUE(host.state()->tree_ops.empty());
}

// An invalid operation is logged and skipped; a node limit or an id out of range stops the
// script, and the operations after it are not applied.
TEST(Settle, InvalidOperationsAreLoggedOrStopTheScript) {
  // Case one: node 5 does not exist, so the insert is logged and skipped, and node 4 is still
  // made. Case two: 16777216 is out of range and stops the script. Case three: the root and node 2
  // fill the limit of 2, so creating node 3 stops it. After a stop, node 4 is not made.
  struct Case {
    std::uint64_t node_limit;
    NodeId bad;  // the second of three creates (0: an insert under node 5, which is no node)
    std::vector<std::string> logged;
    std::optional<std::string> stop;
  } cases[] = {
      {200'000, 0, {"invalid op: UnknownNode(5)"}, std::nullopt},
      {200'000, 0x01000000, {}, "the app sent an invalid op (IdOutOfRange(16777216)) and was stopped"},
      {2, 3, {}, "the app created more than 2 nodes and was stopped"},
  };
  for (const auto& c : cases) {
    winlayer::testing::LogCapture logs(winlayer::log::Level::Warn);
    Engine e;
    ASSERT_TRUE(e.start(script_options("globalThis.x = 1;")));
    auto& s = *e.state;
    s.tree->node_limit = c.node_limit;
    s.commit_ops.push_back(create(2));
    s.commit_ops.push_back(c.bad ? create(c.bad) : insert(5, 1));
    s.commit_ops.push_back(create(4));
    (void)settle(s);
    EXPECT_EQ(logs.messages("qev_engine"), c.logged) << c.bad;
    // Whatever qev_engine logs in these cases is at Error level.
    for (const auto& r : logs.records)
      EXPECT_TRUE(r.target != "qev_engine" || r.level == winlayer::log::Level::Error) << r.message;
    // take_stop_reason gives the stop text, or nothing when the script was not stopped.
    EXPECT_EQ(s.script->take_stop_reason(), c.stop);
    // Node 2 came before the bad op and is kept in every case.
    EXPECT_TRUE(core::node_slot(*s.tree, 2));
    EXPECT_EQ(core::node_slot(*s.tree, 4).has_value(), !c.stop) << "nothing after a stop is applied";
  }
}

// One render of more than 150 operations spends the list budget: the next list waits for
// the next call.
TEST(Settle, ARenderOfMoreThan150OperationsSpendsTheListBudget) {
  // The list_items receiver pushes 151 ops for each list. After list 7 the budget is spent, so
  // list 9 stays queued and is counted in pending_list_work until the next settle renders it.
  Engine e;
  ASSERT_TRUE(e.start(script_options("globalThis.x = 1;")));
  auto& s = *e.state;
  auto& host = s.script->host();
  std::vector<std::uint32_t> rendered;
  NodeId next = 100;
  host.state()->receivers.list_items = [&](JSContext*, std::uint32_t list,
                                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>&) {
    rendered.push_back(list);
    for (int i = 0; i < 151; ++i) host.state()->tree_ops.push_back(create(next++));
  };
  core::queue_list_work(*s.tree, {7, {{0, 1}}});
  core::queue_list_work(*s.tree, {9, {{0, 1}}});
  (void)settle(s);
  EXPECT_EQ(rendered, std::vector<std::uint32_t>{7});
  EXPECT_EQ(s.tree->pending_list_work, 1u);
  (void)settle(s);
  EXPECT_EQ(rendered, (std::vector<std::uint32_t>{7, 9}));
}

// A native app meets the node limit too: with the root and node 2 at the limit of 2, creating node
// 3 stops the ops. The queued call after it is answered with an error instead of being left
// waiting, and node 4 is never created.
TEST(Settle, NodeLimitStopsTheOperationsAndAnswersPendingCalls) {
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  auto& s = *e.state;
  s.tree->node_limit = 2;
  std::vector<std::string> answers;
  s.commit_ops.push_back(create(2));
  s.commit_ops.push_back(create(3));
  core::TreeOp call;
  call.kind = core::TreeOpKind::Call;
  // The test expects the answer to be called exactly once, with the error text.
  call.answer = [&](std::string error) { answers.push_back(std::move(error)); };
  s.commit_ops.push_back(std::move(call));
  s.commit_ops.push_back(create(4));
  (void)settle(s);
  EXPECT_TRUE(core::node_slot(*s.tree, 2));
  EXPECT_FALSE(core::node_slot(*s.tree, 4));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "the script stopped before the call ran");
}

// settle must return even when work keeps asking for more cycles. After the call the task is still
// ready, and a second call returns as well.
TEST(Settle, WorkThatNeverEndsStillEndsTheCall) {
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  auto& s = *e.state;
  // A ready task asks for another cycle after every one; the call ends after its eighth.
  s.tree->tasks->wake(1);
  (void)settle(s);
  // The ready task is not dropped; it waits for the next settle.
  EXPECT_TRUE(s.tree->tasks->has_ready()) << "left for the next call";
  (void)settle(s);
}

// With no application handler for open-URL requests, settle leaves the request in the tree's
// platform requests for the UI side. Once host_link has a handler, the handler takes the request
// and nothing is left there.
TEST(Settle, OpenAddressRequestsOpenThroughTheTreeWhenNoApplicationTakesThem) {
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  auto& s = *e.state;
  // Cleared so that only requests made by this test are counted.
  s.tree->platform_requests.clear();
  core::core_tree_request_open_url(*s.tree, "https://example.com/", nullptr);
  (void)settle(s);
  ASSERT_EQ(s.tree->platform_requests.size(), 1u);
  EXPECT_EQ(core::debug_text(s.tree->platform_requests[0].request), "OpenUrl { id: 1, url: \"https://example.com/\" }");

  s.tree->platform_requests.clear();
  // The handler ignores the request; taking it is enough to keep it out of the tree's list.
  s.host_link->set_url_handler([](UrlRequest) {});
  core::core_tree_request_open_url(*s.tree, "https://example.com/", nullptr);
  (void)settle(s);
  EXPECT_TRUE(s.tree->platform_requests.empty());
}

// Queued events: the tree's own events are handled by the tree and their records released;
// messages reach the script.
TEST(Settle, QueuedEventsReachTheirHandlersAndAreReleased) {
  // The tree event's record is held only by the event, and the weak pointer shows it was released
  // after handling. The script event reaches component_event, which prints its record as JSON.
  Engine e;
  ASSERT_TRUE(e.start(script_options("globalThis.x = 1;")));
  auto& s = *e.state;
  auto& host = s.script->host();
  std::vector<std::string> seen;
  host.state()->receivers.component_event = [&](JSContext*, core::QueuedEvent& ev) {
    if (auto* m = std::get_if<core::ScriptEvent>(&ev)) seen.push_back(m->record.dump());
  };
  auto record = std::make_shared<int>(1);
  // Observes the record without keeping it alive.
  std::weak_ptr<int> held = record;
  s.commit_events.push_back(core::TreeEvent{3, 4, std::move(record)});
  s.commit_events.push_back(core::ScriptEvent{{{"a", 1}}});
  (void)settle(s);
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(seen, std::vector<std::string>{R"({"a":1})"});
}

// settle reports whether it did anything. With no work it returns false, wants no collection and
// writes no commit line. One op makes it return true, ask for a collection and log one commit line
// that counts the root and node 2 as two nodes.
TEST(Settle, NothingToDoWritesNothing) {
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  auto& s = *e.state;
  // Both flags are set first, so any commit line or collection request comes from settle.
  s.collection_wanted = false;
  s.perf_logging = true;
  winlayer::testing::LogCapture logs(winlayer::log::Level::Info);
  EXPECT_FALSE(settle(s));
  EXPECT_FALSE(s.collection_wanted);
  EXPECT_TRUE(logs.messages("qev::perf").empty()) << "no commit record";

  s.commit_ops.push_back(create(2));
  EXPECT_TRUE(settle(s));
  EXPECT_TRUE(s.collection_wanted);
  auto lines = logs.messages("qev::perf");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("commit: 1 ops, ") && lines[0].ends_with(" mount items, 2 nodes")) << lines[0];
}

// ---- The loop on its own thread ----

struct RunningEngine {
  // Runs engine_loop on its own named thread. The destructor sends a stop and joins, so the thread
  // has ended before the UI record and the sender are destroyed.
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
  EngineSender tx;
  winlayer::NamedThread thread;
  explicit RunningEngine(EngineOptions o) {
    auto [t, r] = winlayer::channel<EngineMessage>();
    // A copy of the sender stays here for the test and the destructor; the original moves into the
    // start record.
    tx = t;
    // o.assets is read here, before o is moved into the start record on the next line.
    TextServiceInputs text{o.assets, nullptr};
    // The start record is shared with the thread's function, which moves it into engine_loop.
    auto start = std::make_shared<EngineStart>(EngineStart{std::move(o), ui, std::move(t), std::move(r),
                                                           std::make_shared<std::atomic<bool>>(false), text});
    // spawn returns a result, and value() takes the thread; the thread gets the engine's stack
    // size.
    thread = std::move(winlayer::NamedThread::spawn("qev-engine", kEngineStack, [start] { engine_loop(std::move(*start)); })).value();
  }
  ~RunningEngine() {
    (void)tx.send(StopMessage{});
    // joinable guards against a test that has already joined the thread.
    if (thread.joinable()) thread.join();
  }
};

// After a stop and a join the receiving end is gone, so send gives the message back instead of
// queuing it.
TEST(Loop, AStopEndsTheThreadAndLaterSendsComeBack) {
  RunningEngine e(native_options());
  (void)e.tx.send(StopMessage{});
  e.thread.join();
  EXPECT_TRUE(e.tx.send(WakeMessage{}).has_value()) << "the receiving end is gone";
}

// A turn takes every queued message before its periodic work, so two resizes give one
// acknowledgement with the last size, 320 by 240. A stop ahead of a resize ends the turn before
// the resize is handled.
TEST(Loop, ATurnHandlesEveryQueuedMessageBeforeThePeriodicWork) {
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  (void)e.tx.send(ResizedMessage{300, 200});
  (void)e.tx.send(ResizedMessage{320, 240});
  ASSERT_TRUE(engine_turn(*e.state, e.rx));
  ASSERT_EQ(e.ui->layouts.size(), 1u) << "one acknowledgement for the burst";
  EXPECT_EQ(e.ui->layouts[0], std::make_pair(320.f, 240.f));
  (void)e.tx.send(StopMessage{});
  (void)e.tx.send(ResizedMessage{1, 1});
  // false means the engine stopped.
  EXPECT_FALSE(engine_turn(*e.state, e.rx));
  EXPECT_EQ(e.ui->layouts.size(), 1u);
}

// Messages ahead of the stop are handled, so events_seen counts three presses. The resizes behind
// it are never handled, and no periodic work runs.
TEST(Loop, MessagesBeforeAStopAreHandledAndThoseBehindItAreDropped) {
  winlayer::testing::LogCapture logs;
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  auto& s = *e.state;
  // send_view_event and send_resized build the messages the UI side sends.
  for (int i = 0; i < 3; ++i) send_view_event(e.tx, 1, std::uint8_t(core::EventKind::Press), EventPayload{});
  (void)e.tx.send(StopMessage{});
  for (int i = 0; i < 3; ++i) send_resized(e.tx, 100.f + float(i), 100);
  EXPECT_FALSE(engine_turn(s, e.rx));
  EXPECT_EQ(s.events_seen, 3u);
  EXPECT_FALSE(s.pending_size_ack) << "the resizes behind the stop were not handled";
  EXPECT_TRUE(e.ui->layouts.empty()) << "no periodic work after the stop";
  EXPECT_TRUE(logs.records.empty()) << "a stop is no error";
}

// With the engine on its own thread, a resize queued during the start is acknowledged in a later
// turn.
TEST(Loop, OnItsOwnThreadTheEngineAcknowledgesAResize) {
  RunningEngine e(native_options());
  (void)e.tx.send(ResizedMessage{300, 200});
  // Messages that arrive during the start wait for the first turn; a wake starts one.
  bool acknowledged = false;
  // Up to 200 tries of 50 ms each, ten seconds in all. Each try sends a wake to start a turn, and
  // the wait checks the layouts under the UI lock.
  for (int i = 0; i < 200 && !acknowledged; ++i) {
    (void)e.tx.send(WakeMessage{});
    std::unique_lock lk(e.ui->lock);
    acknowledged = e.ui->changed.wait_for(lk, std::chrono::milliseconds(50), [&] { return !e.ui->layouts.empty(); });
  }
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(e.ui->layouts.back(), std::make_pair(300.f, 200.f));
}

// ---- Mock clock ----

TEST(MockClock, AdvanceStepsThroughTimersAndFramesToTheTarget) {
  // The mock clock starts at 100 s, and the guard installs it as this thread's clock for the rest
  // of the test.
  auto clock = std::make_shared<qev_core::MockClock>(qev_core::Instant{100, 0}, 0);
  auto o = native_options();
  o.mock_clock = clock;
  auto guard = qev_core::clock_install(qev_core::Clock{clock});
  Engine e;
  ASSERT_TRUE(e.start(std::move(o)));
  auto& s = *e.state;
  std::vector<qev_core::Instant> woken;
  // Timers added out of order still fire in time order, each seeing the clock at its own due time.
  clock->add_timer(qev_core::Instant{100, 30'000'000}, [&] { woken.push_back(clock->now()); });
  clock->add_timer(qev_core::Instant{100, 10'000'000}, [&] { woken.push_back(clock->now()); });
  // With frames driven by the clock, a requested frame is produced during the advance.
  clock->set_frames_drive(true);
  s.frame_requested = true;
  int done = 0;
  // Advances 100 ms: the callback runs once at the end, and the clock stops exactly at 100.1 s.
  ASSERT_TRUE(handle_engine_message(s, ClockAdvanceMessage{[&] { ++done; }, Duration::from_millis(100)}, e.rx));
  EXPECT_EQ(done, 1);
  ASSERT_EQ(woken.size(), 2u);
  EXPECT_EQ(woken[0], (qev_core::Instant{100, 10'000'000}));
  EXPECT_EQ(woken[1], (qev_core::Instant{100, 30'000'000}));
  EXPECT_EQ(clock->now(), (qev_core::Instant{100, 100'000'000}));
  // Trace: the 10 ms step at 10'000'000 ns plus a period of 16'666'667 ns gives 26'666'667.
  ASSERT_TRUE(s.last_clock_frame) << "the requested frame was produced on the way";
  // With no frame before, the frame is due one period after the step that found it wanted:
  // the 10 ms timer's step.
  EXPECT_EQ(*s.last_clock_frame, (qev_core::Instant{100, 26'666'667}));

  std::optional<bool> settled;
  // A settle query answers true when nothing is outstanding.
  ASSERT_TRUE(handle_engine_message(s, ClockSettleMessage{[&](bool v) { settled = v; }}, e.rx));
  EXPECT_EQ(settled, true);
  // A pending resource request is inserted directly, and with it in place the settle answer turns
  // false.
  s.resources.pending_requests.insert_or_assign(RequestKey{RequestOrigin::Script, 1},
                                                PendingRequest{{}, {}, std::make_unique<InertControl>(), 1});
  ASSERT_TRUE(handle_engine_message(s, ClockSettleMessage{[&](bool v) { settled = v; }}, e.rx));
  EXPECT_EQ(settled, false) << "a resource request is outstanding";
}

// A native app on a mock clock installed as the thread's clock, started at 5 s.
struct MockClockEngine {
  // The guard is declared before the engine, so the clock is installed before the engine is built.
  // Members are destroyed in reverse order, so the engine is gone before the guard uninstalls the
  // clock.
  std::shared_ptr<qev_core::MockClock> clock = std::make_shared<qev_core::MockClock>(qev_core::Instant{5, 0}, 0);
  qev_core::ClockGuard guard = qev_core::clock_install(qev_core::Clock{clock});
  Engine e;
  // The engine is given the same clock that the guard installed.
  bool start() {
    auto o = native_options();
    o.mock_clock = clock;
    return e.start(std::move(o));
  }
};

// A timer that re-adds itself at the current time would hold the advance in one instant forever.
// The advance gives up after 100000 rounds, still sets the clock to the target and warns once.
TEST(MockClock, ATimerThatKeepsRearmingCannotHoldTheAdvance) {
  MockClockEngine m;
  ASSERT_TRUE(m.start());
  auto& clock = m.clock;
  auto& e = m.e;
  // rearm refers to itself by reference, so each firing schedules another copy that is due at
  // once.
  std::function<void()> rearm = [&] { clock->add_timer(clock->now(), rearm); };
  clock->add_timer(clock->now(), rearm);
  // The capture starts after the start, so only the advance's warning is counted.
  winlayer::testing::LogCapture logs(winlayer::log::Level::Warn);
  ASSERT_TRUE(advance_clock(*e.state, Duration::from_millis(10), false, e.rx));
  EXPECT_EQ(clock->now(), (qev_core::Instant{5, 10'000'000}));
  EXPECT_EQ(logs.messages("qev_engine"),
            std::vector<std::string>{"the clock ran 100000 rounds of timers without getting there: a timer keeps "
                                     "scheduling another at once"})
      << "warned once, at the step that gave up";
}

// An advance by zero still fires timers already due and handles queued messages, and its periodic
// work acknowledges the resize. The clock stays at 5 s.
TEST(MockClock, AnAdvanceByZeroFiresDueTimersAndHandlesQueuedMessages) {
  MockClockEngine m;
  ASSERT_TRUE(m.start());
  auto& clock = m.clock;
  auto& e = m.e;
  int fired = 0;
  clock->add_timer(clock->now(), [&] { ++fired; });
  // One nanosecond past now, so it is not due in an advance by zero.
  clock->add_timer(qev_core::Instant{5, 1}, [&] { ++fired; });  // not due yet
  (void)e.tx.send(ResizedMessage{300, 200});
  ASSERT_TRUE(advance_clock(*e.state, Duration{}, false, e.rx));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock->now(), (qev_core::Instant{5, 0}));
  // pending() counts messages still queued; the resize was taken.
  EXPECT_EQ(e.rx.pending(), 0u);
  EXPECT_EQ(e.ui->layouts, (std::vector<std::pair<float, float>>{{300.f, 200.f}})) << "the periodic work ran";
}

// Without a mock clock the call just runs the periodic work, which sends the size acknowledgement
// set by hand, and returns true.
TEST(MockClock, WithoutAMockClockAdvanceOnlyRunsThePeriodicWork) {
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  e.state->pending_size_ack = std::make_pair(1.f, 2.f);
  EXPECT_TRUE(advance_clock(*e.state, Duration::from_millis(50), true, e.rx));
  EXPECT_EQ(e.ui->layouts.size(), 1u);
}

// ---- Tasks runtime ----

std::string thread_name() {
  // The buffer is zeroed and larger than the 16 bytes Linux allows for a thread name, so the
  // result is a terminated string even if the call fails.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// tasks_runtime_handle gives one shared runtime however often it is called, so both handles share
// the scheduler. Blocking jobs and tasks all run on threads named qev-tasks.
TEST(Tasks, OneProcessWideRuntimeWithTwoNamedWorkersAndABlockingPool) {
  auto a = tasks_runtime_handle();
  auto b = tasks_runtime_handle();
  EXPECT_EQ(a.scheduler, b.scheduler);
  EXPECT_EQ(a.kind, 1u);
  // Two worker threads, both with the same name.
  EXPECT_EQ(tasks_worker_names(a), (std::vector<std::string>{"qev-tasks", "qev-tasks"}));

  // Shared with the jobs, which may still be leaving their waits when the test ends.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> names;
    int arrived = 0;
    std::string worker;
  };
  auto sh = std::make_shared<Shared>();
  // Each blocking job records its thread name and arrival, then waits until both have arrived.
  auto job = [sh] {
    std::unique_lock lk(sh->m);
    sh->names.push_back(thread_name());
    ++sh->arrived;
    sh->cv.notify_all();
    // Two blocking jobs run side by side: each waits for the other.
    sh->cv.wait_for(lk, std::chrono::seconds(10), [&] { return sh->arrived >= 2; });
  };
  spawn_blocking(a, job);
  spawn_blocking(a, job);
  // A plain task records the name of the worker it runs on.
  spawn_task(a, [sh] {
    std::lock_guard lk(sh->m);
    sh->worker = thread_name();
    sh->cv.notify_all();
  });
  std::unique_lock lk(sh->m);
  // Waits until both jobs have arrived and the task has run.
  ASSERT_TRUE(sh->cv.wait_for(lk, std::chrono::seconds(10), [&] { return sh->arrived == 2 && !sh->worker.empty(); }));
  EXPECT_EQ(sh->names, (std::vector<std::string>{"qev-tasks", "qev-tasks"}));
  EXPECT_EQ(sh->worker, "qev-tasks");
}

// A runtime given in the options is kept as given, even one with no scheduler.
TEST(Tasks, GivenRuntimeIsKept) {
  Engine e;
  auto o = native_options();
  TaskRuntimeHandle own{0, nullptr};
  o.tasks = own;
  ASSERT_TRUE(e.start(std::move(o)));
  EXPECT_EQ(e.state->tasks.kind, 0u);
  EXPECT_EQ(e.state->tasks.scheduler, nullptr);
}

// ---- Periodic work ----

TEST(Periodic, FrameRequestedOnceUntilTheTickArrives) {
  // While a frame waiter waits, periodic_work asks the UI for a frame once and not again until the
  // tick arrives. The tick wakes the waiter and removes it from the list, so the next
  // periodic_work asks for nothing.
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  auto& s = *e.state;
  auto waiter = std::make_shared<core::FrameWaiter>();
  s.tree->frame_waiters.push_back(waiter);
  // Two passes in a row still give one request.
  periodic_work(s);
  periodic_work(s);
  EXPECT_EQ(e.ui->frame_requests, 1);
  dispatch_event(s, FrameTickMessage{});
  EXPECT_TRUE(waiter->woken_at);
  periodic_work(s);
  EXPECT_EQ(e.ui->frame_requests, 1) << "the waiter was woken and left the list";
}

// Scroll events of a node flagged for them are throttled by its throttle_ms. The first change goes
// out at once; later ones within 100 ms wait, and the newest offset is sent when the time is up.
TEST(Periodic, ScrollEventsAreThrottledPerNode) {
  auto clock = std::make_shared<qev_core::MockClock>(qev_core::Instant{1, 0}, 0);
  auto guard = qev_core::clock_install(qev_core::Clock{clock});
  // Node 2 gets the scroll-events flag and a scroll state with a 100 ms throttle. It is created
  // only, not attached.
  auto o = native_options([](core::CoreTree& t) {
    ASSERT_TRUE(core::apply_op(t, create(2)).ok());
    auto* n = core::node_by_id(t, 2);
    n->flags |= core::kFlagScrollEvents;
    n->scroll = std::make_unique<core::ScrollState>();
    n->scroll->throttle_ms = 100;
  });
  o.mock_clock = clock;
  Engine e;
  ASSERT_TRUE(e.start(std::move(o)));
  auto& s = *e.state;
  // The second value is the vertical offset, as the check of offset[1] below shows.
  dispatch_event(s, ScrollChangedMessage{0, 1, 2, 0});
  periodic_work(s);
  ASSERT_TRUE(s.scroll_watch.count(2));
  EXPECT_FALSE(s.scroll_watch[2].pending) << "the first scroll leaves at once";
  // Nine more changes at the same instant, with offsets 2 to 10.
  for (int i = 2; i <= 10; ++i) dispatch_event(s, ScrollChangedMessage{0, float(i), 2, 0});
  periodic_work(s);
  EXPECT_TRUE(s.scroll_watch[2].pending);
  // The held send is due 100 ms after the first one went out, at 1.1 s.
  EXPECT_EQ(next_deadline(s), (qev_core::Instant{1, 100'000'000}));
  clock->advance(Duration::from_millis(100));
  periodic_work(s);
  EXPECT_FALSE(s.scroll_watch[2].pending);
  // The offset sent is the newest one, 10.
  EXPECT_EQ(s.scroll_watch[2].offset[1], 10.f);
  core::TreeOp remove;
  remove.kind = core::TreeOpKind::Remove;
  remove.node = 2;
  // Removing node 2 makes the next pass drop its watch entry.
  ASSERT_TRUE(core::apply_op(*s.tree, remove).ok());
  periodic_work(s);
  EXPECT_TRUE(s.scroll_watch.empty());
}

// ---- Resource requests ----

// App files served from memory; loads can be held so that the test acts while one runs.
struct HeldAssets final : AssetHost {
  // State shared between the host, the load threads and the test, kept behind a shared pointer.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    // The URLs asked for and the thread each load ran on, in the order the loads began.
    std::vector<std::string> loads, threads;
  };
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();

  // Records the load and wakes the test, then blocks while held, for up to ten seconds. Only the
  // two exact URLs have content, one with five bytes and one empty. Any other URL, even the same
  // path spelled in another case, is an error that names it.
  winlayer::Result<Bytes, std::string> load(const std::string& url) const override {
    std::unique_lock lk(sh->m);
    sh->loads.push_back(url);
    sh->threads.push_back(thread_name());
    sh->cv.notify_all();
    sh->cv.wait_for(lk, std::chrono::seconds(10), [&] { return !sh->held; });
    if (url == "ASSET:/app/data.txt") return Bytes{'h', 'e', 'l', 'l', 'o'};
    if (url == "asset:/app/empty.bin") return Bytes{};
    return winlayer::err("no such file: " + url);
  }
  // Changes the hold and wakes both the held loads and any waiting test.
  void hold(bool held) {
    std::lock_guard lk(sh->m);
    sh->held = held;
    sh->cv.notify_all();
  }
  // Waits until at least n loads have begun; while holding is on, those loads are now blocked in
  // load.
  bool wait_loads(std::size_t n) {
    std::unique_lock lk(sh->m);
    return sh->cv.wait_for(lk, std::chrono::seconds(10), [&] { return sh->loads.size() >= n; });
  }
  // A copy taken under the lock, since loads may still be running.
  std::vector<std::string> loads() {
    std::lock_guard lk(sh->m);
    return sh->loads;
  }
};

// Writes one resource event as a line: a head with status, text, URL and headers; a chunk with its
// bytes; end; or an error with its text. Any other kind reads "body wanted".
std::string describe(const ResourceEvent& event) {
  if (const auto* head = std::get_if<ResponseHead>(&event)) {
    std::string text = fmt::format("head {} {} {}", head->status, head->status_text, head->url);
    for (const auto& [name, value] : head->headers) text += fmt::format(" {}={}", name, value);
    return text;
  }
  if (const auto* chunk = std::get_if<ResourceChunk>(&event)) return "chunk " + std::string(chunk->bytes.begin(), chunk->bytes.end());
  if (std::holds_alternative<ResourceEnd>(event)) return "end";
  if (const auto* error = std::get_if<ResourceError>(&event)) return "error " + error->text;
  return "body wanted";
}

// What passed through the engine's channel: the resource answers by request id and the
// number of finished loads.
struct Traffic {
  // Answers by request id, in arrival order.
  std::map<std::uint32_t, std::vector<std::string>> answers;
  // Counts AssetLoadedMessage, one per finished load, stale ones included.
  int loaded = 0;
};

// Records what passes, then hands the message to the engine; returns false when the engine stops.
bool hand_over(Engine& e, Traffic& traffic, EngineMessage m) {
  if (const auto* r = std::get_if<ResourceMessage>(&m)) traffic.answers[r->id].push_back(describe(r->event));
  if (std::holds_alternative<AssetLoadedMessage>(m)) ++traffic.loaded;
  return handle_engine_message(*e.state, std::move(m), e.rx);
}

// Hands the engine the messages of its channel until `done` holds (bounded).
template <class F>
bool run_until(Engine& e, Traffic& traffic, F done) {
  // One deadline covers the whole run: ten seconds from its start.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    auto m = e.rx.recv_until(deadline);
    // Gives up when the channel stays empty until the deadline or when a message stops the engine.
    if (!m || !hand_over(e, traffic, std::move(*m))) return false;
  }
  return true;
}

// A request with only a method and a URL; GET unless another method is given.
ResourceRequest asset_request(std::string url, std::string method = "GET") {
  ResourceRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

EngineOptions options_with(std::shared_ptr<HeldAssets> assets) {
  auto o = native_options();
  o.assets = std::move(assets);
  return o;
}

// A native app's engine over held app files, its loads held from the start.
class EngineAssets : public ::testing::Test {
 protected:
  // Held after the start, so every load a test starts blocks until the test releases it.
  void SetUp() override {
    ASSERT_TRUE(e.start(options_with(assets)));
    assets->hold(true);
  }
  std::shared_ptr<HeldAssets> assets = std::make_shared<HeldAssets>();
  Engine e;
  Traffic traffic;
};

// The asset host is called on the blocking pool, not on the engine thread, and its result comes
// back as messages on the engine channel. While the load is held, a settle query answers false.
TEST_F(EngineAssets, AnAssetIsReadOnTheBlockingPoolAndAnsweredThroughTheEngineChannel) {
  auto& s = *e.state;
  // The tests expect a false result from every request they start, whether it is later answered or
  // refused.
  ASSERT_FALSE(start_resource_request(s.resources, RequestOrigin::Script, 1, asset_request("ASSET:/app/data.txt")));
  ASSERT_TRUE(assets->wait_loads(1));
  std::optional<bool> settled;
  ASSERT_TRUE(handle_engine_message(s, ClockSettleMessage{[&](bool v) { settled = v; }}, e.rx));
  EXPECT_EQ(settled, false) << "a request is outstanding";

  assets->hold(false);
  // Handles the channel's messages until no request is outstanding.
  ASSERT_TRUE(run_until(e, traffic, [&] { return s.resources.pending_requests.empty(); }));
  EXPECT_EQ(assets->loads(), std::vector<std::string>{"ASSET:/app/data.txt"}) << "the host gets the URL unchanged";
  EXPECT_EQ(assets->sh->threads, std::vector<std::string>{"qev-tasks"});
  // The GET answer is a head with length and type, one chunk with the bytes, and an end.
  EXPECT_EQ(traffic.answers[1],
            (std::vector<std::string>{
                "head 200 OK ASSET:/app/data.txt content-length=5 content-type=text/plain; charset=utf-8", "chunk hello",
                "end"}));
  // Once the request is answered nothing is outstanding, and the query answers true.
  ASSERT_TRUE(handle_engine_message(s, ClockSettleMessage{[&](bool v) { settled = v; }}, e.rx));
  EXPECT_EQ(settled, true);
}

// All five requests start together. HEAD gives a head and an end, with no chunk. The empty file
// gives length 0 and no chunk. A file the host does not have passes the host's error on. The path
// with ".." and the POST are refused before any load, so only three loads reach the host.
TEST_F(EngineAssets, AnswersThroughTheEngine) {
  struct Case {
    const char* url;
    const char* method;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"ASSET:/app/data.txt", "HEAD",
       {"head 200 OK ASSET:/app/data.txt content-length=5 content-type=text/plain; charset=utf-8", "end"}},
      {"asset:/app/empty.bin", "GET",
       {"head 200 OK asset:/app/empty.bin content-length=0 content-type=application/octet-stream", "end"}},
      {"asset:/app/missing", "GET", {"error no such file: asset:/app/missing"}},
      {"asset:/app/../x", "GET", {"error asset:/app/../x: bundled files are named by a path inside the app's files"}},
      {"asset:/app/data.txt", "POST", {"error POST asset:/app/data.txt: bundled files are read with GET"}},
  };
  // Loads run at once in this test.
  assets->hold(false);
  auto& s = *e.state;
  // Each request's id is its case index, so the answers line up with the cases.
  for (std::uint32_t i = 0; i < cases.size(); ++i)
    ASSERT_FALSE(start_resource_request(s.resources, RequestOrigin::Script, i, asset_request(cases[i].url, cases[i].method)));
  ASSERT_TRUE(run_until(e, traffic, [&] { return s.resources.pending_requests.empty(); }));
  for (std::uint32_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(traffic.answers[i], cases[i].answers) << cases[i].method << " " << cases[i].url;
  EXPECT_EQ(assets->loads().size(), 3u) << "refused requests read nothing";
}

// A cancelled request gets nothing. When a newer request takes the same key, the older load's
// answer is dropped as stale, and only the newer request's head, chunk and end arrive.
TEST_F(EngineAssets, ACancelledOrReplacedLoadDeliversNothing) {
  auto& s = *e.state;
  ASSERT_FALSE(start_resource_request(s.resources, RequestOrigin::Script, 3, asset_request("ASSET:/app/data.txt")));
  ASSERT_FALSE(start_resource_request(s.resources, RequestOrigin::Script, 5, asset_request("asset:/app/missing")));
  ASSERT_TRUE(assets->wait_loads(2));
  // Request 3 is cancelled while its load is still held.
  cancel_resource_request(s.resources, RequestOrigin::Script, 3);
  // A newer request under the same key: the older load's answer is stale.
  ASSERT_FALSE(start_resource_request(s.resources, RequestOrigin::Script, 5, asset_request("ASSET:/app/data.txt")));
  ASSERT_TRUE(assets->wait_loads(3));
  assets->hold(false);
  // Waits for all three loads to finish, not only for the pending list to empty, so the stale
  // answers are handled too; then the rest of the channel is drained.
  ASSERT_TRUE(run_until(e, traffic, [&] { return traffic.loaded == 3 && s.resources.pending_requests.empty(); }));
  while (auto m = e.rx.try_recv()) ASSERT_TRUE(hand_over(e, traffic, std::move(*m)));
  EXPECT_TRUE(traffic.answers[3].empty());
  ASSERT_EQ(traffic.answers[5].size(), 3u);
  EXPECT_EQ(traffic.answers[5][1], "chunk hello");
}

// Node resource requests queue in the tree, and the periodic pass takes them. A request whose
// holder is gone before the pass never starts. One whose holder goes while it loads finds nobody
// and is cancelled. A refused one still reaches its node as an error. Only the entry of the node
// that still holds its resource remains.
TEST_F(EngineAssets, NodesLoadThroughThePumpAndLoadsTheyLetGoAreCancelled) {
  auto& s = *e.state;
  std::map<std::uint32_t, std::vector<std::string>> seen;
  auto resource = [&](std::uint32_t node) {
    // receive appends each event, described as a line, under its node.
    auto r = std::make_shared<core::NodeResource>();
    r->receive = [&seen, node](ResourceEvent event) { seen[node].push_back(describe(event)); };
    return r;
  };
  auto kept = resource(2), dropped_before = resource(3), dropped_after = resource(4), refused = resource(5);
  core::request_node_resource(s.tree->resources, 2, asset_request("ASSET:/app/data.txt"), kept);
  core::request_node_resource(s.tree->resources, 3, asset_request("asset:/app/empty.bin"), dropped_before);
  core::request_node_resource(s.tree->resources, 4, asset_request("asset:/app/missing"), dropped_after);
  core::request_node_resource(s.tree->resources, 5, asset_request("asset:/app/data.txt", "POST"), refused);
  // Drops the only strong reference the test holds.
  dropped_before.reset();  // gone before the pass: never started
  periodic_work(s);
  EXPECT_TRUE(s.tree->resources.requests.empty()) << "taken by the pass";
  // Two loads start, for nodes 2 and 4: node 3 never started, and node 5's POST was refused.
  ASSERT_TRUE(assets->wait_loads(2));
  dropped_after.reset();  // gone while its load runs: its answer finds nobody and cancels it
  assets->hold(false);
  ASSERT_TRUE(run_until(e, traffic, [&] { return s.resources.pending_requests.empty(); }));
  EXPECT_EQ(assets->loads(), (std::vector<std::string>{"ASSET:/app/data.txt", "asset:/app/missing"}));
  EXPECT_EQ(seen[2], (std::vector<std::string>{
                         "head 200 OK ASSET:/app/data.txt content-length=5 content-type=text/plain; charset=utf-8",
                         "chunk hello", "end"}));
  EXPECT_FALSE(seen.count(3));
  EXPECT_FALSE(seen.count(4));
  EXPECT_EQ(seen[5], std::vector<std::string>{"error POST asset:/app/data.txt: bundled files are read with GET"})
      << "a refusal reaches the node as an error";
  EXPECT_TRUE(s.tree->resources.entries.count(2)) << "still held by its node";
  EXPECT_FALSE(s.tree->resources.entries.count(3));
  EXPECT_FALSE(s.tree->resources.entries.count(4));
}

// A runtime with no scheduler gives no pool to read on, so an asset request is answered through
// the channel with an error.
TEST(EngineAssetsWithoutPool, AnAssetCannotBeLoaded) {
  auto o = options_with(std::make_shared<HeldAssets>());
  o.tasks = TaskRuntimeHandle{0, nullptr};
  Engine e;
  ASSERT_TRUE(e.start(std::move(o)));
  ASSERT_FALSE(start_resource_request(e.state->resources, RequestOrigin::Script, 1, asset_request("asset:/app/x")));
  Traffic traffic;
  ASSERT_TRUE(run_until(e, traffic, [&] { return e.state->resources.pending_requests.empty(); }));
  EXPECT_EQ(traffic.answers[1], std::vector<std::string>{"error this host cannot load assets"});
}

}  // namespace

// ---- Script layer: source maps and hot updates ----

namespace {
// A version 3 source map with one source, main.ts; the test below expects errors on the bundle's
// first line to read main.ts:10.
constexpr const char* kLineTenMap = R"({"version":3,"sources":["main.ts"],"mappings":"AASA"})";

// The script options, with this map attached to the bundle.
EngineOptions mapped_script_options(const char* source) {
  auto o = script_options(source);
  std::get<AppBundle>(o.app).source_map = std::make_shared<const std::string>(kLineTenMap);
  return o;
}
}  // namespace

// An error thrown while the bundle runs is shown with its locations mapped through the bundle's
// map. Without a map the location stays bundle.js:1, the name the bundle runs under.
TEST(ScriptLayer, ErrorsAreReportedThroughTheBundlesSourceMap) {
  Engine e;
  ASSERT_TRUE(e.start(mapped_script_options("throw new Error('boom');")));
  ASSERT_EQ(e.ui->errors.size(), 1u);
  EXPECT_NE(e.ui->errors[0].find("main.ts:10"), std::string::npos) << e.ui->errors[0];
  EXPECT_EQ(e.ui->errors[0].find("bundle.js:1"), std::string::npos) << e.ui->errors[0];

  Engine plain;
  ASSERT_TRUE(plain.start(script_options("throw new Error('boom');")));
  ASSERT_EQ(plain.ui->errors.size(), 1u);
  EXPECT_NE(plain.ui->errors[0].find("bundle.js:1"), std::string::npos) << "no map: the text stays unmapped";
}

// Two updates to page.js are handled in order in one turn. The first fails to parse and is
// reported through its own map, as page.ts:7. The second names a module the bundle never loaded,
// so the window is asked to reload once. The queue is empty after the turn.
TEST(ScriptLayer, HotUpdatesApplyInOrderAndAFailureDoesNotStopTheNext) {
  Engine e;
  ASSERT_TRUE(e.start(script_options("globalThis.x = 1;")));
  auto& s = *e.state;
  // The failing update brings its own map, which is in place before its code is checked.
  (void)e.tx.send(HotUpdateMessage{HotUpdate{"page.js", "export const x = ;",
                                             std::make_shared<const std::string>(
                                                 R"({"version":3,"sources":["page.ts"],"mappings":"AAMA"})")}});
  (void)e.tx.send(HotUpdateMessage{HotUpdate{"page.js", "export const x = 2;", nullptr}});
  ASSERT_TRUE(engine_turn(s, e.rx));
  ASSERT_EQ(e.ui->errors.size(), 1u);
  EXPECT_NE(e.ui->errors[0].find("page.ts:7"), std::string::npos) << e.ui->errors[0];
  EXPECT_EQ(e.ui->reloads, 1) << "a module the bundle never loaded cannot be swapped in place: the window reloads";
  EXPECT_TRUE(s.pending_hot_updates.empty());
}

// bundle.js is the name the bundle ran under, so its update is swapped in place: no reload, no
// error, one timing line, and the new code has run.
TEST(ScriptLayer, AHotUpdateOfALoadedModuleIsAppliedInPlace) {
  winlayer::testing::LogCapture logs;
  Engine e;
  ASSERT_TRUE(e.start(script_options("globalThis.x = 1;")));
  (void)e.tx.send(HotUpdateMessage{HotUpdate{"bundle.js", "globalThis.x = 2;", nullptr}});
  ASSERT_TRUE(engine_turn(*e.state, e.rx));
  EXPECT_EQ(e.ui->reloads, 0);
  EXPECT_TRUE(e.ui->errors.empty());
  auto lines = logs.messages("qev_engine::script::imp");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("hot update applied in ") && lines[0].ends_with("µs")) << lines[0];
  double x = 0;
  e.state->script->host().enter(qev_js::BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // 1 is the length of the source text; if the conversion fails, x stays 0 and the check fails.
    JSValue v = JS_Eval(ctx, "x", 1, "check.js", JS_EVAL_TYPE_GLOBAL);
    JS_ToFloat64(ctx, &x, v);
    JS_FreeValue(ctx, v);
  });
  EXPECT_EQ(x, 2) << "the new code ran";
}

// A native app has no script host, so hot updates are dropped without an error or a reload.
TEST(ScriptLayer, HotUpdatesWithoutAScriptAreDropped) {
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  (void)e.tx.send(HotUpdateMessage{HotUpdate{"page.js", "export const x = 2;", nullptr}});
  ASSERT_TRUE(engine_turn(*e.state, e.rx));
  EXPECT_TRUE(e.state->pending_hot_updates.empty());
  EXPECT_EQ(e.ui->reloads, 0);
  EXPECT_TRUE(e.ui->errors.empty());
}

// ---- Services the start wires in ----

TEST(StartServices, TheScriptHostGetsTheAppsFoldersBytesCallsAndLaunch) {
  // The start passes the app's folders, bytes, call queue and launch value to the script host. The
  // folder given with ".." is made canonical. Without a folder, bytes or launch value, the host
  // gets no folder, no bytes and a launch value of 1.
  winlayer::testing::TempDir dir;
  std::filesystem::create_directories(dir.path / "app");
  auto o = script_options("globalThis.x = 1;");
  auto& app = std::get<AppBundle>(o.app);
  app.folder = dir.path / "app" / ".." / "app";
  app.home_hint = dir.path;
  app.launched = 0;
  app.host_bytes = std::make_shared<const std::string>("\x01\x02x");
  Engine e;
  ASSERT_TRUE(e.start(std::move(o)));
  const auto& host = *e.state->script->host().state();
  // The temporary directory is made canonical too, since its path may run through links.
  auto canonical = std::filesystem::canonical(dir.path);
  EXPECT_EQ(host.app_texts.dev_app_folder, (canonical / "app").string()) << "canonical";
  EXPECT_EQ(host.app_texts.home_folder, canonical.string());
  EXPECT_EQ(host.bytes, (std::vector<uint8_t>{1, 2, 'x'}));
  // Both hold the same queue, the engine's.
  EXPECT_EQ(host.calls, e.state->calls) << "the engine's own queue";
  EXPECT_EQ(host.launched, 0);

  Engine plain;
  ASSERT_TRUE(plain.start(script_options("globalThis.x = 1;")));
  const auto& defaults = *plain.state->script->host().state();
  EXPECT_FALSE(defaults.app_texts.dev_app_folder) << "no folder, not launched from a development host";
  EXPECT_FALSE(defaults.bytes);
  EXPECT_EQ(defaults.launched, 1);
}

// App ids such as "..", ".", empty, none or one with a backslash fall back to a folder named
// default under the data folder, and dev.app gets its own. Without a data folder there is no
// folder at all. With no manifest every grant is allowed, and the extra set passes through
// unchanged.
TEST(StartServices, TheScriptHostGetsTheGrantPairAndTheAppsOwnDataFolder) {
  struct Case {
    std::optional<std::string> id;
    bool data_folder;
    std::optional<std::string> folder;  // under the data folder
  } cases[] = {{"..", true, "default"},  {".", true, "default"},        {"", true, "default"},
               {std::nullopt, true, "default"}, {"a\\b", true, "default"}, {"dev.app", true, "dev.app"},
               {"dev.app", false, std::nullopt}};
  const std::filesystem::path base = "/data";
  for (const auto& c : cases) {
    auto o = script_options("globalThis.x = 1;");
    auto& app = std::get<AppBundle>(o.app);
    app.app_id = c.id;
    auto second = qev_core::access::capabilities_allow_all();
    // The extra set differs from the full one only in clipboard, so the check can tell the two
    // apart.
    second.clipboard = false;
    app.extra_capabilities = second;
    if (c.data_folder) o.data_folder = base;
    Engine e;
    ASSERT_TRUE(e.start(std::move(o)));
    const auto& host = *e.state->script->host().state();
    std::optional<std::string> expected;
    // The expected text is the data folder joined with the case's folder name.
    if (c.folder) expected = (base / *c.folder).string();
    EXPECT_EQ(host.capability_text, expected) << c.id.value_or("(none)");
    ASSERT_TRUE(host.capabilities);
    EXPECT_EQ(*host.capabilities, qev_core::access::capabilities_allow_all()) << "no manifest grants everything";
    ASSERT_TRUE(host.second_capabilities);
    EXPECT_EQ(*host.second_capabilities, second);
  }
}

// measure_text_callable answers empty text with zero size and does not call the service. The empty
// text at 12 asks nothing; "abc" at 10 asks once and gives 30 by 10; the empty text at size 0
// still asks nothing, so the count stays 1.
TEST(StartServices, MeasuringAnEmptyTextAsksNoService) {
  int asked = 0;
  // The service gives a width of characters times size and a height equal to the size.
  auto measure = measure_text_callable([&](const std::string& text, double size) {
    ++asked;
    return qev_js::TextExtent{double(text.size()) * size, size};
  });
  struct Case {
    const char* text;
    double size, width, height;
    int asked;
  } cases[] = {{"", 12, 0, 0, 0}, {"abc", 10, 30, 10, 1}, {"", 0, 0, 0, 1}};
  for (const auto& c : cases) {
    auto extent = measure(c.text, c.size);
    EXPECT_EQ(extent.width, c.width) << c.text;
    EXPECT_EQ(extent.height, c.height) << c.text;
    EXPECT_EQ(asked, c.asked) << c.text;
  }
  // With no service, every measure gives zero width.
  auto without = measure_text_callable(nullptr);
  EXPECT_EQ(without("abc", 10).width, 0) << "no service measures nothing";
}

// The engine's text service is the one the state, the tree and the script's measure use. Measuring
// counts trailing spaces, grows with the size, gives zero for empty text and zero width for a NaN
// size.
TEST(StartServices, TheTextServiceIsSharedByTheStateTheTreeAndTheScript) {
  Engine e;
  ASSERT_TRUE(e.start(script_options("globalThis.x = 1;")));
  EXPECT_EQ(e.state->text, e.text);
  EXPECT_EQ(e.state->tree->text, e.text);
  const auto& measure = e.state->script->host().state()->measure_text;
  ASSERT_TRUE(measure) << "the script start installs the measure";
  auto word = measure("word", 16);
  EXPECT_GT(word.width, 0);
  EXPECT_GT(word.height, 0);
  auto by_service = qev_core::text::measure_text(*e.text, "word", 16);
  EXPECT_EQ(word.width, by_service.width) << "measured by the engine's service";
  EXPECT_EQ(word.height, by_service.height);
  EXPECT_GT(measure("word  ", 16).width, word.width) << "trailing spaces count";
  EXPECT_GT(measure("word", 32).width, word.width);
  auto empty = measure("", 16);
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.height, 0);
  EXPECT_EQ(measure("word", std::nan("")).width, 0) << "a size that is no number measures nothing";

  // Native apps' trees get the service too.
  Engine native;
  ASSERT_TRUE(native.start(native_options()));
  EXPECT_EQ(native.state->tree->text, native.text) << "native apps' trees measure with it too";
}

// Storage reads storage.json from the app's own folder under the data folder, chosen as in the
// grant test. Ids that are not plain names use default, and only text values become items.
TEST(StartServices, StorageComesFromTheAppsOwnDataFolder) {
  winlayer::testing::TempDir dir;
  struct Case {
    std::optional<std::string> id;
    const char* folder;
  } cases[] = {{"..", "default"}, {std::nullopt, "default"}, {"a/b", "default"}, {"dev.app", "dev.app"}};
  for (const auto& c : cases) {
    auto folder = dir.path / c.folder;
    // Each case writes its own file before the start.
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(winlayer::write_atomic(folder / "storage.json", R"({"k":"from disk","n":1})").ok());
    auto o = script_options("globalThis.x = 1;");
    std::get<AppBundle>(o.app).app_id = c.id;
    o.data_folder = dir.path;
    Engine e;
    ASSERT_TRUE(e.start(std::move(o)));
    auto storage = qev_core::reactive::core_slots(*e.state->tree->runtime).storage;
    ASSERT_TRUE(storage) << c.folder;
    EXPECT_EQ(storage->get_item("k"), "from disk") << c.folder;
    EXPECT_FALSE(storage->get_item("n")) << "only text values are items";
    // Removed after each case, so a case that picked the wrong folder cannot find a file left
    // there by an earlier case.
    std::filesystem::remove_all(folder);
  }
  // A native app with no data folder gets no storage.
  Engine none;
  ASSERT_TRUE(none.start(native_options()));
  EXPECT_FALSE(qev_core::reactive::core_slots(*none.state->tree->runtime).storage) << "no data folder, no storage";
}

// The tree and the state share one call queue, and waking it sends a WakeMessage on the engine
// channel. The start itself leaves nothing queued.
TEST(StartServices, TheCallQueueAndTheTaskExecutorWakeTheEngine) {
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  ASSERT_TRUE(e.state->calls);
  EXPECT_EQ(e.state->tree->call_queue, e.state->calls) << "the tree and the state share the queue";
  EXPECT_FALSE(e.rx.try_recv());
  e.state->calls->wake();
  auto m = e.rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<WakeMessage>(*m));
}

// The start sets up the image loader. It asks the cache input with the app id, uses the folder and
// size bound it returns, and creates that folder. The loader shares the engine's grants and has no
// asset resolver, since no asset host was given.
TEST(StartServices, ImagesLoadThroughTheAppsAssetsGrantsAndCache) {
  winlayer::testing::TempDir dir;
  auto o = native_options();
  std::get<NativeApp>(o.app).app_id = "pics";
  std::optional<std::string> asked;
  o.image_cache_input = [&](const std::optional<std::string>& id) {
    asked = id;
    return std::make_optional(std::make_pair(dir.path / "cache" / "images", std::uint64_t{1024}));
  };
  Engine e;
  ASSERT_TRUE(e.start(std::move(o)));
  EXPECT_EQ(asked, "pics");
  const auto& images = qev_core::canvas::image_loader_context();
  ASSERT_TRUE(images);
  EXPECT_EQ(images->grants, e.state->grants);
  EXPECT_FALSE(images->asset_resolver) << "no asset host";
  // The test expects the disk cache to be an ImageDiskCache.
  auto cache = std::static_pointer_cast<const ImageDiskCache>(images->disk_cache);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->size_bound, 1024u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "cache" / "images"));
}

// ---- The script's host object through the engine ----

namespace {
// Reports what the script saw as an uncaught error, which the test UI side records.
constexpr const char* kHostBundle = R"(
import { host } from "qev";
const report = (text) => setTimeout(() => { throw new Error(text); }, 0);
host.call("greet", { who: "x" }).then((v) => report("answer " + JSON.stringify(v)), (e) => report("refused " + e.message));
host.on("ping", (p) => report("event " + JSON.stringify(p)));
)";

// Sends a wake and runs one turn, up to 50 times, until done holds; returns false at once if a
// turn stops the engine.
bool turn_until(Engine& e, const std::function<bool()>& done) {
  for (int i = 0; i < 50 && !done(); ++i) {
    (void)e.tx.send(WakeMessage{});
    if (!engine_turn(*e.state, e.rx)) return false;
  }
  return done();
}
}  // namespace

// The script calls a host function and listens for an event through the engine's host link. The UI
// records each report as an error: first the answer to greet, then the pushed event.
TEST(HostObject, TheScriptsCallsEventsAndAnswersPassThroughTheEnginesPort) {
  auto o = script_options(kHostBundle);
  auto caps = qev_core::access::capabilities_allow_all();
  // Among host functions, only greet is allowed.
  caps.host_functions = {"greet"};
  std::get<AppBundle>(o.app).capabilities = caps;
  o.host_link->register_handler("greet", [](HostRequest r) {
    // The handler answers with the who parameter it received.
    std::move(*r.reply).answer(nlohmann::json{{"hello", r.params["who"]}});
  });
  o.host_link->set_embedded(true);
  Engine e;
  ASSERT_TRUE(e.start(std::move(o)));
  ASSERT_TRUE(turn_until(e, [&] { return !e.ui->errors.empty(); }));
  EXPECT_NE(e.ui->errors[0].find("answer {\"hello\":\"x\"}"), std::string::npos) << e.ui->errors[0];
  // An event pushed by the application reaches the script's ping handler on a later turn.
  e.state->host_link->push_event("ping", nlohmann::json{{"n", 1}});
  ASSERT_TRUE(turn_until(e, [&] { return e.ui->errors.size() >= 2; }));
  EXPECT_NE(e.ui->errors[1].find("event {\"n\":1}"), std::string::npos) << e.ui->errors[1];
}

// ---- The script's fetches through the engine ----

TEST(ScriptFetch, RequestsAreTakenEachPassAndAnswersReachTheScript) {
  // The periodic pass takes the script's fetch requests from the host and serves them like other
  // resource requests. Heads, data and failures come back to the script's receivers.
  auto assets = std::make_shared<HeldAssets>();
  auto o = script_options("globalThis.x = 1;");
  o.assets = assets;
  Engine e;
  ASSERT_TRUE(e.start(std::move(o)));
  auto& host = e.state->script->host();
  std::vector<std::string> seen;
  host.state()->receivers.http_response = [&](JSContext*, std::uint32_t id, qev_js::ScriptHttpResult r) {
    // A head records its status; a failure records its text.
    if (auto* head = std::get_if<qev_js::ScriptHttpResponse>(&r)) seen.push_back(fmt::format("{} head {}", id, head->status));
    else seen.push_back(fmt::format("{} failed {}", id, std::get<std::string>(r)));
  };
  host.state()->receivers.http_data = [&](JSContext*, std::uint32_t id, std::vector<std::uint8_t> data, bool end) {
    // Data and end can come in one call: the final call, with no data and end set, reads "1 end".
    seen.push_back(fmt::format("{} {}{}", id, std::string(data.begin(), data.end()), end ? "end" : ""));
  };
  auto request = [](std::uint32_t id, std::string url) {
    qev_js::ScriptHttpRequest r;
    r.id = id;
    r.url = std::move(url);
    return r;
  };
  host.state()->http_requests.push_back(request(1, "ASSET:/app/data.txt"));
  host.state()->http_requests.push_back(request(2, "asset:/app/missing"));
  periodic_work(*e.state);
  EXPECT_TRUE(host.state()->http_requests.empty()) << "taken by the pass";
  Traffic traffic;
  ASSERT_TRUE(run_until(e, traffic, [&] { return e.state->resources.pending_requests.empty(); }));
  // The two loads finish in either order; each request's own answers keep theirs.
  std::stable_sort(seen.begin(), seen.end(), [](const std::string& x, const std::string& y) { return x[0] < y[0]; });
  // The sort looks only at each line's first character, the request id, and is stable, so each
  // request's answers keep their own order.
  EXPECT_EQ(seen, (std::vector<std::string>{"1 head 200", "1 hello", "1 end", "2 failed no such file: asset:/app/missing"}))
      << fmt::format("{}", fmt::join(seen, " | "));
}

// ---- Sending ----

TEST(Sending, EachSenderBuildsOneMessageOfItsKind) {
  // Each sender helper puts exactly one message of its kind on the channel; the kind numbers are
  // checked as given.
  auto [tx, rx] = winlayer::channel<EngineMessage>();
  const float six[6] = {1, 2, 3, 4, 5, 6};
  const float four[4] = {1, 2, 3, 4};
  struct Case {
    std::function<void()> send;
    std::size_t kind;
  } cases[] = {
      {[&] { send_view_event(tx, 3, 1, EventPayload{}); }, 2},
      {[&] { send_scroll(tx, 3, 1, 2, 0); }, 3},
      {[&] { send_node_id_set(tx, {4, 5}); }, 4},
      {[&] { send_scroll_metrics(tx, 3, six); }, 5},
      {[&] { send_request_answers(tx, {RequestAnswer{}}); }, 8},
      {[&] { send_resized(tx, 10, 20); }, 9},
      {[&] { send_environment(tx, {}); }, 11},
      {[&] { send_view_insets(tx, 3, 10, 20, four); }, 12},
      {[&] { send_frame_tick(tx); }, 14},
      {[&] { send_interaction_state(tx, 3, 0x104); }, 15},
      {[&] { send_frame_stats(tx, std::make_shared<FrameStatsRecorder>()); }, 22},
      {[&] { send_theme_override(tx, std::nullopt); }, 23},
      {[&] { EngineWaker{tx}.wake(); }, 10},
      {[&] { EngineWaker{tx}.wake_once(); }, 10},
  };
  for (auto& c : cases) {
    c.send();
    auto m = rx.try_recv();
    ASSERT_TRUE(m) << c.kind;
    EXPECT_EQ(message_kind(*m), c.kind);
    EXPECT_FALSE(rx.try_recv()) << "one message";
    // The fixed arrays are copied whole, so the last of the six metrics and of the four insets
    // arrive.
    if (auto* metrics = std::get_if<ScrollMetricsMessage>(&*m)) {
      EXPECT_EQ(metrics->values[5], 6);
    } else if (auto* insets = std::get_if<ViewInsetsMessage>(&*m)) {
      EXPECT_EQ(insets->insets[3], 4);
    } else if (auto* state = std::get_if<InteractionStateMessage>(&*m)) {
      EXPECT_EQ(state->state, 4) << "the low 8 bits";
    }
  }
  // Replacing the receiver drops the engine's end of the channel. After that, every sender lets
  // its message go without logging.
  rx = EngineReceiver();
  winlayer::testing::LogCapture logs;
  for (auto& c : cases) c.send();  // the engine is gone: released silently
  EXPECT_TRUE(logs.records.empty());
}

// ---- Turn statistics ----

TEST(TurnStatistics, RecordedWhileARecorderIsHeldAndOnlyWhenTheCommitCounted) {
  // Turn statistics are recorded only for turns that begin with a recorder in place and whose
  // commit counted. The turn that installs the recorder records nothing. Two turns with one op
  // each give two samples but one stats record, because warm_up 1 takes the first. The turn that
  // removes the recorder is left unrecorded.
  Engine e;
  ASSERT_TRUE(e.start(native_options()));
  auto& s = *e.state;
  auto recorder = std::make_shared<FrameStatsRecorder>();
  recorder->warm_up = 1;
  (void)e.tx.send(FrameStatsMessage{recorder});
  ASSERT_TRUE(engine_turn(s, e.rx));
  EXPECT_TRUE(recorder->turns.empty()) << "the turn began without a recorder";

  for (int i = 0; i < 2; ++i) {
    // Each of the two turns commits one op, creating node 10 and then node 11.
    s.commit_ops.push_back(create(NodeId(10 + i)));
    (void)e.tx.send(WakeMessage{});
    ASSERT_TRUE(engine_turn(s, e.rx));
  }
  EXPECT_EQ(recorder->turns.size(), 2u);
  ASSERT_EQ(recorder->stats.size(), 1u) << "the first record went to the warm-up";
  EXPECT_EQ(recorder->stats[0].second.ops, 1u);
  // The turn's own counter is cleared once it has been recorded.
  EXPECT_EQ(s.turn_stats.ops, 0u) << "taken out by the turn";

  // A message that removes the recorder: that turn records nothing.
  (void)e.tx.send(FrameStatsMessage{nullptr});
  ASSERT_TRUE(engine_turn(s, e.rx));
  EXPECT_EQ(recorder->turns.size(), 2u);
}

// The recorder keeps the newest kTurnStatsKept records: after 130, the oldest one left has ops 10,
// so 120 are kept. A turn sample older than a second is dropped when a new turn is recorded.
TEST(TurnStatistics, TheRecorderKeepsALastSecondOfTurnsAnd120Records) {
  FrameStatsRecorder r;
  for (int i = 0; i < 130; ++i) record_turn_stats(r, TurnStats{{}, {}, std::uint32_t(i), 0});
  ASSERT_EQ(r.stats.size(), kTurnStatsKept);
  EXPECT_EQ(r.stats.front().second.ops, 10u);
  r.turns.push_back(FrameSample{qev_core::Instant{0, 0}, {}});  // long ago
  // A duration of five nanoseconds.
  record_turn(r, qev_core::Duration{0, 5});
  ASSERT_EQ(r.turns.size(), 1u);
  EXPECT_EQ(r.turns[0].duration, (qev_core::Duration{0, 5}));
}

// ---- Timing records ----

TEST(TimingRecords, WrittenOnlyWithPerfLoggingAndALoggerThatAdmitsInfo) {
  using winlayer::log::Level;
  // Timing lines need perf_logging and an admitted Info level, but the collection runs either way.
  struct Case {
    const char* name;
    Level max;
    bool perf;
    bool logged;
  } cases[] = {
      {"perf logging, Info admitted", Level::Info, true, true},
      {"perf logging, only warnings and errors", Level::Warn, true, false},
      {"no perf logging", Level::Info, false, false},
  };
  for (const auto& c : cases) {
    winlayer::testing::LogCapture logs(c.max);
    auto o = script_options("globalThis.x = 1;");
    o.perf_logging = c.perf;
    Engine e;
    ASSERT_TRUE(e.start(std::move(o))) << c.name;
    auto& s = *e.state;
    auto count = [&](std::string_view prefix) {
      std::size_t n = 0;
      for (const auto& m : logs.messages("qev::perf")) n += m.starts_with(prefix);
      return n;
    };
    (void)e.tx.send(WakeMessage{});
    // A wake alone makes no batch and leaves nothing to collect, so there is no turn line and no
    // gc line.
    ASSERT_TRUE(engine_turn(s, e.rx));
    EXPECT_EQ(count("turn: "), 0u) << c.name << ": a turn without an update batch";
    EXPECT_EQ(count("gc: "), 0u) << c.name << ": nothing to collect";

    // A press for the script, operations that make a batch, and a collection that is due.
    s.commit_ops.push_back(create(10));
    s.commit_ops.push_back(insert(10, 1));
    // Ten seconds back is past the 5 s bound, so the collection is due in this turn.
    s.last_collection = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    send_view_event(e.tx, 1, std::uint8_t(core::EventKind::Press), text_payload("p"));
    ASSERT_TRUE(engine_turn(s, e.rx));
    EXPECT_FALSE(s.collection_wanted) << c.name << ": the collection runs whatever is logged";
    EXPECT_GT(s.last_collection, std::chrono::steady_clock::now() - std::chrono::seconds(5)) << c.name;
    std::size_t expected = c.logged ? 1 : 0;
    // With logging on, a press on view 1 writes one event line, one line for its script handling,
    // one turn line and one gc line.
    EXPECT_EQ(count("event Press on view 1"), expected) << c.name;
    EXPECT_EQ(count("event js: "), expected) << c.name;
    EXPECT_EQ(count("turn: "), expected) << c.name;
    EXPECT_EQ(count("gc: "), expected) << c.name;
  }
}

// A 4096-byte heap is too small for the script engine, so no host can be made. The start ends with
// one error, shown and logged once, and with no frame.
TEST(Start, AScriptHostThatCannotBeMadeStopsTheEngineWithOneReport) {
  winlayer::testing::LogCapture logs;
  auto o = script_options("globalThis.x = 1;");
  o.script_limits.heap_limit = 4096;  // too small for the VM itself
  Engine e;
  EXPECT_FALSE(e.start(std::move(o)));
  ASSERT_EQ(e.ui->errors.size(), 1u);
  EXPECT_NE(e.ui->errors[0].find("out of memory"), std::string::npos) << e.ui->errors[0];
  auto lines = logs.messages("qev_engine::script::imp");
  ASSERT_EQ(lines.size(), 1u);
  // The log line is the shown error with a prefix.
  EXPECT_EQ(lines[0], "failed to start JS: " + e.ui->errors[0]);
  EXPECT_EQ(logs.records.size(), 1u) << "nothing else is logged for it";
  EXPECT_TRUE(e.ui->batches.empty()) << "no first frame";
  EXPECT_EQ(e.ui->frame_requests, 0);
}

// A clock step queued before the start waits until the first frame has been handed over. The value
// 99 stays if the callback never ran.
TEST(Start, AClockStepQueuedBeforeTheStartRunsAfterTheFirstFrame) {
  auto o = native_options([](core::CoreTree& t) {
    ASSERT_TRUE(core::apply_op(t, create(2)).ok());
    ASSERT_TRUE(core::apply_op(t, insert(2, 1)).ok());
  });
  o.mock_clock = std::make_shared<qev_core::MockClock>(qev_core::Instant{1, 0}, 0);
  Engine e;
  std::size_t batches_at_step = 99;
  (void)e.tx.send(ClockAdvanceMessage{[&] { batches_at_step = e.ui->batches.size(); }, Duration::from_millis(5)});
  ASSERT_TRUE(e.start(std::move(o)));
  EXPECT_EQ(batches_at_step, 1u) << "the first frame had been handed over";
}

// Held mouse moves flush at most every 8 ms. The first move has never been flushed, so it is due
// at once; after that flush at 50 s, the next is due at 50.008 s. Advances of 5 ms and 2 ms stay
// short of it, and the 20 ms advance stops at 50.008 s on its way and flushes there.
TEST(MockClock, MouseMovesFlushAtMostEvery8Ms) {
  auto clock = std::make_shared<qev_core::MockClock>(qev_core::Instant{50, 0}, 0);
  auto o = native_options();
  o.mock_clock = clock;
  auto guard = qev_core::clock_install(qev_core::Clock{clock});
  Engine e;
  ASSERT_TRUE(e.start(std::move(o)));
  auto& s = *e.state;
  constexpr auto kMove = std::uint8_t(core::EventKind::MouseMove);
  auto move = [&](const char* text) { ASSERT_TRUE(dispatch_event(s, ViewEventMessage{text_payload(text), 7, kMove})); };
  auto advance = [&](int ms) {
    ASSERT_TRUE(handle_engine_message(s, ClockAdvanceMessage{nullptr, Duration::from_millis(ms)}, e.rx));
  };
  move("a");
  EXPECT_EQ(next_deadline(s), clock->now()) << "never flushed: due at once";
  advance(0);
  ASSERT_EQ(s.last_mouse_flush, (qev_core::Instant{50, 0}));
  move("b");
  EXPECT_EQ(next_deadline(s), (qev_core::Instant{50, 8'000'000}));
  advance(5);
  EXPECT_EQ(s.pending_mouse_moves.size(), 1u) << "5 ms after the last flush";
  advance(2);
  EXPECT_EQ(s.pending_mouse_moves.size(), 1u);
  advance(20);  // the advance stops at the flush's deadline on its way
  EXPECT_TRUE(s.pending_mouse_moves.empty());
  EXPECT_EQ(s.last_mouse_flush, (qev_core::Instant{50, 8'000'000}));
}

// Environment messages reach the script after the engine's overrides are applied. The locale set
// in the options replaces the message's, and the other fields pass through.
TEST(ScriptLayer, TheEnvironmentReachesTheScriptWithTheEnginesOverrides) {
  auto o = script_options("globalThis.x = 1;");
  o.environment_overrides.locale = qev_core::element::Locale::from("de-CH");
  Engine e;
  ASSERT_TRUE(e.start(std::move(o)));
  std::vector<qev_core::element::Environment> seen;
  // Returning true accepts the environment.
  e.state->script->host().state()->receivers.environment = [&](JSContext*, const qev_core::element::Environment& env) {
    seen.push_back(env);
    return true;
  };
  auto env = qev_core::element::environment_default();
  env.safe_area_insets[0] = 12;
  env.window_size[0] = 640;
  env.platform = qev_core::element::Platform::Windows;
  env.dark = true;
  env.reduce_motion = true;
  ASSERT_TRUE(dispatch_event(*e.state, EnvironmentMessage{env}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].safe_area_insets[0], 12);
  EXPECT_EQ(seen[0].window_size[0], 640);
  EXPECT_EQ(seen[0].platform, qev_core::element::Platform::Windows);
  EXPECT_EQ(seen[0].locale.text(), "de-CH");
  EXPECT_TRUE(seen[0].dark);
  EXPECT_TRUE(seen[0].reduce_motion);
}

// The script's value of an expression, as the console would print it.
std::string script_value(EngineState& s, const std::string& js) {
  // Evaluates an expression in the script's global scope and formats the result with the console's
  // formatter, so an undefined result reads "undefined".
  std::string out;
  s.script->host().enter(qev_js::BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    JSValue r = JS_Eval(ctx, js.c_str(), js.size(), "probe.js", JS_EVAL_TYPE_GLOBAL);
    qev_js::console_append_value(ctx, r, out);
    JS_FreeValue(ctx, r);
  });
  return out;
}

// The tree's theme reaches the script's tokens. An override queued before the start is in place
// when the bundle runs, and each later override updates the token values. The effect that reads
// gap re-runs only when the set changed: 1 run at start, 2 after a new theme, still 2 for the same
// theme again, 3 after the override is removed.
TEST(ScriptLayer, TheTreesThemeReachesTheScriptsTokens) {
  auto theme = [](float hue, float gap) {
    core::ThemeTokenSet t;
    // Two colour values per token; which one token returns is checked through the expected text.
    t.colors["accent"] = {{hue, 1, 0.5f, 1}, {hue, 1, 0.25f, 1}};
    t.numbers["gap"] = gap;
    return t;
  };
  Engine e;
  (void)e.tx.send(ThemeOverrideMessage{theme(0, 4)});  // before the start: applied before the bundle runs
  ASSERT_TRUE(e.start(script_options(
      "import { token, effect } from 'qev';"
      "globalThis.token = token; globalThis.runs = 0;"
      "globalThis.first = token('accent');"
      "effect(() => { token('gap'); globalThis.runs++; });")));
  auto& s = *e.state;
  EXPECT_EQ(script_value(s, "first"), "#ff0000ff");
  EXPECT_EQ(script_value(s, "runs"), "1");

  struct Step {
    std::optional<core::ThemeTokenSet> override_;
    const char* accent;
    const char* gap;
    const char* runs;  // readers re-run only when the set changed
  } steps[] = {
      {theme(240, 8), "#0000ffff", "8", "2"},
      {theme(240, 8), "#0000ffff", "8", "2"},
      {std::nullopt, "undefined", "undefined", "3"},  // back to the tree's empty base theme
  };
  for (auto& step : steps) {
    (void)e.tx.send(ThemeOverrideMessage{step.override_});
    // Each step is one turn handling one override message; nullopt removes the override and leaves
    // the tree's empty base theme.
    ASSERT_TRUE(engine_turn(s, e.rx));
    EXPECT_EQ(script_value(s, "token('accent')"), step.accent);
    EXPECT_EQ(script_value(s, "token('gap')"), step.gap);
    EXPECT_EQ(script_value(s, "runs"), step.runs);
  }
}
