// Message boxes, debugger output and the compositor's frame pacing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "winlayer/src/result.h"
#include "winlayer/src/window.h"

namespace winlayer {

inline constexpr std::uint32_t MB_OK = 0x0;
inline constexpr std::uint32_t MB_ICONERROR = 0x10;

struct MessageBoxRecord {
  Hwnd owner;
  std::string text;
  std::string caption;
  std::uint32_t flags;
};

// Headless: the box goes to standard error as "caption: text" and is recorded; answers IDOK.
int message_box(Hwnd owner, std::string_view text, std::string_view caption, std::uint32_t flags);
std::vector<MessageBoxRecord> message_boxes_shown();
void clear_message_boxes();

// The debugger output: standard error, or the sink a test installs.
void output_debug_string(std::string_view text);
void set_debug_output_sink(std::function<void(std::string_view)> sink);

// True while debugger output goes to standard error (no sink installed).
bool debug_output_is_stderr();

// Process set-up calls of the desktop that mean nothing here: each succeeds and leaves a
// debug record.
bool set_process_dpi_awareness_per_monitor_v2();
bool ole_initialize();
void ole_uninitialize();
bool set_current_process_explicit_app_user_model_id(std::string_view id);

// Headless stand-in for the user closing the windows: once installed, an interrupt or a
// termination request (SIGINT, SIGTERM) posts WM_CLOSE to every top-level window; with no
// window yet it ends the process as the signal would. Installing twice changes nothing.
void close_windows_on_interrupt();

// The compositor's frame clock: blocks until the next 16,666,667 ns tick of the monotonic
// clock. A test can make it fail at once instead.
inline constexpr std::int64_t kCompositorPeriodNs = 16'666'667;
Result<void, std::string> dwm_flush();
void set_dwm_flush_failure(bool fail);

}  // namespace winlayer
