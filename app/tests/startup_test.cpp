// The program started as a real process on prepared app folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/tests/program_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using app::testing::ProgramOutcome;

// app_dir is passed through as given. With nullopt the program finds its app folder itself, which
// the tests below expect to be a qev folder beside the program file.
ProgramOutcome run_mirvex(const fs::path& program, std::optional<fs::path> app_dir, bool close_when_up = false) {
  app::testing::ProgramRunOptions options;
  options.app_dir = std::move(app_dir);
  options.close_when_up = close_when_up;
  return app::testing::run_program(program, options);
}

// Each test gets a uniquely named run folder under app/startup-tests in the build tree, with an
// empty app folder inside. TearDown deletes the whole run folder.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path base = fs::path(QEV_BINARY_DIR) / "app" / "startup-tests";
    fs::create_directories(base);
    char tmpl[256];
    // mkdtemp rewrites the six X characters in place, so the template lives in a writable char
    // array.
    std::snprintf(tmpl, sizeof tmpl, "%s/run-XXXXXX", base.c_str());
    dir = fs::path(mkdtemp(tmpl));
    app = dir / "app";
    fs::create_directories(app);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Binary mode writes the bytes unchanged, and the temporary stream closes at the end of the
  // statement, so the file is complete before the program starts.
  void write(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }
  fs::path dir, app;
};

// Each failing start: exit 1, one box of caption "qev" on standard error, the same text
// logged at Error, and no window.
TEST_F(Startup, FailuresShowTheErrorBoxAndExitWithOne) {
  struct Case {
    const char* what;
    const char* bundle;    // null: no bundle file
    const char* manifest;  // null: none
    bool manifest_is_folder;
    std::string cause;  // the text after the folder
  };
  const Case cases[] = {
      {"missing bundle", nullptr, nullptr, false, "No such file or directory (os error 2)"},
      {"manifest with a trailing comma", "b", "{\"clipboard\": true,}", false,
       "capabilities: [json.exception.parse_error.101] parse error at line 1, column 20: "},
      {"manifest that does not validate", "b", R"({"network": {"http": [{"host": "a", "port": 0}]}})",
       false, "capabilities.network.http[].port must be a port from 1 to 65535"},
      {"manifest with an unknown key", "b", R"({"network": {"host": []}})", false,
       "capabilities.network: unknown key `host` (known: hosts, http, sockets)"},
      {"manifest that cannot be read", "b", nullptr, true,
       "capabilities: cannot read capabilities.json: Is a directory (os error 21)"},
  };
  // Each case rebuilds the app folder so earlier files cannot leak in. app.json always names the
  // app Notes, so the last check can see that name never appears.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app);
    fs::create_directories(app);
    write(app / "app.json", R"({"name": "Notes"})");
    if (c.bundle) write(app / "bundle.qevc", c.bundle);
    if (c.manifest) write(app / "capabilities.json", c.manifest);
    // A folder with the manifest's name makes reading it fail with os error 21.
    if (c.manifest_is_folder) fs::create_directory(app / "capabilities.json");
    ProgramOutcome r = run_mirvex(QEV_MIRVEX, app);
    EXPECT_EQ(r.exit_code, 1);
    std::string text = "Cannot read the app bundle in " + app.string() + ": " + c.cause;
    // Development mode: the record reaches standard error once, then the box.
    auto log_at = r.err.find("ERROR qev_platform_windows::app: " + text);
    auto box_at = r.err.find("qev: " + text);
    EXPECT_NE(log_at, std::string::npos) << r.err;
    EXPECT_NE(box_at, std::string::npos) << r.err;
    // The log record must come before the box text on standard error.
    EXPECT_LT(log_at, box_at);
    EXPECT_EQ(r.err.find("Notes"), std::string::npos) << "the caption is always qev";
  }
}

TEST_F(Startup, AppFolderNamedByTheEnvironmentNeedNotExist) {
  // A missing folder is reported like a missing bundle, naming the folder that was given.
  ProgramOutcome r = run_mirvex(QEV_MIRVEX, dir / "nowhere");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("qev: Cannot read the app bundle in " + (dir / "nowhere").string() +
                       ": No such file or directory (os error 2)"),
            std::string::npos)
      << r.err;
}

TEST_F(Startup, AppFolderBesideTheProgram) {
  fs::path bin = dir / "bin";
  fs::create_directories(bin / "qev");
  std::error_code ec;
  // If linking fails the file is copied instead; the test needs only a program file at bin/mirvex.
  fs::create_hard_link(QEV_MIRVEX, bin / "mirvex", ec);
  if (ec) fs::copy_file(QEV_MIRVEX, bin / "mirvex");
  ProgramOutcome missing = run_mirvex(bin / "mirvex", std::nullopt);
  EXPECT_EQ(missing.exit_code, 1);
  std::string text = "Cannot read the app bundle in " + (bin / "qev").string() +
                     ": No such file or directory (os error 2)";
  // The trailing line feed checks that the message ends right after its cause.
  EXPECT_NE(missing.err.find("ERROR qev_platform_windows::app: " + text + "\n"), std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("qev: " + text + "\n"), std::string::npos);

  write(bin / "qev" / "bundle.qevc", "b");
  ProgramOutcome ok = run_mirvex(bin / "mirvex", std::nullopt, /*close_when_up=*/true);
  EXPECT_TRUE(ok.saw_ui_thread);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // "b" is no packaged bundle: the engine may report that, but no error box appears.
  EXPECT_EQ(ok.err.find("qev: "), std::string::npos) << ok.err;
}

TEST_F(Startup, ClosingTheLastWindowExitsWithZero) {
  write(app / "bundle.qevc", std::string("\x1c\xff\xff\xff\xff", 5));
  write(app / "capabilities.json", R"({"network": {"hosts": ["api.example.com"]}})");
  write(app / "app.json", R"({"id": "notes-app", "name": "Notes", "appearance": "dark"})");
  ProgramOutcome r = run_mirvex(QEV_MIRVEX, app, /*close_when_up=*/true);
  EXPECT_TRUE(r.saw_ui_thread);
  // Besides exiting with zero and showing no box, the run must have shown both a UI thread and an
  // engine thread.
  EXPECT_TRUE(r.saw_engine_thread);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("qev: "), std::string::npos) << r.err;
}

}  // namespace
