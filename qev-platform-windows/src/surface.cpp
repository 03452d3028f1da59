/*
 * Runs the window side of the backend on the UI thread. The engine thread reaches it through
 * WindowsUiHandle, which queues UiMessages on a channel and, guarded by the shared wake_pending
 * flag, posts at most one WM_ENGINE_UPDATES per burst. The window procedure finds the Surface
 * through the key in the window's data slot, and on_engine_updates drains the queue. Frames come
 * from a `qev-ticker` thread that posts WM_FRAME_TICK with at most one tick outstanding, and it
 * parks once on_frame_tick reports no frame work. create_main_surface comes before start_engine;
 * teardown_surfaces stops the ticker, then the engine, then destroys the window.
 */
#include "qev-platform-windows/src/surface.h"

#include <thread>
#include <unordered_map>

#include "qev-engine/src/assets.h"
#include "qev-engine/src/net.h"
#include "winlayer/src/file.h"
#include "winlayer/src/folders.h"
#include "winlayer/src/log.h"
#include "winlayer/src/os_error.h"
#include "winlayer/src/system.h"

namespace qev_platform_windows::surface {

namespace {
// Log target for the error texts the engine reports.
constexpr const char* kTarget = "qev_platform_windows::surface";
// The class name registered by ensure_window_class and used by create_main_surface.
constexpr const char* kWindowClass = "QevWindow";
}  // namespace

// ---- UI handle ----

void WindowsUiHandle::post_engine_wake(UiMessage msg) {
  // A closed channel hands the message back; it is released here.
  (void)sender_.send(std::move(msg));
  // The message is queued before the flag is tested, and this order matters. take_ui_messages
  // clears the flag before it counts the queue, so a message sent after that count finds the flag
  // false and posts its own wake.
  if (wake_pending_->exchange(true)) return;  // the wake in flight will find this message
  Hwnd h = window_->hwnd.load();
  // h is 0 before create_main_surface publishes it and again after WM_DESTROY clears it. In that
  // case, or when the post fails, the message stays in the channel until a later wake.
  if (h == 0 || !winlayer::post_message(h, WM_ENGINE_UPDATES, 0, 0)) {
    // No wake went out: a later message must be able to post one.
    wake_pending_->store(false);
  }
}

// Each engine-facing call below wraps its arguments in one UiMessage and takes the same wake path,
// so messages reach the UI thread in the order of the calls.
void WindowsUiHandle::apply_updates(std::vector<qev_engine::EngineUpdate> batch) {
  post_engine_wake(UpdatesMessage{std::move(batch)});
}
void WindowsUiHandle::show_error(std::string_view text) {
  post_engine_wake(ErrorMessage{std::string(text)});
}
void WindowsUiHandle::request_frame() { post_engine_wake(FrameRequestMessage{}); }
void WindowsUiHandle::reload_needed() { post_engine_wake(ReloadNeededMessage{}); }
void WindowsUiHandle::layout_done(float width, float height) {
  post_engine_wake(LayoutDoneMessage{width, height});
}

std::vector<UiMessage> take_ui_messages(winlayer::Receiver<UiMessage>& receiver,
                                        std::atomic<bool>& wake_pending) {
  // Clearing the flag first means any message sent from here on posts a fresh wake.
  wake_pending.store(false);
  std::vector<UiMessage> out;
  // Only the count present at entry is taken, so messages that arrive during the drain are left
  // for the wake they post, and a busy engine cannot keep this loop running. A failed try_recv
  // ends the loop early.
  for (std::size_t n = receiver.pending(); n > 0; --n) {
    auto m = receiver.try_recv();
    if (!m) break;
    out.push_back(std::move(*m));
  }
  return out;
}

// ---- Ticker ----

void Parker::park() {
  std::unique_lock lk(m_);
  // The predicate handles spurious wakeups and also lets an earlier unpark make this return at
  // once.
  cv_.wait(lk, [&] { return token_; });
  // Consuming the token means each park needs its own unpark, and several unparks before one park
  // count as one.
  token_ = false;
}

void Parker::unpark() {
  {
    std::lock_guard lk(m_);
    // The token is set under the lock so that a park between its predicate check and its wait
    // cannot miss it.
    token_ = true;
  }
  cv_.notify_one();
}

// Loops until stop is set or a post fails. While frames are not wanted it parks; otherwise it
// waits one compositor interval and posts a tick, unless the last tick is still unacknowledged.
void ticker_loop(const std::shared_ptr<TickerState>& s) {
  for (;;) {
    if (s->stop.load()) break;
    // wanted starts true, so a fresh ticker ticks at once. tick_taken clears it, and want_frames
    // sets it again and unparks.
    if (!s->wanted.load()) {
      s->parker.park();
      continue;
    }
    // dwm_flush paces the loop to the compositor. When it fails, a sleep of 16,000,000 ns (16 ms)
    // paces it instead, about 62 ticks a second.
    if (!winlayer::dwm_flush()) std::this_thread::sleep_for(std::chrono::nanoseconds(16'000'000));
    // Only tick_taken on the UI thread clears pending, so at most one WM_FRAME_TICK is queued at a
    // time, and a slow UI thread skips intervals rather than filling its queue.
    if (s->pending.exchange(true)) continue;  // the last tick has not been taken
    // A failed post ends the thread; want_frames later sees ended and starts a new ticker.
    if (!winlayer::post_message(s->window.load(), WM_FRAME_TICK, 0, 0)) break;
  }
  // Stored as the thread's last step, so a join after seeing it does not wait on a running loop.
  s->ended.store(true);
}

std::optional<TickerHandle> start_ticker(Hwnd window) {
  // A null window gets no ticker, since every post to it would fail.
  if (window == 0) return std::nullopt;
  auto state = std::make_shared<TickerState>();
  state->window.store(window);
  // The thread and the handle share the state, so it lives as long as either of them.
  auto t = winlayer::NamedThread::spawn("qev-ticker", winlayer::kDefaultStack,
                                        [state] { ticker_loop(state); });
  // A failed spawn gives nullopt, the same as having no ticker, so a later want_frames tries
  // again.
  if (!t) return std::nullopt;
  return TickerHandle{std::move(state), std::move(t).value()};
}

void want_frames(std::optional<TickerHandle>& ticker, Hwnd window) {
  if (ticker && ticker->state->ended.load()) {
    // A ticker that ended after a failed post is as good as none.
    ticker->thread.join();
    ticker.reset();
  }
  if (!ticker) {
    // A new ticker starts with wanted true, so it needs no unpark.
    ticker = start_ticker(window);
    return;
  }
  // Only the change from false to true unparks. While wanted is already true the loop does not
  // park, and a ticker that read false just before the change still finds the token left here.
  if (!ticker->state->wanted.exchange(true)) ticker->state->parker.unpark();
}

void tick_taken(const std::optional<TickerHandle>& ticker, bool frame_work_left) {
  if (!ticker) return;
  // Acknowledges the tick so the ticker may post the next one.
  ticker->state->pending.store(false);
  // This only ever clears wanted; frames are asked for again through want_frames, which also
  // unparks.
  if (!frame_work_left) ticker->state->wanted.store(false);
}

void stop_ticker(std::optional<TickerHandle>& ticker) {
  if (!ticker) return;
  // stop is set before the unpark so a parked ticker wakes and leaves at its first check. The join
  // then waits out any dwm_flush or sleep in progress, up to about one interval.
  ticker->state->stop.store(true);
  ticker->state->parker.unpark();
  ticker->thread.join();
  ticker.reset();
}

// ---- Views ----

bool advance_view(ViewNode& view, Hwnd window, double ms) {
  // A view with no time work never asks for further frames.
  return view.time_work ? view.time_work(window, ms) : false;
}

std::function<void(const std::shared_ptr<ViewNode>&)> invalidation_callback(
    std::weak_ptr<Surface> surface) {
  // The surface is held weakly, so a view's callback neither keeps a torn-down surface alive nor
  // reaches one that is gone.
  return [surface = std::move(surface)](const std::shared_ptr<ViewNode>& view) {
    auto s = surface.lock();
    if (!s) return;
    // Once WM_DESTROY has set closing, views are no longer queued, but the pending flag below is
    // still set.
    if (!s->closing) {
      view->needs_drawing = true;
      s->views_to_draw.push_back(view);
    }
    // Only the first request since the last paint invalidates the window. For example, three views
    // asking before one WM_PAINT give three queued views and one invalidate_rect.
    bool was = std::exchange(s->invalidation_pending, true);
    if (!was && s->hwnd != 0) winlayer::invalidate_rect(s->hwnd, false);
  };
}

FrameCallback view_frame_callback(std::shared_ptr<ViewNode> view) {
  return [view = std::move(view)](Hwnd window, double t) {
    // The frame time comes in seconds, while views take milliseconds: t = 1.5 becomes 1500.
    return advance_view(*view, window, t * 1000.0);
  };
}

bool advance_video(VideoState& video, Hwnd window, double seconds) {
  return video.show_frame ? video.show_frame(window, seconds) : false;
}

FrameCallback video_frame_callback(std::weak_ptr<VideoState> video) {
  return [video = std::move(video)](Hwnd window, double t) {
    auto v = video.lock();
    // A released video returns false, so on_frame_tick drops this callback.
    if (!v) return false;
    bool more = advance_video(*v, window, t);
    // Cleared in step with on_frame_tick removing this callback after a false result.
    if (!more) v->frame_callback_registered = false;
    return more;
  };
}

// ---- Surface ----

namespace {

// The UI thread's table of its surfaces, by the key kept in the window's data slot.
thread_local std::unordered_map<std::uint64_t, std::shared_ptr<Surface>> t_surfaces;
// Keys start at 1 and only grow, so a key of 0 never names a surface.
std::atomic<std::uint64_t> g_next_key{1};

std::shared_ptr<Surface> surface_of(Hwnd h) {
  // A window this thread has no entry for gives null, for example during create_window before
  // set_window_user_data, or after teardown. The handlers then do nothing.
  auto it = t_surfaces.find(static_cast<std::uint64_t>(winlayer::get_window_user_data(h)));
  return it == t_surfaces.end() ? nullptr : it->second;
}

// Frame work is either an engine frame request not yet forwarded, or any registered frame
// callback.
bool has_frame_work(const Surface& s) { return s.frame_wanted || !s.frame_callbacks.empty(); }

void paint(Surface& s) {
  // Clearing the flag lets the next invalidation call invalidate_rect again, and clearing
  // needs_drawing lets each view be queued anew.
  s.invalidation_pending = false;
  for (auto& v : s.views_to_draw) v->needs_drawing = false;
  s.views_to_draw.clear();
}

winlayer::LResult window_proc(Hwnd h, std::uint32_t msg, winlayer::WParam w, winlayer::LParam l) {
  switch (msg) {
    case WM_ENGINE_UPDATES:
      if (auto s = surface_of(h)) on_engine_updates(*s);
      return 0;
    case WM_FRAME_TICK:
      if (auto s = surface_of(h)) on_frame_tick(*s);
      return 0;
    case winlayer::WM_PAINT:
      if (auto s = surface_of(h)) paint(*s);
      return 0;
    case winlayer::WM_DESTROY:
      // Marks the surface closing so invalidation stops queuing views, and clears the shared
      // handle so WindowsUiHandle stops posting wakes to this window.
      if (auto s = surface_of(h)) {
        s->closing = true;
        std::erase(s->top_level_windows, h);
        s->window->hwnd.store(0);
      }
      return 0;
    default:
      // All other messages get the default handling.
      return winlayer::def_window_proc(h, msg, w, l);
  }
}

void ensure_window_class() {
  // Registered on each use; an existing registration stays.
  winlayer::register_class({kWindowClass, window_proc});
}

}  // namespace

winlayer::Result<std::shared_ptr<Surface>, std::string> create_main_surface(Hwnd parent,
                                                                            app::AppConfig config) {
  ensure_window_class();
  auto s = std::make_shared<Surface>();
  s->appearance = config.appearance;
  // The startup hook, if one is set, sees the native views before the window exists.
  if (auto hook = app::startup_hook()) (*hook)(config.native_views);
  winlayer::CreateWindowParams p;
  p.class_name = kWindowClass;
  p.title = config.name;
  p.parent = parent;
  // Sizes are unsigned in the settings and are cast to int for the window; the default 1200 by 800
  // passes unchanged.
  p.width = static_cast<int>(config.window_size.first);
  p.height = static_cast<int>(config.window_size.second);
  auto h = winlayer::create_window(p);
  // On failure the Surface is dropped before it gets a key or a table entry.
  if (!h) return winlayer::err(std::move(h).error());
  s->hwnd = h.value();
  // The key goes into both the window's data slot and this thread's table, and the table holds a
  // strong reference until teardown_surfaces erases it.
  s->key = g_next_key.fetch_add(1);
  // Publishing the handle lets WindowsUiHandle post wakes from now on.
  s->window->hwnd.store(s->hwnd);
  // config is moved only after the fields above have been read from it.
  s->config = std::move(config);
  winlayer::set_window_user_data(s->hwnd, static_cast<winlayer::LParam>(s->key));
  t_surfaces[s->key] = s;
  return s;
}

namespace {

// The app's files by "asset:/" URL, read from the app folder's asset folder. Paths were
// checked segment by segment before they get here; the check is repeated since fonts and
// other callers reach this too.
class FolderAssetHost final : public qev_engine::AssetHost {
 public:
  explicit FolderAssetHost(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

  winlayer::Result<qev_engine::Bytes, std::string> load(const std::string& url) const override {
    constexpr std::string_view kPrefix = "asset:/";
    // rfind at position 0 tests for the prefix; for example, "asset:/img/a.png" reads img/a.png
    // under the folder.
    if (url.rfind(kPrefix, 0) != 0) return winlayer::err("not an asset URI: " + url);
    if (!folder_) return winlayer::err(url + ": no asset location configured");
    // A path that fails the segment check gets the same message as a wrong scheme.
    if (!qev_engine::asset_path_ok(url)) return winlayer::err("not an asset URI: " + url);
    auto bytes = winlayer::read_file(*folder_ / url.substr(kPrefix.size()));
    // The OS error is turned into text for the caller.
    if (!bytes) return winlayer::err(winlayer::os_error_text(bytes.error()));
    const std::string& b = bytes.value();
    return qev_engine::Bytes(b.begin(), b.end());
  }

  std::optional<std::filesystem::path> location() const override { return folder_; }

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace

std::shared_ptr<const qev_engine::AssetHost> make_app_asset_host(std::optional<std::filesystem::path> folder) {
  return std::make_shared<FolderAssetHost>(std::move(folder));
}

std::optional<std::filesystem::path> default_data_folder() {
  auto folder = winlayer::roaming_app_data();
  // An empty result means no folder was found, and it is given as nullopt rather than as an empty
  // path.
  if (folder.empty()) return std::nullopt;
  return folder;
}

qev_engine::EngineOptions engine_options(const app::AppConfig& config, qev_engine::AppBundle bundle) {
  qev_engine::EngineOptions options;
  options.app = std::move(bundle);
  // The cache size and folder settings are copied into the callable, which is called with an app
  // id and gives nullopt whenever image_cache_location finds no location.
  options.image_cache_input = [size = config.image_cache_size, folder = config.image_cache_folder](
                                  const std::optional<std::string>& app_id)
      -> std::optional<std::pair<std::filesystem::path, std::uint64_t>> {
    auto where = app::image_cache_location(size, folder, app_id);
    if (!where) return std::nullopt;
    return std::make_pair(std::move(where->folder), where->size_bound);
  };
  options.ui_sets = app::registered_ui_sets();
  // A configured data folder wins; otherwise the roaming app data folder is used, or none.
  options.data_folder = config.data_folder ? config.data_folder : default_data_folder();
  options.script_limits = config.script_limits;
  options.host_link = config.host_link;
  // The window size goes in as floats, so 1200 by 800 becomes 1200.0 by 800.0.
  options.window_size[0] = static_cast<float>(config.window_size.first);
  options.window_size[1] = static_cast<float>(config.window_size.second);
  options.net = qev_engine::net_service();
  options.assets = make_app_asset_host(config.assets);
  options.storage = config.storage;
  options.perf_logging = config.perf_logging;
  return options;
}

void start_engine(const std::shared_ptr<Surface>& surface, qev_engine::AppBundle bundle) {
  // The first channel carries UI messages from the engine to the window; the second carries engine
  // messages to the engine.
  auto [ui_tx, ui_rx] = winlayer::channel<UiMessage>();
  auto [engine_tx, engine_rx] = winlayer::channel<qev_engine::EngineMessage>();
  // Fresh flags are made on each start, and the UI handle and the engine share these same objects
  // with the surface.
  surface->wake_pending = std::make_shared<std::atomic<bool>>(false);
  surface->engine_stop = std::make_shared<std::atomic<bool>>(false);
  surface->ui_receiver = std::move(ui_rx);
  // The surface keeps a copy of the engine sender for frame ticks and the stop message, and the
  // original goes to the engine.
  surface->engine_sender = engine_tx;

  auto options = engine_options(surface->config, std::move(bundle));
  qev_engine::TextServiceInputs text{options.assets, nullptr};
  qev_engine::EngineStart start{
      std::move(options),
      std::make_shared<WindowsUiHandle>(std::move(ui_tx), surface->window, surface->wake_pending),
      std::move(engine_tx), std::move(engine_rx), surface->engine_stop, std::move(text)};
  // Wrapped in a shared_ptr so the thread lambda can be copied; the loop then takes the start by
  // move.
  auto shared_start = std::make_shared<qev_engine::EngineStart>(std::move(start));
  auto t = winlayer::NamedThread::spawn("qev-engine", qev_engine::kEngineStack, [shared_start] {
    qev_engine::engine_loop(std::move(*shared_start));
  });
  if (t) {
    surface->engine_thread = std::move(t).value();
  } else {
    // Not reported to the caller; the window runs without an engine.
    surface->engine_sender.reset();
  }
}

void teardown_surfaces(const std::shared_ptr<Surface>& surface) {
  // The ticker goes first, so no more ticks are posted while the engine shuts down.
  stop_ticker(surface->ticker);
  // The stop flag is set before the StopMessage is sent, so the engine can notice either one.
  if (surface->engine_stop) surface->engine_stop->store(true);
  {
    std::lock_guard lk(surface->config.host_link->lock);
    if (surface->engine_sender) (void)surface->engine_sender->send(qev_engine::StopMessage{});
    surface->engine_sender.reset();
  }
  // The engine is joined before the receiver is dropped and the window destroyed, so it finishes
  // while both still exist.
  if (surface->engine_thread.joinable()) surface->engine_thread.join();
  surface->ui_receiver.reset();
  // The window may already be gone after WM_DESTROY, so it is checked first.
  if (surface->hwnd && winlayer::is_window(surface->hwnd)) winlayer::destroy_window(surface->hwnd);
  // The table entry is erased last because destroy_window's WM_DESTROY above still looks the
  // surface up through it.
  t_surfaces.erase(surface->key);
}

void on_engine_updates(Surface& s) {
  // There is nothing to drain before start_engine has run.
  if (!s.ui_receiver || !s.wake_pending) return;
  bool repaint = false;
  for (auto& m : take_ui_messages(*s.ui_receiver, *s.wake_pending)) {
    std::visit(
        [&](auto& msg) {
          using T = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<T, UpdatesMessage>) {
            // The view tree applies the records once it exists; until then they are released.
            repaint = true;
          } else if constexpr (std::is_same_v<T, ErrorMessage>) {
            QEV_ERROR(kTarget, "{}", msg.text);
            if (s.error_callback) s.error_callback(msg.text);
          } else if constexpr (std::is_same_v<T, FrameRequestMessage>) {
            s.frame_wanted = true;
          } else if constexpr (std::is_same_v<T, ReloadNeededMessage>) {
            if (s.reload_callback) s.reload_callback();
          } else {
            // The remaining kind is LayoutDoneMessage; its width and height are not used here.
            s.late_acknowledgement = false;
          }
        },
        m);
  }
  // One invalidate covers the whole drain, and none is sent while one is already pending.
  if (repaint && s.hwnd && !s.invalidation_pending) {
    s.invalidation_pending = true;
    winlayer::invalidate_rect(s.hwnd, false);
  }
  // A FrameRequestMessage set frame_wanted above; this starts or wakes the ticker for it.
  ensure_frames(s);
}

void ensure_frames(Surface& s) {
  // Without a window, no ticker is started.
  if (has_frame_work(s) && s.hwnd) want_frames(s.ticker, s.hwnd);
}

void on_frame_tick(Surface& s) {
  // Seconds since the surface was made. For example, 2.25 s after creation, videos get 2.25 and
  // views get 2250 ms.
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
  // Each callback runs once per tick, and one that returns false is removed.
  std::erase_if(s.frame_callbacks, [&](FrameCallback& cb) { return !cb(s.hwnd, t); });
  if (s.frame_wanted) {
    // The request is consumed, so one engine request yields one FrameTickMessage.
    s.frame_wanted = false;
    if (s.engine_sender) (void)s.engine_sender->send(qev_engine::FrameTickMessage{});
  }
  // The tick is acknowledged after the work is done, and the ticker may park once nothing wants
  // frames.
  tick_taken(s.ticker, has_frame_work(s));
}

}  // namespace qev_platform_windows::surface
