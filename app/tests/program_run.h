// The program started as a real process: its standard error read whole, and an end asked
// for with SIGTERM once its threads are up or once a text shows on standard error.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The parent's environment, copied into the child below except for the entries that are
// overridden.
extern char** environ;

namespace app::testing {

// exit_code stays -1 when the program cannot be started; the two thread flags are set only when
// close_when_up is asked for.
struct ProgramOutcome {
  int exit_code = -1;
  std::string err;
  bool saw_ui_thread = false;
  bool saw_engine_thread = false;
};

struct ProgramRunOptions {
  std::optional<std::filesystem::path> app_dir;  // QEV_APP_DIR; never inherited
  std::vector<std::string> env;                  // NAME=VALUE, in place of inherited ones
  bool close_when_up = false;                    // once the UI and engine threads exist
  std::string close_after;                       // once this shows on standard error
};

// Reads the comm file of each thread under /proc; if the process is gone, ec takes the error and
// the loop finds nothing, so the answer is false.
inline bool process_has_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return true;
  }
  return false;
}

inline ProgramOutcome run_program(const std::filesystem::path& program, const ProgramRunOptions& options) {
  using namespace std::chrono_literals;
  std::vector<std::string> env = options.env;
  if (options.app_dir) env.push_back("QEV_APP_DIR=" + options.app_dir->string());
  // An inherited entry is dropped when options.env sets the same NAME=, and QEV_APP_DIR is always
  // dropped, so only app_dir can set it.
  auto overridden = [&](std::string_view entry) {
    if (entry.starts_with("QEV_APP_DIR=")) return true;
    for (const auto& e : options.env)
      if (entry.starts_with(e.substr(0, e.find('=') + 1))) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  // These pointers point into the strings of env, so env must not change until the spawn is done.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard error goes to the write end of the pipe, and the child closes its copy of
  // the read end.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::string prog = program.string();
  char* argv[] = {prog.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its own write end, so that read() reaches end of file once the child has
  // ended.
  close(pipefd[1]);
  ProgramOutcome run;
  if (rc != 0) {
    close(pipefd[0]);
    ADD_FAILURE() << "cannot start " << prog;
    return run;
  }
  std::mutex err_lock;
  // The pipe is drained on its own thread so a child that writes a lot never blocks; err_lock
  // guards err against the polling loop below.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) {
      std::lock_guard g(err_lock);
      run.err.append(buf, static_cast<std::size_t>(n));
    }
  });
  if (options.close_when_up || !options.close_after.empty()) {
    // Checks every 5 ms for up to 15 s; SIGTERM is sent even if the awaited state never came.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (options.close_when_up) {
        run.saw_ui_thread = run.saw_ui_thread || process_has_thread(pid, "qev-ui");
        run.saw_engine_thread = run.saw_engine_thread || process_has_thread(pid, "qev-engine");
        if (run.saw_ui_thread && run.saw_engine_thread) break;
      } else {
        std::lock_guard g(err_lock);
        if (run.err.find(options.close_after) != std::string::npos) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    kill(pid, SIGTERM);
  }
  int status = 0;
  // Reaps without blocking for up to 20 s, then kills with SIGKILL and reaps for good.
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
  // Joined only after the child is reaped, when the pipe has no writer left and the read ends.
  reader.join();
  close(pipefd[0]);
  // A death by signal is reported as 128 plus the signal number, so an end by SIGTERM gives 143.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace app::testing
