/*
 * Opens a target by starting the opener found on PATH, with the target as its only argument and
 * its output discarded. A launcher installed by a test is copied out under the lock and called
 * outside it. That launcher receives the full request even when no opener was found, in which case
 * the program is the bare name.
 */
#include "winlayer/src/shell.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

namespace winlayer {

namespace {

std::mutex launcher_lock;
ShellLauncher& launcher() {
  static ShellLauncher l;
  return l;
}

Result<void, int> launch(const ProcessSpec& request) {
  auto child = spawn_process(request);
  if (!child) return err(child.error());
  // Not waited for; reaped in the background once it ends.
  std::thread([c = std::move(child.value())]() mutable { (void)c.wait(); }).detach();
  return {};
}

// The opener from the absolute folders of PATH only, never the current folder.
std::optional<std::filesystem::path> find_opener() {
  std::string folders;
  for (const auto& dir : split_search_path(environment_variable("PATH").value_or("/usr/bin:/bin"))) {
    // Relative entries, the empty one included, would resolve against the current folder, so they
    // are skipped.
    if (!dir.is_absolute()) continue;
    if (!folders.empty()) folders += ':';
    folders += dir.string();
  }
  return find_program("xdg-open", folders);
}

}  // namespace

Result<void, int> shell_open(std::string_view target) {
  ShellLauncher l;
  {
    std::lock_guard g(launcher_lock);
    l = launcher();
  }
  ProcessSpec request;
  auto opener = find_opener();
  request.program = opener.value_or("xdg-open");
  request.args = {std::string(target)};
  request.stdout_mode = Stdio::Null;
  request.stderr_mode = Stdio::Null;
  if (l) return l(request);
  if (!opener) return err(ENOENT);
  return launch(request);
}

ShellLauncher set_shell_launcher(ShellLauncher l) {
  std::lock_guard g(launcher_lock);
  return std::exchange(launcher(), std::move(l));
}

}  // namespace winlayer
