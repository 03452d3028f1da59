// Runs one external command-line tool: its error-stream lines reach the caller as they
// come, a failed run reports its last meaningful error lines, and a stop ends the tool
// together with every process it started.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "winlayer/src/result.h"

namespace app::tool {

struct Done {
  bool operator==(const Done&) const = default;
};
// Exited with a non-zero code (or was ended by a signal); the last non-blank error lines,
// oldest first, joined by single spaces.
struct Failed {
  std::string tail;
  bool operator==(const Failed&) const = default;
};
// The stop flag was seen; the tool's process tree was ended.
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
using ToolOutcome = std::variant<Done, Failed, Stopped>;

inline constexpr std::size_t kErrorTailLines = 4;

// Blocks for the whole run. The error is the errno of a failed start or a failed wait.
// `on_line` runs on the calling thread, once per error-stream line, in order.
winlayer::Result<ToolOutcome, int> run_tool(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            const std::atomic<bool>& stop,
                                            const std::function<void(std::string_view)>& on_line);

// The first executable file `name` in an absolute folder of PATH, as an absolute path.
// Empty and relative entries are passed over: a tool is never picked up from whatever
// folder the program happens to run in.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace app::tool
