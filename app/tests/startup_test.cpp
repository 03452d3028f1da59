// The program started as a real process on prepared app folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int exit_code = -1;
  std::string err;
  bool saw_ui_thread = false;
  bool saw_engine_thread = false;
};

std::vector<std::string> base_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.rfind("QEV_APP_DIR=", 0) == 0) continue;
    env.emplace_back(v);
  }
  return env;
}

bool has_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return true;
  }
  return false;
}

// Runs the program; with `close_when_up`, waits for its UI and engine threads and then asks
// its windows to close, as a user would.
Outcome run_mirvex(const fs::path& program, std::optional<fs::path> app_dir, bool close_when_up = false) {
  std::vector<std::string> env = base_environment();
  if (app_dir) env.push_back("QEV_APP_DIR=" + app_dir->string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::string prog = program.string();
  char* argv[] = {prog.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  Outcome run;
  if (rc != 0) {
    close(pipefd[0]);
    ADD_FAILURE() << "cannot start " << prog;
    return run;
  }
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) run.err.append(buf, static_cast<std::size_t>(n));
  });
  if (close_when_up) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      run.saw_ui_thread = run.saw_ui_thread || has_thread(pid, "qev-ui");
      run.saw_engine_thread = run.saw_engine_thread || has_thread(pid, "qev-engine");
      if (run.saw_ui_thread && run.saw_engine_thread) break;
      std::this_thread::sleep_for(5ms);
    }
    kill(pid, SIGTERM);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end";
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  reader.join();
  close(pipefd[0]);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path base = fs::path(QEV_BINARY_DIR) / "app" / "startup-tests";
    fs::create_directories(base);
    char tmpl[256];
    std::snprintf(tmpl, sizeof tmpl, "%s/run-XXXXXX", base.c_str());
    dir = fs::path(mkdtemp(tmpl));
    app = dir / "app";
    fs::create_directories(app);
  }
  void TearDown() override { fs::remove_all(dir); }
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app);
    fs::create_directories(app);
    write(app / "app.json", R"({"name": "Notes"})");
    if (c.bundle) write(app / "bundle.qevc", c.bundle);
    if (c.manifest) write(app / "capabilities.json", c.manifest);
    if (c.manifest_is_folder) fs::create_directory(app / "capabilities.json");
    Outcome r = run_mirvex(QEV_MIRVEX, app);
    EXPECT_EQ(r.exit_code, 1);
    std::string text = "Cannot read the app bundle in " + app.string() + ": " + c.cause;
    // Development mode: the record reaches standard error once, then the box.
    auto log_at = r.err.find("ERROR qev_platform_windows::app: " + text);
    auto box_at = r.err.find("qev: " + text);
    EXPECT_NE(log_at, std::string::npos) << r.err;
    EXPECT_NE(box_at, std::string::npos) << r.err;
    EXPECT_LT(log_at, box_at);
    EXPECT_EQ(r.err.find("Notes"), std::string::npos) << "the caption is always qev";
  }
}

TEST_F(Startup, AppFolderNamedByTheEnvironmentNeedNotExist) {
  Outcome r = run_mirvex(QEV_MIRVEX, dir / "nowhere");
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
  fs::create_hard_link(QEV_MIRVEX, bin / "mirvex", ec);
  if (ec) fs::copy_file(QEV_MIRVEX, bin / "mirvex");
  Outcome missing = run_mirvex(bin / "mirvex", std::nullopt);
  EXPECT_EQ(missing.exit_code, 1);
  std::string text = "Cannot read the app bundle in " + (bin / "qev").string() +
                     ": No such file or directory (os error 2)";
  EXPECT_NE(missing.err.find("ERROR qev_platform_windows::app: " + text + "\n"), std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("qev: " + text + "\n"), std::string::npos);

  write(bin / "qev" / "bundle.qevc", "b");
  Outcome ok = run_mirvex(bin / "mirvex", std::nullopt, /*close_when_up=*/true);
  EXPECT_TRUE(ok.saw_ui_thread);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // "b" is no packaged bundle: the engine may report that, but no error box appears.
  EXPECT_EQ(ok.err.find("qev: "), std::string::npos) << ok.err;
}

TEST_F(Startup, ClosingTheLastWindowExitsWithZero) {
  write(app / "bundle.qevc", std::string("\x1c\xff\xff\xff\xff", 5));
  write(app / "capabilities.json", R"({"network": {"hosts": ["api.example.com"]}})");
  write(app / "app.json", R"({"id": "notes-app", "name": "Notes", "appearance": "dark"})");
  Outcome r = run_mirvex(QEV_MIRVEX, app, /*close_when_up=*/true);
  EXPECT_TRUE(r.saw_ui_thread);
  EXPECT_TRUE(r.saw_engine_thread);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("qev: "), std::string::npos) << r.err;
}

}  // namespace
