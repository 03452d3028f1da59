/*
 * Tests the Windows surface layer, using message-only windows whose posted messages are read back
 * from the calling thread's queue. The UI handle queues UiMessages and posts one WM_ENGINE_UPDATES
 * wake per burst, guarded by a shared pending flag that take_ui_messages clears. The frame ticker
 * posts WM_FRAME_TICK at most once until the tick is taken, parks when no frames are wanted and is
 * restarted by want_frames. Further tests cover view and video frame callbacks, the main window
 * procedure end to end, the asset host's URL checks, and how engine options come from the app
 * config and environment.
 */
#include "qev-platform-windows/src/surface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "winlayer/src/system.h"
#include "winlayer/tests/scoped_env.h"

namespace qev_platform_windows::surface {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hands every message to default handling, so the test window itself never consumes the posted
// messages the tests count.
winlayer::LResult plain_proc(Hwnd h, std::uint32_t m, winlayer::WParam w, winlayer::LParam l) {
  return winlayer::def_window_proc(h, m, w, l);
}

Hwnd make_window() {
  // The static initializer registers the class once per process, however many windows the tests
  // make.
  static bool registered = winlayer::register_class({"SurfaceTestWindow", plain_proc});
  (void)registered;
  winlayer::CreateWindowParams p;
  p.class_name = "SurfaceTestWindow";
  // Message-only, so nothing is shown, while posts to it still land in this thread's queue.
  p.message_only = true;
  return winlayer::create_window(p).value();
}

// Takes every ready message of the calling thread and counts those of `kind`.
int count_ready(std::uint32_t kind) {
  int n = 0;
  winlayer::Msg m;
  // Every ready message is removed, whatever its kind, so count_ready(0) serves as a drain.
  while (winlayer::peek_message(m))
    if (m.message == kind) ++n;
  return n;
}

// Shares the window holder, pending flag and UI channel with a WindowsUiHandle the way a surface
// would; rx is optional so a test can drop the receiver to close the channel.
struct Wake {
  Hwnd hwnd = make_window();
  std::shared_ptr<WindowHandleHolder> window = std::make_shared<WindowHandleHolder>();
  std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(false);
  std::optional<winlayer::Receiver<UiMessage>> rx;
  std::shared_ptr<WindowsUiHandle> handle;
  Wake() {
    window->hwnd = hwnd;
    auto [tx, r] = winlayer::channel<UiMessage>();
    rx.emplace(std::move(r));
    handle = std::make_shared<WindowsUiHandle>(std::move(tx), window, pending);
  }
  // Drains leftover messages after destroying the window so they cannot be counted by the next
  // test.
  ~Wake() { winlayer::destroy_window(hwnd); count_ready(0); }
};

TEST(UiWake, OneWakeForABurstAndMessagesInOrder) {
  Wake w;
  w.handle->apply_updates({qev_core::core::RemoveView{7}});
  w.handle->request_frame();
  w.handle->layout_done(640, 480);
  w.handle->events_handled(3);
  EXPECT_FALSE(w.handle->load_chunk("chunk-1"));
  // Five calls, one wake: per the rule stated in the concurrency test, only the sender that sets
  // the pending flag posts.
  EXPECT_EQ(count_ready(WM_ENGINE_UPDATES), 1);

  // Drains the receiver and clears the pending flag, as the check below confirms.
  auto msgs = take_ui_messages(*w.rx, *w.pending);
  ASSERT_EQ(msgs.size(), 3u);
  // events_handled and load_chunk queued nothing, so the three messages are from apply_updates,
  // request_frame and layout_done, in send order.
  EXPECT_EQ(msgs[0].index(), 0u);
  EXPECT_EQ(std::get<qev_core::core::RemoveView>(std::get<UpdatesMessage>(msgs[0]).batch[0]).node, 7u);
  EXPECT_EQ(msgs[1].index(), 2u);
  EXPECT_EQ(std::get<LayoutDoneMessage>(msgs[2]).width, 640.f);
  EXPECT_FALSE(w.pending->load());

  // A message after the handler cleared the flag posts a second wake.
  w.handle->show_error("boom");
  w.handle->reload_needed();
  // Two messages after the flag was cleared, one new wake.
  EXPECT_EQ(count_ready(WM_ENGINE_UPDATES), 1);
  msgs = take_ui_messages(*w.rx, *w.pending);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<ErrorMessage>(msgs[0]).text, "boom");
  EXPECT_EQ(msgs[1].index(), 3u);
}

TEST(UiWake, EventsHandledAndLoadChunkNeverWake) {
  Wake w;
  w.handle->events_handled(1);
  w.handle->load_chunk("x");
  EXPECT_EQ(count_ready(WM_ENGINE_UPDATES), 0);
  EXPECT_EQ(w.rx->pending(), 0u);
  EXPECT_FALSE(w.pending->load());
}

TEST(UiWake, NoWindowOrFailedPostLeavesLaterMessagesAWake) {
  Wake w;
  // With no window no post is tried, and the flag is left cleared.
  w.window->hwnd = 0;
  w.handle->request_frame();
  EXPECT_FALSE(w.pending->load());
  // A failed post also leaves the flag cleared, so the next send can wake again.
  w.window->hwnd = 0xdead;  // not a window: the post fails
  w.handle->request_frame();
  EXPECT_FALSE(w.pending->load());
  w.window->hwnd = w.hwnd;
  w.handle->request_frame();
  EXPECT_TRUE(w.pending->load());
  EXPECT_EQ(count_ready(WM_ENGINE_UPDATES), 1);
  // Three messages because the two earlier requests stayed queued: only their wakes were lost.
  EXPECT_EQ(take_ui_messages(*w.rx, *w.pending).size(), 3u);
}

TEST(UiWake, ClosedChannelIsSilent) {
  Wake w;
  // Dropping the receiver closes the channel; the sends must neither throw nor crash.
  w.rx.reset();
  w.handle->show_error("gone");
  w.handle->apply_updates({});
  SUCCEED();
}

TEST(UiWake, ConcurrentSendersLoseNoMessageAndDoubleNoWake) {
  Wake w;
  // 4 senders × 2000 = 8000 messages expected in total.
  constexpr int kSenders = 4, kEach = 2000;
  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) w.handle->request_frame();
      done.fetch_add(1);
    });
  int received = 0, wakes = 0, wakes_without_flag = 0;
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    winlayer::Msg m;
    if (!winlayer::peek_message(m)) {
      // Leaves only once all senders are done and all 8000 are received, so messages sent after a
      // drain are still awaited.
      if (done.load() == kSenders && received == kSenders * kEach) break;
      std::this_thread::yield();
      continue;
    }
    // Other messages are skipped; only wakes drain the channel.
    if (m.message != WM_ENGINE_UPDATES) continue;
    ++wakes;
    // Only the handler clears the flag, and only a sender that set it posts: every wake
    // must find it set, or two were in flight at once.
    if (!w.pending->load()) ++wakes_without_flag;
    received += static_cast<int>(take_ui_messages(*w.rx, *w.pending).size());
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, kSenders * kEach);
  EXPECT_EQ(wakes_without_flag, 0);
  EXPECT_GE(wakes, 1);
  // After the last drain no wake is left in the queue, and the flag below is cleared.
  EXPECT_EQ(count_ready(WM_ENGINE_UPDATES), 0);
  EXPECT_FALSE(w.pending->load());
}

// ---- Ticker ----

int wait_ticks(int want, std::chrono::milliseconds within) {
  int n = 0;
  auto end = Clock::now() + within;
  while (n < want && Clock::now() < end) {
    n += count_ready(WM_FRAME_TICK);
    std::this_thread::sleep_for(1ms);
  }
  return n;
}

// Window handle 0 yields an empty ticker.
TEST(FrameTicker, NoWindowNoTicker) { EXPECT_FALSE(start_ticker(0)); }

TEST(FrameTicker, AtMostOnePendingTickThenParkAndResume) {
  Hwnd h = make_window();
  auto t = start_ticker(h);
  ASSERT_TRUE(t);
  EXPECT_EQ(wait_ticks(1, 1s), 1);
  // A frame that takes several compositor frames: no further tick until it is taken.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(count_ready(WM_FRAME_TICK), 0);
  // true means frames are still wanted, which lets the ticker post its next tick.
  tick_taken(t, true);
  EXPECT_EQ(wait_ticks(1, 1s), 1);

  // No frame work left: the ticker parks after its current turn.
  tick_taken(t, false);
  std::this_thread::sleep_for(60ms);
  // One tick may still come from the turn already under way when `false` arrived.
  int stray = count_ready(WM_FRAME_TICK);
  EXPECT_LE(stray, 1);
  tick_taken(t, false);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(count_ready(WM_FRAME_TICK), 0);

  // Wakes the parked ticker with the window to post to.
  want_frames(t, h);
  EXPECT_EQ(wait_ticks(1, 1s), 1);

  // Stop while parked: the unpark wakes it and the join returns.
  tick_taken(t, false);
  std::this_thread::sleep_for(40ms);
  auto start = Clock::now();
  // Stopping must wake a parked ticker; the join returning quickly shows it does.
  stop_ticker(t);
  EXPECT_LT(Clock::now() - start, 500ms);
  // stop_ticker leaves the handle empty.
  EXPECT_FALSE(t);
  winlayer::destroy_window(h);
  count_ready(0);
}

TEST(FrameTicker, FailingCompositorFallsBackToSleeps) {
  Hwnd h = make_window();
  // The compositor flush fails, so the ticker must time its turns with sleeps instead.
  winlayer::set_dwm_flush_failure(true);
  auto t = start_ticker(h);
  ASSERT_TRUE(t);
  auto start = Clock::now();
  int ticks = 0;
  while (ticks < 5 && Clock::now() - start < 2s) {
    if (count_ready(WM_FRAME_TICK)) {
      ++ticks;
      tick_taken(t, true);
    }
    std::this_thread::sleep_for(1ms);
  }
  auto took = Clock::now() - start;
  winlayer::set_dwm_flush_failure(false);
  stop_ticker(t);
  EXPECT_EQ(ticks, 5);
  // The lower bound shows the fallback waits between ticks instead of spinning; the upper bound
  // shows it still ticks.
  EXPECT_GE(took, 64ms);
  EXPECT_LT(took, 1s);
  winlayer::destroy_window(h);
  count_ready(0);
}

TEST(FrameTicker, EndsOnFailedPostAndIsStartedAnew) {
  Hwnd h = make_window();
  auto t = start_ticker(h);
  ASSERT_TRUE(t);
  EXPECT_EQ(wait_ticks(1, 1s), 1);
  // With the window gone, the ticker's next post fails.
  winlayer::destroy_window(h);
  // Lets the ticker take another turn, whose post fails and ends the thread.
  tick_taken(t, true);
  auto end = Clock::now() + 1s;
  while (!t->state->ended.load() && Clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(t->state->ended.load());

  Hwnd h2 = make_window();
  auto old_state = t->state;
  // An ended ticker is replaced by a new one with fresh state rather than resumed.
  want_frames(t, h2);
  ASSERT_TRUE(t);
  EXPECT_NE(t->state, old_state);
  EXPECT_EQ(wait_ticks(1, 1s), 1);
  stop_ticker(t);
  winlayer::destroy_window(h2);
  count_ready(0);
}

// ---- Views ----

TEST(ViewInvalidation, ManyRequestsOnePaint) {
  winlayer::Hwnd h = make_window();
  auto s = std::make_shared<Surface>();
  s->hwnd = h;
  auto invalidate = invalidation_callback(s);
  std::vector<std::shared_ptr<ViewNode>> views;
  for (int i = 0; i < 10; ++i) {
    views.push_back(std::make_shared<ViewNode>());
    invalidate(views.back());
  }
  EXPECT_EQ(s->views_to_draw.size(), 10u);
  EXPECT_TRUE(views[3]->needs_drawing);
  EXPECT_EQ(count_ready(winlayer::WM_PAINT), 1);

  // While closing, invalidate neither queues nor marks the view, yet it still sets
  // invalidation_pending, as checked below.
  s->closing = true;
  s->invalidation_pending = false;
  auto late = std::make_shared<ViewNode>();
  invalidate(late);
  EXPECT_EQ(s->views_to_draw.size(), 10u);
  EXPECT_FALSE(late->needs_drawing);
  EXPECT_TRUE(s->invalidation_pending);

  std::weak_ptr<Surface> weak = s;
  s.reset();
  // The callback holds the surface weakly: once the last owner is gone it does nothing and does
  // not keep the surface alive.
  invalidate(late);  // the window is gone: nothing happens
  EXPECT_TRUE(weak.expired());
  winlayer::destroy_window(h);
  count_ready(0);
}

// The callback forwards seconds as milliseconds: 1.5 becomes 1500, and 2.5 becomes 2500, which
// time_work rejects because it is not below 2000. A view without time_work returns false.
TEST(ViewInvalidation, FrameCallbackAdvancesInMilliseconds) {
  auto v = std::make_shared<ViewNode>();
  double seen = 0;
  v->time_work = [&](Hwnd, double ms) {
    seen = ms;
    return ms < 2000;
  };
  auto cb = view_frame_callback(v);
  EXPECT_TRUE(cb(1, 1.5));
  EXPECT_DOUBLE_EQ(seen, 1500.0);
  EXPECT_FALSE(cb(1, 2.5));
  EXPECT_FALSE(view_frame_callback(std::make_shared<ViewNode>())(1, 0.1));
}

// on_frame_tick calls each callback and removes those that return false. A video callback returns
// false once its VideoState is released or show_frame declines another frame, and then clears
// frame_callback_registered.
TEST(ViewInvalidation, VideoFrameCallbackEndsWithItsVideo) {
  auto s = std::make_shared<Surface>();
  auto video = std::make_shared<VideoState>();
  int frames = 0;
  video->frame_callback_registered = true;
  video->show_frame = [&](Hwnd, double) { return ++frames < 3; };
  s->frame_callbacks.push_back(video_frame_callback(video));
  s->frame_callbacks.push_back(video_frame_callback(std::make_shared<VideoState>()));
  // The temporary VideoState was owned only by its callback, so the callback finds it released.
  on_frame_tick(*s);  // the second video is already released: removed at this tick
  EXPECT_EQ(s->frame_callbacks.size(), 1u);
  on_frame_tick(*s);
  EXPECT_TRUE(video->frame_callback_registered);
  // On this third call ++frames reaches 3 and 3 < 3 is false, so the callback is removed.
  on_frame_tick(*s);  // the video wants no more frames
  EXPECT_TRUE(s->frame_callbacks.empty());
  EXPECT_FALSE(video->frame_callback_registered);
  EXPECT_EQ(frames, 3);

  auto gone = std::make_shared<VideoState>();
  s->frame_callbacks.push_back(video_frame_callback(gone));
  // Releasing the last owner ends the callback at the next tick.
  gone.reset();
  on_frame_tick(*s);
  EXPECT_TRUE(s->frame_callbacks.empty());
}

}  // namespace
}  // namespace qev_platform_windows::surface

namespace qev_platform_windows::surface {
namespace {

// The window's own procedure, end to end: an engine frame request wakes the UI thread, the
// ticker starts, and the next tick sends the engine its FrameTick; with nothing more wanted
// the ticker stops ticking.
TEST(MainSurface, FrameRequestReachesTheEngineAsOneFrameTick) {
  app::AppConfig config = app::default_host_config();
  config.name = "Surface test";
  auto created = create_main_surface(0, config);
  ASSERT_TRUE(created.ok()) << created.error();
  auto s = created.value();
  EXPECT_EQ(winlayer::window_title(s->hwnd), "Surface test");

  auto [ui_tx, ui_rx] = winlayer::channel<UiMessage>();
  auto [engine_tx, engine_rx] = winlayer::channel<qev_engine::EngineMessage>();
  // The test's own channels stand in for the engine on both sides.
  s->ui_receiver = std::move(ui_rx);
  s->wake_pending = std::make_shared<std::atomic<bool>>(false);
  s->engine_sender = engine_tx;
  std::vector<std::string> errors;
  s->error_callback = [&](std::string_view e) { errors.emplace_back(e); };
  // The handle shares the surface's window holder and flag, so its wakes reach this window.
  WindowsUiHandle handle(std::move(ui_tx), s->window, s->wake_pending);

  handle.show_error("script failed");
  handle.request_frame();
  int ticks = 0;
  auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline && ticks == 0) {
    winlayer::Msg m;
    while (winlayer::peek_message(m)) winlayer::dispatch_message(m);
    while (auto e = engine_rx.try_recv())
      if (std::holds_alternative<qev_engine::FrameTickMessage>(*e)) ++ticks;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(errors, std::vector<std::string>{"script failed"});
  ASSERT_TRUE(s->ticker);
  // wanted is false after the tick because no view or video asked for further frames.
  EXPECT_FALSE(s->ticker->state->wanted.load());  // no frame work left

  // Nothing more is asked for: no further FrameTick reaches the engine.
  auto quiet_until = Clock::now() + 80ms;
  while (Clock::now() < quiet_until) {
    winlayer::Msg m;
    while (winlayer::peek_message(m)) winlayer::dispatch_message(m);
    std::this_thread::sleep_for(1ms);
  }
  // 80 ms of dispatching brought no second FrameTick.
  EXPECT_FALSE(engine_rx.try_recv().has_value());

  // Teardown stops the ticker and destroys the window, as the checks below show.
  teardown_surfaces(s);
  EXPECT_FALSE(s->ticker);
  EXPECT_FALSE(winlayer::is_window(s->hwnd));
  winlayer::Msg m;
  // Drains whatever teardown posted.
  while (winlayer::peek_message(m)) {
  }
}

}  // namespace
}  // namespace qev_platform_windows::surface

#include <filesystem>
#include <fstream>

namespace {

// load accepts only asset: URLs that resolve inside the folder. The file: scheme, a `..` escape
// and percent-encoded dots are all refused as "not an asset URI", and a missing file reports the
// OS error text.
TEST(AppAssetHost, ReadsTheAppsFilesAndRefusesTheRest) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent runs from sharing a folder.
  fs::path folder = fs::temp_directory_path() / ("qev-assets-" + std::to_string(::getpid()));
  fs::create_directories(folder / "img");
  std::ofstream(folder / "img" / "a.txt") << "hello";
  // outside.txt sits next to the folder, as the target of the traversal cases.
  std::ofstream(folder.parent_path() / "outside.txt") << "secret";
  auto host = qev_platform_windows::surface::make_app_asset_host(folder);

  auto ok = host->load("asset:/img/a.txt");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(std::string(ok.value().begin(), ok.value().end()), "hello");

  struct Case {
    const char* url;
    const char* error_part;
  };
  for (const Case& c : {Case{"file:/img/a.txt", "not an asset URI: file:/img/a.txt"},
                        Case{"asset:/../outside.txt", "not an asset URI"},
                        Case{"asset:/img/%2e%2e/x", "not an asset URI"},
                        Case{"asset:/img/missing.txt", "No such file or directory"}}) {
    auto r = host->load(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.url << ": " << r.error();
  }
  EXPECT_EQ(host->location(), folder) << "images resolve their asset URLs against it";
  // Without a location, location() is empty and every load fails with a fixed message.
  auto none_host = qev_platform_windows::surface::make_app_asset_host(std::nullopt);
  EXPECT_FALSE(none_host->location());
  auto none = none_host->load("asset:/a");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "asset:/a: no asset location configured");
  fs::remove_all(folder);
  fs::remove(folder.parent_path() / "outside.txt");
}

// image_cache_input maps an app id to <folder>/<id or "default">/images with the configured size;
// if either setting is off it yields nullopt. For example, size 5, folder /c and "notes" give
// (/c/notes/images, 5).
TEST(EngineOptions, TheAppSettingsReachTheEngine) {
  namespace fs = std::filesystem;
  using namespace qev_platform_windows;
  auto config = app::default_host_config();
  config.assets = fs::path("/app/assets");
  config.storage = std::make_shared<qev_engine::StorageService>(nullptr);
  config.window_size = {640, 480};
  struct Case {
    app::ImageCacheSize size;
    app::ImageCacheFolder folder;
    std::optional<std::string> app_id;
    std::optional<std::pair<fs::path, std::uint64_t>> cache;
  } cases[] = {
      {std::uint64_t{5}, fs::path("/c"), "notes", std::make_pair(fs::path("/c/notes/images"), 5)},
      {std::uint64_t{5}, fs::path("/c"), std::nullopt, std::make_pair(fs::path("/c/default/images"), 5)},
      {app::OffSetting{}, fs::path("/c"), "notes", std::nullopt},
      {std::uint64_t{5}, app::OffSetting{}, "notes", std::nullopt},
  };
  for (const auto& c : cases) {
    config.image_cache_size = c.size;
    config.image_cache_folder = c.folder;
    auto options = surface::engine_options(config, qev_engine::AppBundle{});
    ASSERT_TRUE(options.image_cache_input);
    EXPECT_EQ(options.image_cache_input(c.app_id), c.cache) << c.app_id.value_or("(none)");
    EXPECT_EQ(options.storage, config.storage) << "the settings' store replaces the per-app one";
    ASSERT_TRUE(options.assets);
    EXPECT_EQ(options.assets->location(), fs::path("/app/assets"));
    EXPECT_EQ(options.window_size[0], 640);
  }
}

// The cases show the order: APPDATA if set and non-empty, else XDG_DATA_HOME if absolute
// ("relative" is skipped), else HOME/.local/share, else none. config.data_folder overrides all of
// them.
TEST(EngineOptions, DataFolderFromTheSettingsElseTheUsersAppData) {
  namespace fs = std::filesystem;
  using namespace qev_platform_windows;
  struct Case {
    const char *appdata, *xdg, *home, *userprofile;
    std::optional<fs::path> folder;
  } cases[] = {
      {"/roaming", "/xdg", "/home/u", nullptr, fs::path("/roaming")},
      {"", "/xdg", "/home/u", nullptr, fs::path("/xdg")},
      {nullptr, "relative", "/home/u", nullptr, fs::path("/home/u/.local/share")},
      {nullptr, nullptr, nullptr, nullptr, std::nullopt},
  };
  auto config = app::default_host_config();
  for (const auto& c : cases) {
    // Each variable is set for this iteration, or unset where the case gives nullptr.
    winlayer::testing::ScopedEnv appdata("APPDATA", c.appdata), xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home),
        profile("USERPROFILE", c.userprofile);
    EXPECT_EQ(surface::default_data_folder(), c.folder) << (c.appdata ? c.appdata : "(unset)");
    EXPECT_EQ(surface::engine_options(config, qev_engine::AppBundle{}).data_folder, c.folder);
  }
  config.data_folder = fs::path("/given");
  EXPECT_EQ(surface::engine_options(config, qev_engine::AppBundle{}).data_folder, fs::path("/given"));
}

}  // namespace
