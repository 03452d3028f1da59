#include "winlayer/src/system.h"

#include "winlayer/src/log.h"
#include "winlayer/src/thread.h"

#include <fcntl.h>
#include <signal.h>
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
    // A zero or failed write ends the output silently and drops the rest of the text.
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
      // The sink runs with the mutex held, so it must not call output_debug_string or
      // set_debug_output_sink itself.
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

bool debug_output_is_stderr() {
  std::lock_guard lk(g_sink_mutex);
  return !g_sink;
}

namespace {
constexpr const char* kSystemTarget = "winlayer::system";
int g_close_pipe[2] = {-1, -1};

void on_close_signal(int sig) {
  const char b = static_cast<char>(sig);
  // Async-signal-safe; a full pipe already holds a pending close.
  [[maybe_unused]] auto n = ::write(g_close_pipe[1], &b, 1);
}
}  // namespace

bool set_process_dpi_awareness_per_monitor_v2() {
  QEV_DEBUG(kSystemTarget, "DPI awareness: nothing to declare here");
  return true;
}

bool ole_initialize() {
  QEV_DEBUG(kSystemTarget, "OLE: nothing to initialise here");
  return true;
}

void ole_uninitialize() { QEV_DEBUG(kSystemTarget, "OLE: nothing to uninitialise here"); }

bool set_current_process_explicit_app_user_model_id(std::string_view id) {
  QEV_DEBUG(kSystemTarget, "app user model id {}: not used here", id);
  return true;
}

void close_windows_on_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // If the pipe or the watcher thread cannot be made, no handler is installed and both signals
    // keep their default action.
    if (::pipe2(g_close_pipe, O_CLOEXEC) != 0) return;
    auto watcher = NamedThread::spawn("qev-signals", kDefaultStack, [] {
      char b;
      while (::read(g_close_pipe[0], &b, 1) == 1) {
        auto windows = top_level_windows();
        if (windows.empty()) {
          // Nothing to close yet: the request ends the process the usual way.
          ::signal(b, SIG_DFL);
          ::raise(b);
        }
        for (Hwnd h : windows) post_message(h, WM_CLOSE, 0, 0);
      }
    });
    if (!watcher) return;
    watcher.value().detach();
    struct sigaction sa = {};
    sa.sa_handler = on_close_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by the handler resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  });
}

Result<void, std::string> dwm_flush() {
  if (g_flush_fails.load()) return err(std::string("the compositor is not running"));
  using namespace std::chrono;
  auto now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  // This is the next multiple of the period strictly after now. At now = 50,000,000 ns, 50,000,000
  // / 16,666,667 = 2, so the wait ends at 3 × 16,666,667 = 50,000,001; a call made exactly on a
  // tick waits a whole period.
  auto next = (now / kCompositorPeriodNs + 1) * kCompositorPeriodNs;
  std::this_thread::sleep_until(steady_clock::time_point(nanoseconds(next)));
  return {};
}

void set_dwm_flush_failure(bool fail) { g_flush_fails.store(fail); }

}  // namespace winlayer
