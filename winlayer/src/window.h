// Windows, window classes and per-thread message queues in place of the system's window
// manager. Headless: windows exist as records with a window procedure and a queue; nothing
// is shown. A window belongs to the thread that created it, and messages posted to it go to
// that thread's queue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winlayer/src/result.h"

namespace winlayer {

using Hwnd = std::uint64_t;  // 0 is no window; handles are never reused
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;
using WndProc = LResult (*)(Hwnd, std::uint32_t, WParam, LParam);

inline constexpr std::uint32_t WM_NULL = 0x0000;
inline constexpr std::uint32_t WM_CREATE = 0x0001;
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_SIZE = 0x0005;
inline constexpr std::uint32_t WM_PAINT = 0x000F;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_NCCREATE = 0x0081;
inline constexpr std::uint32_t WM_NCDESTROY = 0x0082;
inline constexpr std::uint32_t WM_TIMER = 0x0113;
inline constexpr std::uint32_t WM_USER = 0x0400;
inline constexpr std::uint32_t WM_APP = 0x8000;

// Last-error codes that callers may inspect.
inline constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr std::uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr std::uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr std::uint32_t ERROR_WINDOW_OF_OTHER_THREAD = 1408;

struct Msg {
  Hwnd hwnd = 0;
  std::uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
};

struct WndClass {
  std::string name;
  WndProc proc = nullptr;
};

struct CreateWindowParams {
  std::string class_name;
  std::string title;
  Hwnd parent = 0;
  bool message_only = false;  // receives posted messages only; never counted as top-level
  int width = 0;
  int height = 0;
  void* create_param = nullptr;  // lParam of WM_NCCREATE and WM_CREATE
};

// The last error of the calling thread, set by the calls below when they fail.
std::uint32_t get_last_error();

bool register_class(const WndClass& cls);
bool unregister_class(std::string_view name);

// Sends WM_NCCREATE and WM_CREATE to the new window's procedure; a procedure that answers
// WM_NCCREATE with 0 or WM_CREATE with -1 refuses the window.
Result<Hwnd, std::string> create_window(const CreateWindowParams& params);
// Sends WM_DESTROY, destroys the children, then WM_NCDESTROY. Messages still queued for the
// window are dropped. When the last top-level window of a thread is gone, WM_QUIT with
// code 0 is posted to that thread.
bool destroy_window(Hwnd hwnd);
bool is_window(Hwnd hwnd);

// Queues a message for the window's thread; false (ERROR_INVALID_WINDOW_HANDLE) when the
// window does not exist or has been destroyed.
bool post_message(Hwnd hwnd, std::uint32_t msg, WParam w, LParam l);
// Calls the window procedure at once; only from the window's own thread.
LResult send_message(Hwnd hwnd, std::uint32_t msg, WParam w, LParam l);
// WM_QUIT is retrieved once the posted messages before it are handled.
void post_quit_message(int code);

// Blocks until a message: 0 for WM_QUIT (its code in wparam), 1 for any other message.
int get_message(Msg& out);
// Takes a message if one is ready; WM_QUIT included.
bool peek_message(Msg& out);
void translate_message(const Msg& msg);
LResult dispatch_message(const Msg& msg);
LResult def_window_proc(Hwnd hwnd, std::uint32_t msg, WParam w, LParam l);

// Timers post WM_TIMER (wparam: the id) to their window when due and nothing else is queued.
bool set_timer(Hwnd hwnd, std::uintptr_t id, std::uint32_t elapse_ms);
bool kill_timer(Hwnd hwnd, std::uintptr_t id);

// Marks the whole client area invalid: one WM_PAINT follows once no posted message is
// waiting, however often the window was invalidated before it.
bool invalidate_rect(Hwnd hwnd, bool erase);

// Every live top-level window of the process, oldest first.
std::vector<Hwnd> top_level_windows();

// Per-window data slot of the window procedure's own.
LParam set_window_user_data(Hwnd hwnd, LParam value);
LParam get_window_user_data(Hwnd hwnd);

bool show_window(Hwnd hwnd, bool show);
bool update_window(Hwnd hwnd);
bool is_window_visible(Hwnd hwnd);
std::string window_title(Hwnd hwnd);
bool set_window_title(Hwnd hwnd, std::string_view title);

}  // namespace winlayer
