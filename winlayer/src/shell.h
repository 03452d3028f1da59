// Opening a file, folder or web address with the desktop's own program ("xdg-open"),
// started from an argument vector and not waited for. Tests replace the launcher.
#pragma once

#include <functional>
#include <string_view>

#include "winlayer/src/process.h"
#include "winlayer/src/result.h"

namespace winlayer {

// Starts the program described by the launch record without waiting for it; the error is an errno value.
using ShellLauncher = std::function<Result<void, int>(const ProcessSpec& launch)>;

// The target reaches the opener as one argument, whatever it holds.
Result<void, int> shell_open(std::string_view target);
// Replaces the launcher (none: the real one); returns the previous one.
ShellLauncher set_shell_launcher(ShellLauncher launcher);

}  // namespace winlayer
