// The engine's side of the start: the app as read from its folder, the per-app folder
// name, the handle through which the engine reaches the UI thread, and the engine thread's
// entry.
#pragma once

#include <atomic>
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

struct AppInfo {
  std::string name, id, version, build;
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

// ---- Shared with an embedding application (filled by the host channel) ----

struct HostChannel {
  std::mutex lock;
};

// The key/value store service; opened by the engine's store.
class StorageService;

// ---- The engine's handle to the UI thread ----

// One record of the batch an engine turn hands to the UI thread; its kinds belong to the
// node tree.
struct EngineUpdate {
  std::uint8_t kind = 0;
  std::uint32_t node = 0;
};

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
};

// ---- The engine thread ----

// The value a view event carries; the node tree gives it its other forms.
struct EventPayload {
  nlohmann::json value;
  std::optional<std::string> error;
  std::uint32_t request = 0;
};

inline constexpr std::uint8_t kEventPick = 63;
inline constexpr std::uint8_t kEventFileRequest = 69;

struct ViewEventMessage {
  EventPayload payload;
  std::uint32_t view = 0;
  std::uint8_t kind = 0;
};
struct WakeMessage {};
struct FrameTickMessage {};
struct StopMessage {};
using EngineMessage = std::variant<ViewEventMessage, WakeMessage, FrameTickMessage, StopMessage>;

// Sends one view event; when the engine is gone the event is released silently.
void send_view_event(const winlayer::Sender<EngineMessage>& engine, std::uint32_t view,
                     std::uint8_t kind, EventPayload payload);

struct EngineStart {
  AppBundle app;
  std::vector<qev_core::element::UiSet> ui_sets;  // a copy of the registered sets
  std::shared_ptr<EngineUiHandle> ui;
  winlayer::Sender<EngineMessage> sender;  // the engine's own sending end
  winlayer::Receiver<EngineMessage> receiver;
  std::shared_ptr<std::atomic<bool>> stop;
};

inline constexpr std::size_t kEngineStack = 8u << 20;

// The body of `qev-engine`: handles messages until `Stop`, the stop flag, or every other
// sender is gone.
void engine_loop(EngineStart start);

}  // namespace qev_engine
