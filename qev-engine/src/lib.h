// The engine thread: its start options and state, the start sequence, the loop with its
// periodic work, the engine messages and their dispatch, the commit of the script's tree
// operations with the settle of the tree, the tasks runtime and the mock-clock steps.
#pragma once

#include <any>
#include <array>
#include <chrono>
#include <atomic>
#include <functional>
#include <unordered_map>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev-core/src/access/manifest.h"
#include "qev-core/src/core/tree.h"
#include "qev-engine/src/error.h"
#include "qev-engine/src/frame_stats.h"
#include "qev-engine/src/host_channel.h"
#include "qev-engine/src/image_cache.h"
#include "qev-engine/src/resources.h"
#include "qev-engine/src/script.h"
#include "qev-engine/src/store.h"
#include "qev-core/src/runtime/call_queue.h"
#include "qev-js/src/host.h"
#include "qev-core/src/element/ui_set.h"
#include "winlayer/src/channel.h"

namespace qev_engine {

// ---- The app ----

enum class AppKind : std::uint8_t { Packaged = 0, Script = 1 };

struct BundleUnit {
  std::string code;
  bool code_is_text = true;
  std::string name;
  std::optional<std::shared_ptr<const std::string>> source_map;
};

struct BundleUnits {
  std::mutex lock;
  std::vector<BundleUnit> units;
};

// The app as read from the app folder; moved from the launcher to the engine start.
struct AppBundle {
  AppKind kind = AppKind::Packaged;
  std::string payload;
  std::optional<qev_core::access::Capabilities> capabilities;
  std::optional<qev_core::access::Capabilities> extra_capabilities;
  std::uint8_t launched = 1;
  std::optional<std::string> app_id;
  std::optional<std::filesystem::path> folder;
  std::optional<std::filesystem::path> home_hint;
  std::shared_ptr<BundleUnits> units = std::make_shared<BundleUnits>();
  std::shared_ptr<const std::string> source_map;
  std::shared_ptr<const std::string> host_bytes;
  std::shared_ptr<const AppInfo> app_info;
};

// The two capability sets the checks use: the app's grants (the unrestricted policy when it
// has no manifest) and the optional second set. Null gives the pair of a native app.
qev_core::access::AccessPolicy grant_pair(const AppBundle* app);

// The MIME type answered for an app file, from the extension of the last "/" segment.
const char* mime_type(std::string_view name);

// The folder name of an app's own data under a base folder; an id that is no single plain
// name gives "default".
std::string app_folder_name(const std::optional<std::string>& id);


// ---- The engine's handle to the UI thread ----

using qev_core::Duration;
using qev_core::Instant;
using qev_core::core::EngineUpdate;
using qev_core::core::EventPayload;
using qev_core::core::NodeId;

class EngineUiHandle {
 public:
  virtual ~EngineUiHandle() = default;
  virtual void apply_updates(std::vector<EngineUpdate> batch) = 0;
  virtual void show_error(std::string_view text) = 0;
  virtual void request_frame() = 0;
  virtual void reload_needed() = 0;
  virtual void layout_done(float width, float height) = 0;
  virtual void events_handled(std::uint64_t count) = 0;
  virtual bool load_chunk(std::string_view name) = 0;
  // Shows an engine error as its text form.
  void show_error_value(const EngineError& error) { show_error(error.text()); }
};

// ---- Engine messages ----

inline constexpr std::uint8_t kEventPick = std::uint8_t(qev_core::core::EventKind::Pick);
inline constexpr std::uint8_t kEventFileRequest = std::uint8_t(qev_core::core::EventKind::FileRequest);

// {has_number, number, request id, code}, as the UI thread sends them.
using RequestAnswer = qev_core::core::UiAnswer;


struct ViewEventMessage {
  EventPayload payload;
  std::uint32_t view = 0;
  std::uint8_t kind = 0;
};
struct ScrollChangedMessage {
  float x = 0, y = 0;
  std::uint32_t view = 0, applied = 0;
};
struct NodeIdSetMessage {
  std::vector<std::uint32_t> ids;
};
struct ScrollMetricsMessage {
  float values[6] = {};
  std::uint32_t view = 0;
};
struct ZoomScaleMessage {
  std::uint32_t view = 0;
  float scale = 1;
};
struct IntrinsicSizeMessage {
  float width = 0, height = 0;
  std::uint32_t view = 0;
};
struct RequestAnswersMessage {
  std::vector<RequestAnswer> answers;
};
struct ResizedMessage {
  float width = 0, height = 0;
};
struct WakeMessage {};
struct EnvironmentMessage {
  qev_core::element::Environment environment;
};
struct ViewInsetsMessage {
  float insets[4] = {};
  float width = 0, height = 0;
  std::uint32_t view = 0;
};
struct ViewInsetValueMessage {
  std::uint32_t present = 0;
  float value = 0;
  std::uint32_t view = 0;
};
struct FrameTickMessage {};
struct InteractionStateMessage {
  std::uint32_t view = 0;
  std::uint8_t state = 0;
};
struct TextRelayoutMessage {};
struct RelayoutAllMessage {};
struct HotUpdateMessage {
  HotUpdate update;
};
struct ChunkResultMessage {
  std::uint64_t form = 2;  // 0 code as bytes, 1 as text, 2 the engine's refusal
  std::string name;
  std::string code;
  std::shared_ptr<const std::string> source_map;
};
struct FrameStatsMessage {
  std::shared_ptr<FrameStatsRecorder> recorder;
};
struct ThemeOverrideMessage {
  std::optional<qev_core::core::ThemeTokenSet> tokens;
};
struct ClockAdvanceMessage {
  std::function<void()> done;
  Duration by;
};
struct ClockSettleMessage {
  std::function<void(bool)> done;
};
struct StopMessage {};

// The variant index plus 2 is the message kind.
using EngineMessage =
    std::variant<ViewEventMessage, ScrollChangedMessage, NodeIdSetMessage, ScrollMetricsMessage, ZoomScaleMessage,
                 IntrinsicSizeMessage, RequestAnswersMessage, ResizedMessage, WakeMessage, EnvironmentMessage,
                 ViewInsetsMessage, ViewInsetValueMessage, FrameTickMessage, InteractionStateMessage,
                 TextRelayoutMessage, RelayoutAllMessage, ResourceMessage, AssetLoadedMessage, HotUpdateMessage,
                 ChunkResultMessage, FrameStatsMessage, ThemeOverrideMessage, HostEventMessage, HostAnswerMessage,
                 OpenUrlAnswerMessage, ClockAdvanceMessage, ClockSettleMessage, StopMessage>;
inline constexpr std::size_t message_kind(const EngineMessage& m) { return m.index() + 2; }

using EngineSender = winlayer::Sender<EngineMessage>;
using EngineReceiver = winlayer::Receiver<EngineMessage>;

// Each builds one message; when the engine is gone the message is released silently.
void send_view_event(const EngineSender& engine, std::uint32_t view, std::uint8_t kind, EventPayload payload);
void send_scroll(const EngineSender& engine, std::uint32_t view, float x, float y, std::uint32_t applied);
void send_node_id_set(const EngineSender& engine, std::vector<std::uint32_t> ids);
void send_scroll_metrics(const EngineSender& engine, std::uint32_t view, const float (&values)[6]);
void send_request_answers(const EngineSender& engine, std::vector<RequestAnswer> answers);
void send_resized(const EngineSender& engine, float width, float height);
void send_environment(const EngineSender& engine, qev_core::element::Environment environment);
void send_view_insets(const EngineSender& engine, std::uint32_t view, float width, float height,
                      const float (&insets)[4]);
void send_frame_tick(const EngineSender& engine);
void send_interaction_state(const EngineSender& engine, std::uint32_t view, std::uint32_t state);
void send_frame_stats(const EngineSender& engine, std::shared_ptr<FrameStatsRecorder> recorder);
void send_theme_override(const EngineSender& engine, std::optional<qev_core::core::ThemeTokenSet> tokens);

// Holds a clone of the engine's sending end; waking sends `Wake`.
struct EngineWaker {
  EngineSender sender;
  void wake() const { (void)sender.send(WakeMessage{}); }
  // Sends `Wake` and lets the clone go.
  void wake_once() && {
    wake();
    sender = EngineSender();
  }
};

// ---- Tasks runtime ----

// The process-wide runtime: two `qev-tasks` workers with I/O and timers, and a pool of
// `qev-tasks` threads for blocking jobs.
struct TasksRuntime;
struct TaskRuntimeHandle {
  std::uint64_t kind = 1;  // 0 current-thread, 1 multi-thread
  std::shared_ptr<TasksRuntime> scheduler;
};
// Makes the runtime on first use (once, also when first calls race) and hands a new handle.
TaskRuntimeHandle tasks_runtime_handle();
// Runs `job` on a blocking thread of the runtime. At most `kBlockingThreadsMax` such
// threads exist; further jobs wait for one of them.
inline constexpr std::size_t kBlockingThreadsMax = 512;
void spawn_blocking(const TaskRuntimeHandle& handle, std::function<void()> job);
// The runtime of the engine whose thread this is (set by its start); none elsewhere.
std::optional<TaskRuntimeHandle> current_tasks_runtime();
// Runs `job` on a worker thread of the runtime.
void spawn_task(const TaskRuntimeHandle& handle, std::function<void()> job);
// The names of the runtime's worker threads (for checks of its configuration).
std::vector<std::string> tasks_worker_names(const TaskRuntimeHandle& handle);

// ---- Start options ----

struct NativeApp {
  std::function<void(qev_core::core::CoreTree&)> root;
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> fonts;
  std::optional<std::string> app_id;
  std::optional<qev_core::core::ThemeTokenSet> base_theme;
  std::optional<std::uint8_t> colour_scheme;  // 0 system, 1 light, 2 dark
};

using AppSource = std::variant<AppBundle, NativeApp>;

struct EnvironmentOverrides {
  std::optional<std::array<float, 4>> insets;
  std::optional<qev_core::element::Locale> locale;
  std::optional<bool> reduced_motion;
};

struct EngineOptions {
  AppSource app = AppBundle{};
  std::optional<TaskRuntimeHandle> tasks;
  // Where the app's image disk cache lives; none gives no cache.
  ImageCacheInput image_cache_input;
  std::vector<qev_core::element::UiSet> ui_sets;
  std::optional<std::filesystem::path> data_folder;
  EnvironmentOverrides environment_overrides;
  qev_js::ScriptLimits script_limits;
  std::shared_ptr<HostChannel> host_link = std::make_shared<HostChannel>();
  float window_size[2] = {1200, 800};
  std::shared_ptr<const AssetHost> assets;
  std::shared_ptr<NetworkStack> net;
  float viewport_offsets[2] = {};
  // When absent the engine opens the store in the app's own data folder.
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<qev_core::MockClock> mock_clock;
  qev_core::element::Environment environment = qev_core::element::environment_default();
  bool perf_logging = false;
};

// ---- Engine state ----


struct ScrollWatch {
  Duration interval;
  std::optional<Instant> last_sent;
  float content_size[2] = {};
  float size[2] = {};
  float offset[2] = {};
  float zoom_scale = 1;
  bool pending = false;
};

using MonoTime = std::chrono::steady_clock::time_point;


struct EngineState {
  TaskRuntimeHandle tasks;
  EngineSender sender;
  std::shared_ptr<const qev_core::access::AccessPolicy> grants;
  std::unique_ptr<qev_core::core::CoreTree> tree;
  std::vector<qev_core::core::TreeOp> commit_ops;
  std::vector<qev_core::core::ListRequest> commit_lists;
  std::vector<qev_core::core::QueuedEvent> commit_events;
  std::vector<std::pair<std::uint32_t, std::string>> commit_extra;
  std::vector<HotUpdate> pending_hot_updates;
  std::vector<std::pair<std::uint32_t, EventPayload>> pending_mouse_moves;
  EnvironmentOverrides environment_overrides;
  TurnStats turn_stats;
  std::optional<Instant> last_mouse_flush;
  qev_core::core::SharedThemeTokenSet theme;
  std::shared_ptr<HostChannel> host_link;
  std::unordered_map<NodeId, ScrollWatch> scroll_watch;
  std::unordered_map<std::uint64_t, std::size_t> update_index;
  std::shared_ptr<FrameStatsRecorder> frame_stats;
  std::uint32_t pending_touch_view = 0;
  std::unique_ptr<qev_core::core::TouchRecord> pending_touch;
  std::uint64_t events_seen = 0;
  std::uint64_t events_reported = 0;
  std::optional<std::pair<float, float>> pending_size_ack;
  bool frame_requested = false;
  bool perf_logging = false;
  bool collection_wanted = false;
  std::optional<HostAttachment> host;
  MonoTime last_collection;
  MonoTime last_activity;
  std::optional<Instant> last_clock_frame;
  std::optional<EngineScript> script;
  std::shared_ptr<EngineUiHandle> ui;
  std::shared_ptr<qev_core::runtime::CallQueue> calls;
  std::shared_ptr<const AssetHost> font_source;
  std::shared_ptr<qev_core::text::TextService> text;
  std::shared_ptr<qev_core::MockClock> mock_clock;
  float window_size[2] = {};
  bool stop_reported = false;
  // The pending table, its serials and the pump's buffers; the asset host lives here.
  Resources resources;
};

// ---- The engine thread ----

// What the engine thread's text measurement service is made from, handed over unchanged.
struct TextServiceInputs {
  std::shared_ptr<const AssetHost> font_source;  // thread-safe
  const void* pointer = nullptr;
};

struct EngineStart {
  EngineOptions options;
  std::shared_ptr<EngineUiHandle> ui;
  EngineSender sender;  // the engine's own sending end
  EngineReceiver receiver;
  std::shared_ptr<std::atomic<bool>> stop;
  TextServiceInputs text;
};

inline constexpr std::size_t kEngineStack = 8u << 20;

// The body of `qev-engine`: builds the state, then runs turns until `Stop` or every other
// sender is gone.
void engine_loop(EngineStart start);

// The state, or none when the engine must not run. The text service is shared by the
// state, the core tree and the script host.
std::optional<EngineState> engine_start(EngineOptions options, std::shared_ptr<EngineUiHandle> ui, EngineSender sender,
                                        EngineReceiver& receiver, std::shared_ptr<std::atomic<bool>> stop_flag,
                                        std::shared_ptr<qev_core::text::TextService> text);
// One turn's wait, messages and periodic work; false when the loop ends.
bool engine_turn(EngineState& state, EngineReceiver& receiver);

// The collection deadline: 300 ms after the last activity, no sooner than 1 s and no later
// than 5 s after the previous collection; none unless a collection is wanted.
std::optional<MonoTime> collection_deadline(const EngineState& state);
std::optional<Instant> next_deadline(EngineState& state);
void periodic_work(EngineState& state);
void report_stop(EngineState& state);

bool handle_engine_message(EngineState& state, EngineMessage message, EngineReceiver& receiver);
bool dispatch_event(EngineState& state, EngineMessage message);
void flush_mouse_moves(EngineState& state);
void flush_touches(EngineState& state);
void engine_apply_environment(EngineState& state, const qev_core::element::Environment& env);
// A text scale that is not finite or not above 0 counts as 1.
float effective_text_scale(float scale);

std::optional<std::vector<EngineUpdate>> settle(EngineState& state);
void append_updates(std::vector<EngineUpdate>& out, std::vector<EngineUpdate> pass);
void coalesce_updates(std::vector<EngineUpdate>& list, std::unordered_map<std::uint64_t, std::size_t>& index);

// Mock-clock steps.
inline constexpr Duration kFramePeriod{0, 16'666'667};
bool advance_clock(EngineState& state, Duration by, bool frames, EngineReceiver& receiver);
bool frame_step(EngineState& state, EngineReceiver& receiver);
bool advance_step(EngineState& state, Duration by, const std::function<void()>& done, EngineReceiver& receiver);
bool settle_step(EngineState& state, const std::function<void(bool)>& done, EngineReceiver& receiver);

// Whole microseconds of a duration, saturating.
std::uint64_t whole_micros(std::chrono::steady_clock::duration d);

}  // namespace qev_engine
