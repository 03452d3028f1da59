#include "winlayer/src/system.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace winlayer {

namespace {
std::mutex g_box_mutex;
std::vector<MessageBoxRecord> g_boxes;
std::mutex g_sink_mutex;
std::function<void(std::string_view)> g_sink;
std::atomic<bool> g_flush_fails{false};

void to_stderr(std::string_view text) {
  // An absent or closed standard error is not a failure of the caller.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

int message_box(Hwnd owner, std::string_view text, std::string_view caption, std::uint32_t flags) {
  {
    std::lock_guard lk(g_box_mutex);
    g_boxes.push_back(MessageBoxRecord{owner, std::string(text), std::string(caption), flags});
  }
  std::string line(caption);
  line += ": ";
  line += text;
  line += '\n';
  to_stderr(line);
  return 1;  // IDOK
}

std::vector<MessageBoxRecord> message_boxes_shown() {
  std::lock_guard lk(g_box_mutex);
  return g_boxes;
}

void clear_message_boxes() {
  std::lock_guard lk(g_box_mutex);
  g_boxes.clear();
}

void output_debug_string(std::string_view text) {
  {
    std::lock_guard lk(g_sink_mutex);
    if (g_sink) {
      g_sink(text);
      return;
    }
  }
  to_stderr(text);
}

void set_debug_output_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(g_sink_mutex);
  g_sink = std::move(sink);
}

Result<void, std::string> dwm_flush() {
  if (g_flush_fails.load()) return err(std::string("the compositor is not running"));
  using namespace std::chrono;
  auto now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  auto next = (now / kCompositorPeriodNs + 1) * kCompositorPeriodNs;
  std::this_thread::sleep_until(steady_clock::time_point(nanoseconds(next)));
  return {};
}

void set_dwm_flush_failure(bool fail) { g_flush_fails.store(fail); }

}  // namespace winlayer
