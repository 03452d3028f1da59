// The window side of the backend: the main surface and its window procedure, the engine's
// handle to the UI thread (WM_APP+1 wakes), the frame ticker (WM_APP+2 ticks), and the
// callables through which views ask to be drawn again or to run per frame.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qev-engine/src/lib.h"
#include "qev-platform-windows/src/app.h"
#include "winlayer/src/channel.h"
#include "winlayer/src/result.h"
#include "winlayer/src/thread.h"
#include "winlayer/src/window.h"

namespace qev_platform_windows::surface {

using winlayer::Hwnd;

inline constexpr std::uint32_t WM_ENGINE_UPDATES = winlayer::WM_APP + 1;
inline constexpr std::uint32_t WM_FRAME_TICK = winlayer::WM_APP + 2;

// ---- UI messages and the wake ----

struct UpdatesMessage {
  std::vector<qev_engine::EngineUpdate> batch;
};
struct ErrorMessage {
  std::string text;
};
struct FrameRequestMessage {};
struct ReloadNeededMessage {};
struct LayoutDoneMessage {
  float width, height;
};
// The variant order is the message kind: Updates, Error, FrameRequest, ReloadNeeded, LayoutDone.
using UiMessage = std::variant<UpdatesMessage, ErrorMessage, FrameRequestMessage,
                               ReloadNeededMessage, LayoutDoneMessage>;

// Shared by the surface and the UI handle; 0 while there is no window.
struct WindowHandleHolder {
  std::atomic<Hwnd> hwnd{0};
};

// The engine's handle to the UI thread: each operation queues one message and makes sure one
// WM_APP+1 is in flight for any burst of them.
class WindowsUiHandle final : public qev_engine::EngineUiHandle {
 public:
  WindowsUiHandle(winlayer::Sender<UiMessage> sender, std::shared_ptr<WindowHandleHolder> window,
                  std::shared_ptr<std::atomic<bool>> wake_pending)
      : sender_(std::move(sender)), window_(std::move(window)), wake_pending_(std::move(wake_pending)) {}

  void apply_updates(std::vector<qev_engine::EngineUpdate> batch) override;
  void show_error(std::string_view text) override;
  void request_frame() override;
  void reload_needed() override;
  void layout_done(float width, float height) override;
  void events_handled(std::uint64_t) override {}
  bool load_chunk(std::string_view) override { return false; }

 private:
  void post_engine_wake(UiMessage msg);
  winlayer::Sender<UiMessage> sender_;
  std::shared_ptr<WindowHandleHolder> window_;
  std::shared_ptr<std::atomic<bool>> wake_pending_;
};

// The first half of the WM_APP+1 handler: clears the wake flag, then takes every message
// queued at that moment, in order.
std::vector<UiMessage> take_ui_messages(winlayer::Receiver<UiMessage>& receiver,
                                        std::atomic<bool>& wake_pending);

// ---- Frame ticker ----

// A one-shot wake token: an unpark before the park makes the park return at once.
class Parker {
 public:
  void park();
  void unpark();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool token_ = false;
};

struct TickerState {
  std::atomic<Hwnd> window{0};
  std::atomic<bool> wanted{true};
  std::atomic<bool> pending{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};  // the thread has left its loop
  Parker parker;
};

struct TickerHandle {
  std::shared_ptr<TickerState> state;
  winlayer::NamedThread thread;
};

std::optional<TickerHandle> start_ticker(Hwnd window);
void ticker_loop(const std::shared_ptr<TickerState>& state);
// Wanting frames: a ticker that is missing or has ended is started anew; a parked one is
// woken.
void want_frames(std::optional<TickerHandle>& ticker, Hwnd window);
// After each tick: the tick is taken; with no frame work left the ticker may park.
void tick_taken(const std::optional<TickerHandle>& ticker, bool frame_work_left);
void stop_ticker(std::optional<TickerHandle>& ticker);

// ---- Views ----

// The least of a view that these callables touch; the view tree fills in the rest.
struct ViewNode {
  bool needs_drawing = false;
  // The view's time-driven work at a time in milliseconds; true while it wants frames.
  std::function<bool(Hwnd, double)> time_work;
};

bool advance_view(ViewNode& view, Hwnd window, double ms);

using FrameCallback = std::function<bool(Hwnd, double seconds)>;

// The least of a video view's state that its frame callback touches; the native views fill
// in the rest.
struct VideoState {
  bool frame_callback_registered = false;
  // Shows the frame due at a time in seconds; true while the video wants further frames.
  std::function<bool(Hwnd, double)> show_frame;
};

bool advance_video(VideoState& video, Hwnd window, double seconds);

// ---- Surface ----

struct Surface {
  Hwnd hwnd = 0;
  std::uint64_t key = 0;
  std::shared_ptr<WindowHandleHolder> window = std::make_shared<WindowHandleHolder>();
  app::Appearance appearance = app::Appearance::System;
  app::AppConfig config;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  bool closing = false;
  std::vector<std::shared_ptr<ViewNode>> views_to_draw;
  bool invalidation_pending = false;
  std::vector<FrameCallback> frame_callbacks;
  std::vector<Hwnd> top_level_windows;

  // The engine and what it sends back.
  std::optional<winlayer::Receiver<UiMessage>> ui_receiver;
  std::shared_ptr<std::atomic<bool>> wake_pending;
  std::optional<winlayer::Sender<qev_engine::EngineMessage>> engine_sender;
  std::shared_ptr<std::atomic<bool>> engine_stop;
  winlayer::NamedThread engine_thread;
  bool frame_wanted = false;  // the engine asked for a frame
  bool late_acknowledgement = false;
  std::optional<TickerHandle> ticker;
  std::function<void(std::string_view)> error_callback;
  std::function<void()> reload_callback;
};

winlayer::Result<std::shared_ptr<Surface>, std::string> create_main_surface(Hwnd parent,
                                                                            app::AppConfig config);
// Where per-app data goes when the settings name no folder: the user's roaming app data.
std::optional<std::filesystem::path> default_data_folder();
// The engine's start options from the app settings.
qev_engine::EngineOptions engine_options(const app::AppConfig& config, qev_engine::AppBundle bundle);
void start_engine(const std::shared_ptr<Surface>& surface, qev_engine::AppBundle bundle);

// The asset host the engine reads the app's files through ("asset:/" URLs under `folder`).
std::shared_ptr<const qev_engine::AssetHost> make_app_asset_host(std::optional<std::filesystem::path> folder);
void teardown_surfaces(const std::shared_ptr<Surface>& surface);

void on_engine_updates(Surface& surface);
void on_frame_tick(Surface& surface);
void ensure_frames(Surface& surface);

// Called by a view that needs drawing again; one invalidation until the next paint.
std::function<void(const std::shared_ptr<ViewNode>&)> invalidation_callback(
    std::weak_ptr<Surface> surface);
FrameCallback view_frame_callback(std::shared_ptr<ViewNode> view);
// Asks to be removed once the video view is released.
FrameCallback video_frame_callback(std::weak_ptr<VideoState> video);

}  // namespace qev_platform_windows::surface
