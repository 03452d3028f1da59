/*
 * Table-driven tests of the backend's app helpers: log filtering and line format, app.json
 * parsing, the defaults, folder and cache location rules, bundle loading with its side files, MIME
 * types, the UI set registry and launcher script limits. The fixture tests each run in a fresh
 * temporary folder, and the environment-dependent tests set variables through EnvGuard. Each table
 * row checks one input against one expected result, and the failure message names the row.
 */
#include "qev-platform-windows/src/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "qev-engine/src/lib.h"
#include "winlayer/tests/scoped_env.h"

namespace qev_platform_windows::app {
namespace {

using winlayer::log::Level;
namespace fs = std::filesystem;

TEST(AppLogger, FilterTable) {
  struct Case {
    Level level;
    const char* target;
    bool verbose;
    bool passes;
  };
  // Info from the backend passes only when verbose, and Info from js passes. Near names such as
  // json or jsx, and an empty target, do not pass. Warn and Error pass either way, while Debug and
  // Trace do not.
  const Case cases[] = {
      {Level::Info, "qev_platform_windows::app", false, false},
      {Level::Info, "qev_platform_windows::app", true, true},
      {Level::Info, "js", false, true},
      {Level::Info, "json", false, false},
      {Level::Info, "jsx", false, false},
      {Level::Info, "", false, false},
      {Level::Warn, "qev_core::element::prop", false, true},
      {Level::Warn, "qev_core::element::prop", true, true},
      {Level::Error, "anything", false, true},
      {Level::Debug, "qev::perf", false, false},
      {Level::Trace, "qev::input", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log_filter(c.level, c.target, c.verbose), c.passes)
        << winlayer::log::level_name(c.level) << " " << c.target << " verbose=" << c.verbose;
}

// A line is the upper-case level, the target, a colon and a space, the message and a newline; as
// the DEBUG row shows, an empty message still keeps the space.
TEST(AppLogger, LineFormat) {
  struct Case {
    Level level;
    const char* target;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {Level::Error, "qev_platform_windows::app", "Cannot open a window: x",
       "ERROR qev_platform_windows::app: Cannot open a window: x\n"},
      {Level::Warn, "js", "careful", "WARN js: careful\n"},
      {Level::Info, "qev::perf", "gc: 12µs", "INFO qev::perf: gc: 12µs\n"},
      {Level::Debug, "t", "", "DEBUG t: \n"},
      {Level::Trace, "t", "m", "TRACE t: m\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line({c.level, c.target, c.message}), c.line);
}

TEST(AppSettings, AppJsonEdgeCases) {
  struct Case {
    const char* json;
    const char* id;
    const char* name;
    Appearance appearance;
  };
  // Each row starts from default_host_config, so an unset field keeps kDefaultAppId and the name
  // qev. Appearance matches only in lower case. A wrong type, a non-object top level, trailing
  // text or empty input leaves all three fields at their defaults. Trailing whitespace is
  // accepted, and empty strings are kept as given.
  const Case cases[] = {
      {R"({"id": "notes-app", "name": "Notes", "appearance": "dark"})", "notes-app", "Notes",
       Appearance::Dark},
      {R"({"appearance": "light"})", kDefaultAppId, "qev", Appearance::Light},
      {R"({"appearance": "Dark"})", kDefaultAppId, "qev", Appearance::System},
      {R"({"appearance": "sepia"})", kDefaultAppId, "qev", Appearance::System},
      {R"({"appearance": 2})", kDefaultAppId, "qev", Appearance::System},
      {R"({"id": 42, "name": null})", kDefaultAppId, "qev", Appearance::System},
      {R"([{"id": "x"}])", kDefaultAppId, "qev", Appearance::System},
      {R"({"id": "x"} trailing)", kDefaultAppId, "qev", Appearance::System},
      {"{\"id\": \"x\"}  \n\t", "x", "qev", Appearance::System},
      {"", kDefaultAppId, "qev", Appearance::System},
      {R"({"id": "", "name": "", "version": "9"})", "", "", Appearance::System},
  };
  for (const auto& c : cases) {
    AppConfig cfg = default_host_config();
    apply_app_json(cfg, c.json);
    EXPECT_EQ(cfg.id, c.id) << c.json;
    EXPECT_EQ(cfg.name, c.name) << c.json;
    EXPECT_EQ(cfg.appearance, c.appearance) << c.json;
  }
}

TEST(AppSettings, Defaults) {
  AppConfig c = default_host_config();
  // Pins the defaults: a 1200 by 800 window, no data folder, the default image cache size, no
  // native views, and a host link that exists.
  EXPECT_EQ(c.window_size, (std::pair<std::uint32_t, std::uint32_t>{1200, 800}));
  EXPECT_EQ(c.name, "qev");
  EXPECT_FALSE(c.perf_logging);
  EXPECT_FALSE(c.data_folder);
  EXPECT_TRUE(std::holds_alternative<DefaultSetting>(c.image_cache_size));
  EXPECT_TRUE(c.native_views.views->empty() && c.native_views.factories->empty());
  ASSERT_TRUE(c.host_link);
}

TEST(AppSettings, AppFolder) {
  // A given folder is returned as it is, even when it does not exist, and an empty one stays
  // empty.
  EXPECT_EQ(find_app_folder("/does/not/exist", fs::path("/opt/m/mirvex")), fs::path("/does/not/exist"));
  EXPECT_EQ(find_app_folder("", fs::path("/opt/m/mirvex")), fs::path(""));
  // With a null folder, the last part of the second path is replaced by qev, so /opt/m/mirvex
  // gives /opt/m/qev.
  EXPECT_EQ(find_app_folder(nullptr, fs::path("/opt/m/mirvex")), fs::path("/opt/m/qev"));
  // No second path, or one with no parent folder, gives an empty path.
  EXPECT_EQ(find_app_folder(nullptr, std::nullopt), fs::path(""));
  EXPECT_EQ(find_app_folder(nullptr, fs::path("mirvex")), fs::path(""));
}

TEST(AppSettings, FolderNameRules) {
  struct Case {
    std::optional<std::string> id;
    const char* name;
  };
  // Names with a path separator, the entries . and .., an absent or empty id, or an embedded NUL
  // all fall back to default. Other names, including those with dots and spaces, are kept.
  const Case cases[] = {
      {"notes-app", "notes-app"}, {"My App 2", "My App 2"}, {"...", "..."}, {".hidden", ".hidden"},
      {"a/b", "default"},         {"a\\b", "default"},      {".", "default"}, {"..", "default"},
      {std::nullopt, "default"},  {"", "default"},          {std::string("a\0b", 3), "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(qev_engine::app_folder_name(c.id), c.name);
}

using winlayer::testing::EnvGuard;

TEST(AppSettings, ImageCacheLocation) {
  EnvGuard env;
  env.set("LOCALAPPDATA", "/la");
  // The id .. is not a usable folder name, so the default folder is used under LOCALAPPDATA. The
  // default bound is 268,435,456 bytes, which is 256 MiB.
  auto loc = image_cache_location(DefaultSetting{}, DefaultSetting{}, std::string(".."));
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->folder, fs::path("/la/default/images"));
  EXPECT_EQ(loc->size_bound, 268'435'456u);
  // A given size and folder are used as they are, with the app id between the folder and images.
  loc = image_cache_location(std::uint64_t{5}, fs::path("/c"), std::string("notes"));
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->folder, fs::path("/c/notes/images"));
  EXPECT_EQ(loc->size_bound, 5u);
  // Off for either the size or the folder gives no cache at all.
  EXPECT_FALSE(image_cache_location(OffSetting{}, DefaultSetting{}, std::nullopt));
  EXPECT_FALSE(image_cache_location(DefaultSetting{}, OffSetting{}, std::nullopt));
  // An empty LOCALAPPDATA gives no location, while an unset one falls back to XDG_CACHE_HOME.
  env.set("LOCALAPPDATA", "");
  EXPECT_FALSE(image_cache_location(DefaultSetting{}, DefaultSetting{}, std::nullopt));
  env.set("LOCALAPPDATA", nullptr);
  env.set("XDG_CACHE_HOME", "/xdg");
  EXPECT_EQ(image_cache_location(DefaultSetting{}, DefaultSetting{}, std::nullopt)->folder,
            fs::path("/xdg/default/images"));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qev-app-XXXXXX";
    // mkdtemp gives each test its own folder, and TearDown removes it with its contents.
    dir = fs::path(mkdtemp(tmpl));
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, std::string_view content) {
    // Written in binary mode so the bytes land unchanged.
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  fs::path dir;
};

using DevFoldersTest = TempDir;

TEST_F(DevFoldersTest, HomeFallsBackToUserProfile) {
  EnvGuard env;
  // A relative HOME is not used; the home folder comes from USERPROFILE instead, canonicalized.
  env.set("HOME", "relative/home");
  env.set("USERPROFILE", dir.c_str());
  env.set("QEV_DEV_APP_DIR", dir.c_str());
  qev_engine::AppBundle b;
  b.folder = dir / "missing";
  DevFolders d = dev_folders(b);
  EXPECT_FALSE(d.dev_app_folder);  // launched: the development folder is not consulted
  EXPECT_EQ(d.home_folder, fs::canonical(dir));
  // With launched set to 0, the development folder from QEV_DEV_APP_DIR is consulted and
  // canonicalized.
  b.launched = 0;
  EXPECT_EQ(dev_folders(b).dev_app_folder, fs::canonical(dir));
  b.folder = dir;
  fs::create_directory(dir / "sub");
  // Once the bundle folder exists it is chosen over QEV_DEV_APP_DIR, and its .. segments are
  // resolved.
  b.folder = dir / "sub" / ".." / "sub";
  EXPECT_EQ(dev_folders(b).dev_app_folder, fs::canonical(dir / "sub"));
  // existing_folder rejects both a relative path and a regular file.
  EXPECT_FALSE(existing_folder(fs::path("relative")));
  write("file", "x");
  EXPECT_FALSE(existing_folder(dir / "file"));
}

using AppBundleTest = TempDir;

TEST_F(AppBundleTest, ReadsTheFilesBesideTheBundle) {
  // Only the size of this payload is checked later, 7 bytes.
  write("bundle.qevc", std::string("\x1c\xff\xff\xff\xff\x80\x81", 7));
  write("bundle.js.map", "{\"version\":3}");
  write("capabilities.json", R"({"network": {"hosts": ["api.example.com"]}})");
  write("app.json", R"({"id": "notes-app"})");
  // The side files are found beside the bundle by their fixed names.
  auto b = load_app_bundle(dir / "bundle.qevc");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->kind, qev_engine::AppKind::Packaged);
  EXPECT_EQ(b->payload.size(), 7u);
  ASSERT_TRUE(b->source_map);
  EXPECT_EQ(*b->source_map, "{\"version\":3}");
  ASSERT_TRUE(b->capabilities);
  EXPECT_EQ(b->capabilities->network_hosts, std::vector<std::string>{"api.example.com"});
  EXPECT_EQ(b->app_id, "notes-app");
  EXPECT_EQ(b->folder, fs::canonical(dir));
  // A loaded bundle counts as launched, with the value 1.
  EXPECT_EQ(b->launched, 1);
  EXPECT_TRUE(b->units && b->units->units.empty());
  // Fields with no file to fill them stay empty.
  EXPECT_FALSE(b->extra_capabilities || b->home_hint || b->host_bytes || b->app_info);
  // grant_pair takes its manifest from the bundle's capabilities.
  EXPECT_EQ(qev_engine::grant_pair(&b.value()).manifest, *b->capabilities);
}

TEST_F(AppBundleTest, MissingOptionalFilesAreIgnored) {
  write("bundle.qevc", "x");
  // An empty source map counts as absent, and a non-string id in app.json is dropped without
  // failing the load.
  write("bundle.js.map", "");
  write("app.json", R"({"id": 42})");
  auto b = load_app_bundle(dir / "bundle.qevc");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_FALSE(b->source_map);
  EXPECT_FALSE(b->capabilities);
  EXPECT_FALSE(b->app_id);
  // Without capabilities, and for a null bundle, grant_pair gives the default access policy.
  EXPECT_EQ(qev_engine::grant_pair(&b.value()), qev_core::access::access_policy_default());
  EXPECT_EQ(qev_engine::grant_pair(nullptr), qev_core::access::access_policy_default());
}

TEST_F(AppBundleTest, Failures) {
  struct Case {
    const char* bundle_name;
    std::string bundle;
    const char* manifest;  // null: none
    std::string error;
  };
  // A bundle.QEVC name is checked as UTF-8 text, unlike the binary .qevc row of the earlier test.
  // The other rows cover a truncated sequence, an invalid continuation, an encoded surrogate, a
  // non-boolean manifest field and a manifest syntax error.
  const Case cases[] = {
      {"bundle.QEVC", std::string("ok\xff", 3), nullptr, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"bundle.js", std::string("ab\xe2\x82", 4), nullptr, "incomplete utf-8 byte sequence from index 2"},
      {"bundle.js", std::string("\xe2\x28\xa1", 3), nullptr, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bundle.js", std::string("a\xed\xa0\x80", 4), nullptr, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"bundle.js", "ok", R"({"statusBar": "on"})", "capabilities.statusBar must be a boolean"},
      {"bundle.qevc", "x", "{\"clipboard\": true,}", "capabilities: "},
  };
  for (const auto& c : cases) {
    // Each row starts without a manifest, so one row's file does not affect the next.
    fs::remove(dir / "capabilities.json");
    write(c.bundle_name, c.bundle);
    if (c.manifest) write("capabilities.json", c.manifest);
    auto b = load_app_bundle(dir / c.bundle_name);
    ASSERT_FALSE(b.ok()) << c.bundle_name;
    // Only a prefix is compared, so the last row checks just the "capabilities: " lead of the
    // parser's message.
    EXPECT_EQ(b.error().substr(0, c.error.size()), c.error);
  }
  // A missing bundle reports the OS error text together with its number.
  EXPECT_EQ(load_app_bundle(dir / "nothing.qevc").error(), "No such file or directory (os error 2)");
}

TEST_F(AppBundleTest, UnreadableManifestIsAnError) {
  write("bundle.qevc", "x");
  // A folder in the manifest's place is a read error rather than a missing file.
  fs::create_directory(dir / "capabilities.json");
  auto b = load_app_bundle(dir / "bundle.qevc");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "capabilities: cannot read capabilities.json: Is a directory (os error 21)");
}

TEST_F(AppBundleTest, SourceBundleOfValidText) {
  // Two-, three- and four-byte UTF-8 sequences are accepted, and a .js bundle is marked as a
  // script.
  write("bundle.js", "console.log('héllo ✓ 😀')");
  auto b = load_app_bundle(dir / "bundle.js");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->kind, qev_engine::AppKind::Script);
}

TEST(AppBundle, MimeTypes) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Only the last extension counts, compared without regard to case. A dot in a folder name, a
  // trailing dot, an empty name or an unknown extension all give application/octet-stream.
  const Case cases[] = {
      {"asset:/a/b.Min.JS", "text/javascript; charset=utf-8"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.old/file", "application/octet-stream"},
      {"C:\\dir.old\\photo.png", "image/png"},
      {"trailing.", "application/octet-stream"},
      {"x.mjs", "text/javascript; charset=utf-8"},
      {"a.map", "application/json"},
      {"a.webmanifest", "application/manifest+json"},
      {"f.WOFF2", "font/woff2"},
      {"v.m4v", "video/mp4"},
      {"s.m4a", "audio/mp4"},
      {"i.svg", "image/svg+xml"},
      {"i.jpeg", "image/jpeg"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_STREQ(qev_engine::mime_type(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace qev_platform_windows::app

namespace qev_platform_windows::app {
namespace {

std::vector<std::string> set_names(const std::vector<qev_core::element::UiSet>& sets) {
  std::vector<std::string> out;
  // Names each set by its effective specifier, or ? when it has none.
  for (const auto& s : sets) out.push_back(s.effective_specifier().value_or("?"));
  return out;
}

TEST(UiSetRegistry, FallbackThenWholeReplacement) {
  // Nothing registered: the engine still gets the component library alone.
  EXPECT_EQ(set_names(registered_ui_sets()), std::vector<std::string>{"qev/base"});
  // A registration replaces the fallback entirely, so it has to list qev/base itself to keep it.
  set_ui_sets({qev_core::element::UiSet("qev/base"), qev_core::element::UiSet("first")});
  EXPECT_EQ(set_names(registered_ui_sets()), (std::vector<std::string>{"qev/base", "first"}));
  // A second registration replaces the first as a whole rather than adding to it.
  set_ui_sets({qev_core::element::UiSet("second")});
  EXPECT_EQ(set_names(registered_ui_sets()), std::vector<std::string>{"second"});
}

TEST(AppSettings, LauncherScriptLimits) {
  AppConfig d = default_host_config();
  // The default limits are a 268,435,456-byte heap, 200,000 nodes and a 10 s load budget.
  EXPECT_EQ(d.script_limits.heap_limit, 268'435'456u);
  EXPECT_EQ(d.script_limits.node_limit, 200'000u);
  EXPECT_EQ(d.script_limits.load_budget, (qev_core::Duration{10, 0}));
  // The launcher's limits set the heap limit to 0 and the stack to 4,194,304 bytes (4 MiB).
  // Counts, the node limit and the budgets go to their largest values, with the load budget at
  // UINT64_MAX seconds and 999,999,999 nanoseconds.
  qev_js::ScriptLimits l = launcher_script_limits(d.script_limits);
  EXPECT_EQ(l.heap_limit, 0u);
  EXPECT_EQ(l.stack_size, 4'194'304u);
  EXPECT_EQ(l.count_limit_1, UINT64_MAX);
  EXPECT_EQ(l.count_limit_2, UINT64_MAX);
  EXPECT_EQ(l.node_limit, UINT64_MAX);
  EXPECT_EQ(l.load_budget, (qev_core::Duration{UINT64_MAX, 999'999'999}));
  EXPECT_EQ(l.call_budget, qev_core::Duration::max());
}

}  // namespace
}  // namespace qev_platform_windows::app
