/*
 * Runs one external program with standard input closed and both output streams piped, and watches
 * it from the caller's thread. Two helper threads read the pipes: one discards standard output so
 * the child is not held up by a full pipe, and the other turns each error line into text and sends
 * it over a channel. The calling loop waits for lines at most 100 ms at a time, so the stop flag
 * is read at least that often. It passes each line to on_line and keeps the last few non-blank
 * lines for a failure message.
 */
#include "app/src/tool.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>

#include "archive/src/text.h"
#include "download/src/output.h"
#include "winlayer/src/channel.h"
#include "winlayer/src/process.h"

namespace app::tool {

namespace {

// Reads until end of file or an error, retrying reads cut short by a signal; the data is thrown
// away.
void drain_output(winlayer::Fd fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void read_error_lines(winlayer::Fd fd, winlayer::Sender<std::string> lines) {
  winlayer::LineReader reader(std::move(fd), 8192);
  std::string raw;
  while (reader.read_line(raw) == winlayer::LineReader::Status::Data) {
    // Without its LF, invalid UTF-8 replaced, trailing CRs dropped: the rule yt-dlp lines
    // follow too.
    if (lines.send(download::output_line_text(raw))) break;  // the runner has gone
  }
}

// Example: a tail of "a" and "b" gives "a b"; an empty tail gives an empty string.
std::string join_tail(const std::deque<std::string>& tail) {
  std::string out;
  for (const auto& line : tail) {
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

}  // namespace

winlayer::Result<ToolOutcome, int> run_tool(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            const std::atomic<bool>& stop,
                                            const std::function<void(std::string_view)>& on_line) {
  winlayer::ProcessSpec launch;
  launch.program = program;
  launch.args = arguments;
  launch.stdin_mode = winlayer::Stdio::Null;
  launch.stdout_mode = winlayer::Stdio::Pipe;
  launch.stderr_mode = winlayer::Stdio::Pipe;
  auto started = winlayer::spawn_process(launch);
  if (!started) return winlayer::err(started.error());
  winlayer::Child child = std::move(started).value();

  std::thread output(drain_output, child.take_stdout());
  auto [sender, receiver] = winlayer::channel<std::string>();
  std::thread errors(read_error_lines, child.take_stderr(), std::move(sender));

  std::deque<std::string> tail;
  for (;;) {
    winlayer::RecvError why = winlayer::RecvError::Timeout;
    auto line = receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                                    &why);
    if (line) {
      on_line(*line);
      if (!archive::trim_white(*line).empty()) {
        tail.push_back(std::move(*line));
        // At most kErrorTailLines lines are kept, the oldest dropped first: after six non-blank
        // lines the tail holds lines three to six.
        if (tail.size() > kErrorTailLines) tail.pop_front();
      }
    } else if (why == winlayer::RecvError::Disconnected) {
      break;
    }
    if (stop.load()) {
      // Stands in for "taskkill /PID <pid> /T /F", then the direct termination. Failures
      // change nothing: the run counts as stopped either way.
      (void)child.kill_tree();
      (void)child.kill();
      (void)child.wait();
      receiver.close();
      // The readers end once the pipes close; nothing of theirs is needed any more.
      output.detach();
      errors.detach();
      return ToolOutcome(Stopped{});
    }
  }

  // The wait comes first; the reader threads end once the child's pipes close, so the joins then
  // return.
  auto status = child.wait();
  output.join();
  errors.join();
  if (!status) return winlayer::err(status.error());
  if (!status->success()) return ToolOutcome(Failed{join_tail(tail)});
  return ToolOutcome(Done{});
}

// Empty and relative entries are dropped and the rest are rebuilt with ':'. Example:
// "/usr/bin::bin:/opt/w" becomes "/usr/bin:/opt/w"; when no entry is absolute, nothing is searched
// at all.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  auto path = winlayer::environment_variable("PATH");
  if (!path) return std::nullopt;
  std::string absolute_only;
  for (const auto& dir : winlayer::split_search_path(*path)) {
    if (!dir.is_absolute()) continue;
    if (!absolute_only.empty()) absolute_only += ':';
    absolute_only += dir.string();
  }
  if (absolute_only.empty()) return std::nullopt;
  return winlayer::find_program(name, absolute_only);
}

}  // namespace app::tool
