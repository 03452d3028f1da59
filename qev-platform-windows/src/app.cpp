/*
 * Starts an app from its folder. load_app_config installs the process logger, finds the app folder
 * from QEV_APP_DIR or beside the executable, and applies app.json. load_app_bundle then reads
 * bundle.qevc with its source map, capability manifest and app id. run_app passes both to
 * run_ui_thread, which runs ui_thread_main on a named thread; that thread creates the main window,
 * starts the engine, pumps messages until quit, and its outcome becomes exit status 0 or 1. Two
 * shared_mutex-guarded globals hold the registered UI sets and the start-up hook, and the last two
 * functions are worker-thread bodies that answer one request each with a view event to view 1.
 */
#include "qev-platform-windows/src/app.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "qev-base/src/lib.h"
#include "qev-core/src/access/paths.h"
#include "qev-platform-windows/src/file_requests.h"
#include "qev-platform-windows/src/picker.h"
#include "qev-platform-windows/src/surface.h"
#include "winlayer/src/file.h"
#include "winlayer/src/os_error.h"
#include "winlayer/src/system.h"
#include "winlayer/src/thread.h"

namespace qev_platform_windows::app {

namespace {
constexpr const char* kTarget = "qev_platform_windows::app";
using winlayer::log::Level;

// Written once by install_logger through g_verbose_once and read with relaxed order; false until
// then.
std::atomic<bool> g_verbose{false};
std::once_flag g_verbose_once;

void write_stderr(std::string_view text) {
  // write may accept only part of the text, so the loop resends the rest; an error or a zero-byte
  // write drops what remains.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

// ---- Logger ----

bool log_filter(Level level, std::string_view target, bool verbose) {
  // Example: an Info record for "js" passes, while an Info record for any other target passes only
  // when verbose is true.
  if (level == Level::Error || level == Level::Warn) return true;
  if (target == "js") return true;
  return verbose;
}

std::string format_log_line(const winlayer::log::Record& r) {
  std::string line = winlayer::log::level_name(r.level);
  line += ' ';
  line += r.target;
  line += ": ";
  line += r.message;
  line += '\n';
  return line;
}

bool AppLogger::enabled(Level level, std::string_view target) const {
  return log_filter(level, target, verbose_log());
}

void AppLogger::log(const winlayer::log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  std::string line = format_log_line(record);
  // The line always goes to debugger output; standard error also gets it in verbose mode, unless
  // the two are the same stream.
  winlayer::output_debug_string(line);
  // The debugger output of this platform is standard error already: one copy is enough.
  if (verbose_log() && !winlayer::debug_output_is_stderr()) write_stderr(line);
}

bool verbose_log() { return g_verbose.load(std::memory_order_relaxed); }

void install_logger(bool qev_app_dir_set) {
  // call_once keeps the first value, so a later call with a different flag does not change it.
  std::call_once(g_verbose_once, [&] { g_verbose.store(qev_app_dir_set); });
  // Static, so the pointer handed to set_logger stays valid for the rest of the process.
  static AppLogger logger;
  (void)winlayer::log::set_logger(&logger);
  winlayer::log::set_max_level(Level::Info);
}

// ---- App settings ----

AppConfig default_host_config() {
  AppConfig c;
  c.id = kDefaultAppId;
  c.name = "qev";
  return c;
}

qev_js::ScriptLimits launcher_script_limits(const qev_js::ScriptLimits& defaults) {
  qev_js::ScriptLimits l;
  // Only stack_size comes from defaults; every other field is overwritten, so changing the
  // defaults' other limits has no effect on the launcher.
  l.heap_limit = 0;
  l.stack_size = defaults.stack_size;
  l.count_limit_1 = UINT64_MAX;
  l.count_limit_2 = UINT64_MAX;
  l.node_limit = UINT64_MAX;
  l.load_budget = qev_core::Duration::max();
  l.call_budget = qev_core::Duration::max();
  return l;
}

void apply_app_json(AppConfig& config, std::string_view bytes) {
  // Parsing without exceptions turns bad JSON into a non-object value, which the next line
  // rejects. Keys of another type, or an appearance other than "light" or "dark", leave the field
  // as it was.
  auto doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  if (auto it = doc.find("id"); it != doc.end() && it->is_string()) config.id = it->get<std::string>();
  if (auto it = doc.find("name"); it != doc.end() && it->is_string())
    config.name = it->get<std::string>();
  if (auto it = doc.find("appearance"); it != doc.end() && it->is_string()) {
    const auto& a = it->get_ref<const std::string&>();
    if (a == "light") config.appearance = Appearance::Light;
    if (a == "dark") config.appearance = Appearance::Dark;
  }
}

path find_app_folder(const char* qev_app_dir, const std::optional<path>& executable) {
  // A set variable wins even when empty, which gives an empty path. Otherwise /opt/x/app.exe gives
  // /opt/x/qev, and an executable without a parent gives an empty path.
  if (qev_app_dir) return path(qev_app_dir);
  if (!executable || !executable->has_parent_path()) return {};
  return executable->parent_path() / "qev";
}

namespace {
std::optional<path> executable_path() {
  std::error_code ec;
  // The link /proc/self/exe names the running executable; any error gives nullopt, so the app
  // folder comes out empty.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}
}  // namespace

std::pair<path, AppConfig> load_app_config() {
  const char* dir = std::getenv("QEV_APP_DIR");
  // The logger is installed before anything else so that the later steps can log; its verbose flag
  // is whether QEV_APP_DIR is set.
  install_logger(dir != nullptr);
  path folder = find_app_folder(dir, executable_path());
  AppConfig config = default_host_config();
  config.assets = folder / "assets";
  // The defaults passed in are the ScriptLimits that AppConfig starts with; only their stack size
  // survives.
  config.script_limits = launcher_script_limits(config.script_limits);
  // A missing or unreadable app.json leaves the defaults and the assets folder unchanged.
  if (auto bytes = winlayer::read_file(folder / "app.json")) apply_app_json(config, bytes.value());
  return {std::move(folder), std::move(config)};
}

std::optional<ImageCacheLocation> image_cache_location(const ImageCacheSize& size,
                                                       const ImageCacheFolder& folder,
                                                       const std::optional<std::string>& app_id) {
  // The bound used when the size setting is DefaultSetting; OffSetting in either setting means no
  // cache.
  std::uint64_t bound = 268'435'456;
  if (std::holds_alternative<OffSetting>(size)) return std::nullopt;
  if (auto* n = std::get_if<std::uint64_t>(&size)) bound = *n;

  path base;
  if (std::holds_alternative<OffSetting>(folder)) return std::nullopt;
  if (auto* p = std::get_if<path>(&folder)) {
    base = *p;
  } else if (const char* local = std::getenv("LOCALAPPDATA")) {
    // A set but empty LOCALAPPDATA ends the search with no cache, whereas an empty XDG_CACHE_HOME
    // or HOME falls through to the next choice.
    if (!*local) return std::nullopt;
    base = local;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = path(home) / ".cache";
  } else {
    return std::nullopt;
  }
  // Example: with only HOME=/home/u set and both settings at DefaultSetting, the folder is
  // /home/u/.cache/, then app_folder_name(app_id), then images, with the default bound.
  return ImageCacheLocation{base / qev_engine::app_folder_name(app_id) / "images", bound};
}

// ---- App bundle ----

std::optional<std::string> utf8_error(std::string_view s) {
  // Walks one sequence at a time, passing ASCII bytes alone and classing other lead bytes by their
  // top bits; it reports the first bad sequence with its start index.
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint32_t min, cp;
    if ((b & 0xE0) == 0xC0) {
      need = 1, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      need = 2, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0 && b <= 0xF4) {
      need = 3, min = 0x10000, cp = b & 0x07;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t j = 1;
    // Collects up to need continuation bytes, stopping early at a byte outside 80..BF or at the
    // end of the input.
    for (; j <= need && i + j < s.size(); ++j) {
      auto c = static_cast<unsigned char>(s[i + j]);
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    // A short sequence at the end of the input is incomplete, e.g. E2 82 as the last two bytes.
    // Otherwise its reported length counts the lead byte and the good continuation bytes, so E2 41
    // gives 1 byte at that index.
    if (j <= need) {
      if (i + j >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", j, i);
    }
    // Overlong forms (C0 80 decodes to 0, below its minimum 0x80), values above U+10FFFF and
    // surrogates D800 to DFFF are all reported as 1-byte errors.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    i += need + 1;
  }
  return std::nullopt;
}

winlayer::Result<qev_engine::AppBundle, std::string> load_app_bundle(const path& bundle_path) {
  using winlayer::err;
  auto bytes = winlayer::read_file(bundle_path);
  if (!bytes) return err(winlayer::os_error_text(bytes.error()));

  qev_engine::AppBundle app;
  // .qevc payloads are bytecode and skip the check; a file with any other extension must be valid
  // UTF-8 and loads as a script.
  if (bundle_path.extension() == ".qevc") {
    app.kind = qev_engine::AppKind::Packaged;
  } else {
    if (auto e = utf8_error(bytes.value())) return err(std::move(*e));
    app.kind = qev_engine::AppKind::Script;
  }
  app.payload = std::move(bytes).value();

  // An empty source map counts as no map.
  if (auto map = winlayer::read_file(bundle_path.parent_path() / "bundle.js.map");
      map && !map.value().empty())
    app.source_map = std::make_shared<const std::string>(std::move(map).value());

  // Only a manifest that does not exist means "no manifest"; one that cannot be read is an
  // error of the app folder, never a reason to grant everything.
  auto manifest = winlayer::read_file(bundle_path.parent_path() / "capabilities.json");
  if (manifest) {
    // A manifest that fails to parse fails the whole load with the parser's error.
    auto caps = qev_core::access::parse_capability_file(manifest.value());
    if (!caps) return err(std::move(caps).error());
    app.capabilities = std::move(caps).value();
  } else if (manifest.error() != ENOENT) {
    return err(fmt::format("capabilities: cannot read capabilities.json: {}",
                           winlayer::os_error_text(manifest.error())));
  }

  // Only "id" is read here; an app.json that does not parse is ignored.
  if (auto settings = winlayer::read_file(bundle_path.parent_path() / "app.json")) {
    auto doc = nlohmann::json::parse(settings.value(), nullptr, false);
    if (doc.is_object())
      if (auto it = doc.find("id"); it != doc.end() && it->is_string()) app.app_id = it->get<std::string>();
  }

  // A bundle path that cannot be canonicalised fails the load; app.folder is the parent of the
  // canonical path.
  auto canonical = qev_core::access::canonicalize_simplified_path(bundle_path);
  if (!canonical) return err(std::move(canonical).error());
  if (canonical.value().has_parent_path()) app.folder = canonical.value().parent_path();
  return app;
}

// ---- Registry of UI sets and the start-up hook ----

namespace {
std::shared_mutex g_sets_lock;
std::optional<std::vector<qev_core::element::UiSet>> g_sets;
}  // namespace

void set_ui_sets(std::vector<qev_core::element::UiSet> sets) {
  std::optional<std::vector<qev_core::element::UiSet>> old;
  {
    std::unique_lock lk(g_sets_lock);
    // The swap under the exclusive lock is the only write, so readers see either the old list or
    // the new one.
    old = std::exchange(g_sets, std::move(sets));
  }
  // The old records are released outside the lock, first to last.
  if (old)
    for (auto& s : *old) s = qev_core::element::UiSet{};
}

std::vector<qev_core::element::UiSet> registered_ui_sets() {
  {
    std::shared_lock lk(g_sets_lock);
    // Returns a copy under the shared lock, so readers can overlap one another but never a
    // set_ui_sets call.
    if (g_sets) return *g_sets;
  }
  // The fallback is built by base_module_init after the lock is released, on every call made while
  // no list is registered, and it is never stored.
  return {qev_base::base_module_init()};
}

namespace {
std::shared_mutex g_hook_lock;
std::optional<StartupHook> g_hook;
}  // namespace

void set_startup_hook(StartupHook hook) {
  std::unique_lock lk(g_hook_lock);
  // Overwrites any earlier hook; startup_hook returns nullopt until the first call.
  g_hook = hook;
}

std::optional<StartupHook> startup_hook() {
  std::shared_lock lk(g_hook_lock);
  return g_hook;
}

// ---- Launcher ----

void show_error_box(std::string_view text) {
  // Logging is skipped when the maximum level is Off; the box is shown either way.
  if (winlayer::log::max_level() != Level::Off) QEV_ERROR(kTarget, "{}", text);
  winlayer::message_box(0, text, "qev", winlayer::MB_ICONERROR);
}

int run_app() {
  auto [folder, config] = load_app_config();
  // The launcher always loads bundle.qevc, so it runs the packaged bundle and not bundle.js.
  auto bundle = load_app_bundle(folder / "bundle.qevc");
  if (!bundle) {
    show_error_box(
        fmt::format("Cannot read the app bundle in {}: {}", folder.string(), bundle.error()));
    return 1;
  }
  // Installed only after the bundle has loaded, so a failed load returns without it.
  winlayer::close_windows_on_interrupt();
  return run_ui_thread(std::move(bundle).value(), std::move(config));
}

int run_ui_thread(qev_engine::AppBundle bundle, AppConfig config) {
  std::uint32_t code = 1;
  bool unwound = false;
  // The bundle and settings move into a shared pair, and the thread's lambda holds its own copy of
  // the pointer; code and unwound are captured by reference and are read only after the join
  // below.
  auto state = std::make_shared<std::pair<qev_engine::AppBundle, AppConfig>>(std::move(bundle),
                                                                              std::move(config));
  // kUiStack is 8 << 20 bytes, i.e. 8 MiB, for the UI thread's stack.
  auto t = winlayer::NamedThread::spawn("qev-ui", kUiStack, [&code, &unwound, state] {
    try {
      code = ui_thread_main(std::move(state->first), std::move(state->second));
    } catch (...) {
      // An unrecovered failure of the UI thread ends the program with 1.
      unwound = true;
    }
  });
  if (!t) {
    show_error_box(fmt::format("Cannot start the UI thread: {}", t.error()));
    return 1;
  }
  t.value().join();
  // An exception or any nonzero code, such as 3, gives 1; only a normal return of 0 gives 0.
  return unwound ? 1 : (code == 0 ? 0 : 1);
}

std::uint32_t ui_thread_main(qev_engine::AppBundle bundle, AppConfig config) {
  // DPI awareness, OLE and the app user model id are set on this thread before any window is
  // created.
  winlayer::set_process_dpi_awareness_per_monitor_v2();
  winlayer::ole_initialize();
  winlayer::set_current_process_explicit_app_user_model_id(config.id);

  auto created = surface::create_main_surface(0, config);
  if (!created) {
    show_error_box(fmt::format("Cannot open a window: {}", created.error()));
    return 1;
  }
  auto main_surface = std::move(created).value();
  surface::start_engine(main_surface, std::move(bundle));
  // The main window is placed first in its own top-level list, once the engine has started.
  main_surface->top_level_windows.insert(main_surface->top_level_windows.begin(), main_surface->hwnd);
  winlayer::show_window(main_surface->hwnd, true);
  winlayer::update_window(main_surface->hwnd);

  winlayer::Msg msg;
  // get_message returns 0 on the quit message, which stays in msg; the low 32 bits of its wparam
  // are the quit code.
  while (winlayer::get_message(msg) != 0) {
    winlayer::translate_message(msg);
    winlayer::dispatch_message(msg);
  }
  auto quit = static_cast<std::uint32_t>(msg.wparam & 0xFFFFFFFFu);

  // The surfaces are torn down and the last reference held here is dropped before OLE is
  // uninitialised, reversing the setup order.
  surface::teardown_surfaces(main_surface);
  main_surface.reset();
  winlayer::ole_uninitialize();
  return quit == 0 ? 0 : 1;
}

void paths_thread_main(file_requests::FileRequestRecord record) {
  qev_engine::EventPayload payload;
  payload.request = record.id;
  // A failure is still answered: the value becomes an empty JSON array and the error text goes in
  // payload.error.
  auto result = file_requests::perform_file_request(record.id, record.owner, record.request);
  if (result) {
    payload.value = std::move(result).value();
  } else {
    payload.value = nlohmann::json::array();
    payload.error = std::move(result).error();
  }
  qev_engine::send_view_event(record.engine, 1, qev_engine::kEventFileRequest, std::move(payload));
}

void picker_thread_main(picker::PickRequestRecord record) {
  std::vector<path> picked;
  // A failed dialog is logged as a warning and answered as an empty selection, so no error reaches
  // the view.
  if (auto r = picker::show_pick_dialog(record.request)) {
    picked = std::move(r).value();
  } else {
    QEV_WARN("qev_platform_windows::picker", "the file dialog failed: {}", r.error());
  }
  qev_engine::EventPayload payload;
  payload.request = record.id;
  payload.value = picker::pick_values(picked, record.request);
  qev_engine::send_view_event(record.engine, 1, qev_engine::kEventPick, std::move(payload));
}

}  // namespace qev_platform_windows::app
