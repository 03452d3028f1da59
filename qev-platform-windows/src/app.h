// The launcher: the process logger, the app folder and its settings, the app bundle, the
// error box and the UI thread that owns every window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qev-core/src/element/ui_set.h"
#include "qev-engine/src/dev_folders.h"
#include "qev-engine/src/lib.h"
#include "qev-js/src/host.h"
#include "winlayer/src/log.h"
#include "winlayer/src/result.h"

namespace qev_platform_windows::app {

using std::filesystem::path;

// ---- Logger ----

// Error and Warn pass, the script console ("js") passes, the rest only in development mode.
bool log_filter(winlayer::log::Level level, std::string_view target, bool verbose);
// "LEVEL target: message\n"
std::string format_log_line(const winlayer::log::Record& record);

class AppLogger final : public winlayer::log::Logger {
 public:
  bool enabled(winlayer::log::Level level, std::string_view target) const override;
  void log(const winlayer::log::Record& record) override;
  void flush() override {}
};

// Development mode: the app folder was named by QEV_APP_DIR. Set once, false until then.
bool verbose_log();
// Sets the flag (the first call only), installs `AppLogger` (a logger installed before stays)
// and sets the maximum level to Info.
void install_logger(bool qev_app_dir_set);

// ---- App settings ----

enum class Appearance : std::uint8_t { System = 0, Light = 1, Dark = 2 };

struct DefaultSetting {
  bool operator==(const DefaultSetting&) const = default;
};
struct OffSetting {
  bool operator==(const OffSetting&) const = default;
};
using ImageCacheSize = std::variant<DefaultSetting, std::uint64_t, OffSetting>;
using ImageCacheFolder = std::variant<DefaultSetting, path, OffSetting>;

// The native view registry: two shared tables, filled only by an embedding application.
struct NativeViewRegistry {
  std::shared_ptr<std::map<std::string, std::string>> views =
      std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::map<std::string, std::string>> factories =
      std::make_shared<std::map<std::string, std::string>>();
};

struct AppConfig {
  ImageCacheSize image_cache_size = DefaultSetting{};
  ImageCacheFolder image_cache_folder = DefaultSetting{};
  std::string id;
  std::string name;
  std::optional<path> data_folder;
  std::optional<path> assets;  // the asset folder
  qev_js::ScriptLimits script_limits;
  NativeViewRegistry native_views;
  std::shared_ptr<qev_engine::HostChannel> host_link = std::make_shared<qev_engine::HostChannel>();
  std::pair<std::uint32_t, std::uint32_t> window_size{1200, 800};
  std::shared_ptr<qev_engine::StorageService> storage;
  bool perf_logging = false;
  bool show_frame_stats = false;
  Appearance appearance = Appearance::System;
};

inline constexpr const char* kDefaultAppId = "dev.qev.host";

AppConfig default_host_config();
// What this launcher runs its app with: no heap bound, no count limits, no time budgets.
qev_js::ScriptLimits launcher_script_limits(const qev_js::ScriptLimits& defaults);
// Applies the keys "id", "name" and "appearance" of app.json's bytes; a file that is not a
// JSON value changes nothing.
void apply_app_json(AppConfig& config, std::string_view bytes);
// QEV_APP_DIR when set (even empty), else "qev" beside the executable, else empty.
path find_app_folder(const char* qev_app_dir, const std::optional<path>& executable);
// Reads QEV_APP_DIR, installs the logger, and builds the settings of the app folder.
std::pair<path, AppConfig> load_app_config();

// The engine start reads the development folders itself.
using qev_engine::existing_folder;
using qev_engine::DevFolders;
using qev_engine::dev_folders;

// The folder and size bound of the app's image disk cache, or none when it has no cache.
struct ImageCacheLocation {
  path folder;
  std::uint64_t size_bound;
};
std::optional<ImageCacheLocation> image_cache_location(const ImageCacheSize& size,
                                                       const ImageCacheFolder& folder,
                                                       const std::optional<std::string>& app_id);

// ---- App bundle ----

// The bundle file and, beside it, its source map, capability manifest and app id.
winlayer::Result<qev_engine::AppBundle, std::string> load_app_bundle(const path& bundle_path);

// Empty when valid, else where the first invalid sequence starts.
std::optional<std::string> utf8_error(std::string_view bytes);

// ---- Registry of UI sets and the start-up hook ----

// Replaces the registered list whole.
void set_ui_sets(std::vector<qev_core::element::UiSet> sets);
// A copy of the registered list; without one, the component library alone.
std::vector<qev_core::element::UiSet> registered_ui_sets();

using StartupHook = void (*)(NativeViewRegistry&);
void set_startup_hook(StartupHook hook);
std::optional<StartupHook> startup_hook();

// ---- Launcher and UI thread ----

// Logs the text at Error and shows the modal error box with the caption "qev".
void show_error_box(std::string_view text);
int run_app();
int run_ui_thread(qev_engine::AppBundle bundle, AppConfig config);
std::uint32_t ui_thread_main(qev_engine::AppBundle bundle, AppConfig config);

inline constexpr std::size_t kUiStack = 8u << 20;

}  // namespace qev_platform_windows::app

namespace qev_platform_windows::file_requests {
struct FileRequestRecord;
}
namespace qev_platform_windows::picker {
struct PickRequestRecord;
}

namespace qev_platform_windows::app {

// The bodies of `qev-paths` and `qev-picker`: one request each, answered by one view event
// to view 1.
void paths_thread_main(file_requests::FileRequestRecord record);
void picker_thread_main(picker::PickRequestRecord record);

}  // namespace qev_platform_windows::app
