// The program itself on small app folders: the engine thread evaluates the packaged bundle,
// hands over its first frame, and the program ends cleanly when asked to.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  int status = -1;
  std::string err;
};

// Spawns `program` with `env_extra`, reads its standard error until `ready` occurs in it,
// then asks it to end with SIGTERM and collects the exit status.
Run run_until(const std::string& program, const std::string& env_extra, const std::string& ready) {
  std::vector<std::string> env{env_extra};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("QEV_APP_DIR=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  Run run;
  if (rc != 0) {
    close(fds[0]);
    return run;
  }
  bool signalled = false;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    run.err.append(buf, static_cast<std::size_t>(n));
    if (!signalled && run.err.find(ready) != std::string::npos) {
      kill(pid, SIGTERM);
      signalled = true;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path base = fs::path(QEV_BINARY_DIR) / "qev-engine" / "program-runs";
    fs::create_directories(base);
    std::string tmpl = (base / "run-XXXXXX").string();
    app = fs::path(mkdtemp(tmpl.data()));
  }
  void TearDown() override { fs::remove_all(app); }
  void bundle(const std::string& source) {
    std::ofstream(app / "bundle.js") << source;
    std::string cmd = std::string(QEVC_PATH) + " " + app.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  fs::path app;
};

TEST_F(ProgramRun, EvaluatesTheBundleAndEndsWhenAsked) {
  bundle("console.log('hello from the bundle');\n");
  auto r = run_until(QEV_MIRVEX, "QEV_APP_DIR=" + app.string(), "hello from the bundle");
  EXPECT_NE(r.err.find("INFO js: hello from the bundle"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("bundle failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ProgramRun, ABundleThatFailsIsReportedAndTheEngineRunsOn) {
  bundle("console.log('before');\nthrow new Error('boom');\n");
  auto r = run_until(QEV_MIRVEX, "QEV_APP_DIR=" + app.string(), "boom");
  EXPECT_NE(r.err.find("ERROR js: bundle failed: Error: boom"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

namespace {

TEST_F(ProgramRun, AsynchronousNativeMethodsSettleThroughTheEngine) {
  // The scan runs on a worker thread, so the Promise settles only when the engine polls
  // the call after its wake.
  fs::create_directories(app / "archive" / "Talks" / "Some Channel");
  bundle(
      "import { nativeModule } from 'qev';\n"
      "const { Archive } = nativeModule('qev-video-library/native');\n"
      "Archive.open('" + (app / "archive").string() + "', false).then(\n"
      "  (v) => console.log('opened from ' + v.source),\n"
      "  (e) => console.log('refused: ' + e.message));\n");
  auto r = run_until(QEV_MIRVEX, "QEV_APP_DIR=" + app.string(), "INFO js: ");
  EXPECT_NE(r.err.find("INFO js: opened from scan"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
