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

Result<void, int> launch(const ProcessSpec& spec) {
  auto child = spawn_process(spec);
  if (!child) return err(child.error());
  // Not waited for; reaped in the background once it ends.
  std::thread([c = std::move(child.value())]() mutable { (void)c.wait(); }).detach();
  return {};
}

// The opener from the absolute folders of PATH only, never the current folder.
std::optional<std::filesystem::path> find_opener() {
  std::string folders;
  for (const auto& dir : split_search_path(environment_variable("PATH").value_or("/usr/bin:/bin"))) {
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
  ProcessSpec spec;
  auto opener = find_opener();
  spec.program = opener.value_or("xdg-open");
  spec.args = {std::string(target)};
  spec.stdout_mode = Stdio::Null;
  spec.stderr_mode = Stdio::Null;
  if (l) return l(spec);
  if (!opener) return err(ENOENT);
  return launch(spec);
}

ShellLauncher set_shell_launcher(ShellLauncher l) {
  std::lock_guard g(launcher_lock);
  return std::exchange(launcher(), std::move(l));
}

}  // namespace winlayer
