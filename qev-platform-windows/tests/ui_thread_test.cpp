/*
 * Tests run_ui_thread's exit codes and error boxes using startup hooks that run on the UI thread
 * while the main window is made. It also checks the thread's name and stack size, and how
 * install_logger routes messages to standard error and the debugger sink in separate death-test
 * processes. set_startup_hook is process-wide, so each test that sets a hook resets it to a no-op
 * at its end.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "qev-platform-windows/src/app.h"
#include "qev-platform-windows/src/surface.h"
#include "winlayer/src/system.h"
#include "winlayer/src/thread.h"

namespace qev_platform_windows::app {
namespace {

// Hooks run on the UI thread while the main window is made: they stand in for what would end
// the message loop or keep the window from being made.
void quit_with_5(NativeViewRegistry&) { winlayer::post_quit_message(5); }
void quit_with_0(NativeViewRegistry&) { winlayer::post_quit_message(0); }
void refuse_window(NativeViewRegistry&) { winlayer::unregister_class("QevWindow"); }
void fail_unrecovered(NativeViewRegistry&) { throw std::runtime_error("unrecovered"); }

struct HookCase {
  StartupHook hook;
  int code;
  const char* box;  // the error box expected, or null
};

TEST(UiThread, ExitCodes) {
  // Quit code 0 exits with 0 and any other quit code with 1. A missing window class exits with 1
  // and shows one error box; an uncaught exception exits with 1 and shows none.
  const HookCase cases[] = {
      {quit_with_0, 0, nullptr},
      {quit_with_5, 1, nullptr},
      {refuse_window, 1, "Cannot open a window: the window class `QevWindow` is not registered"},
      {fail_unrecovered, 1, nullptr},
  };
  for (const auto& c : cases) {
    // The recorded boxes are cleared so each case sees only its own.
    winlayer::clear_message_boxes();
    set_startup_hook(c.hook);
    AppConfig config = default_host_config();
    config.name = "Notes";
    EXPECT_EQ(run_ui_thread(qev_engine::AppBundle{}, std::move(config)), c.code);
    auto boxes = winlayer::message_boxes_shown();
    if (c.box) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, c.box);
      EXPECT_EQ(boxes[0].caption, "qev");
      EXPECT_EQ(boxes[0].flags, winlayer::MB_ICONERROR);
      EXPECT_EQ(boxes[0].owner, 0u);
    } else {
      EXPECT_TRUE(boxes.empty());
    }
  }
  set_startup_hook([](NativeViewRegistry&) {});
}

TEST(UiThread, ThreadNameAndWindow) {
  static std::string seen_name;
  static std::size_t seen_stack = 0;
  set_startup_hook([](NativeViewRegistry& r) {
    seen_name = winlayer::current_thread_name();
    pthread_attr_t attr;
    // pthread_getattr_np reads the attributes of the running thread, so this is the UI thread's
    // real stack size.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen_stack);
      pthread_attr_destroy(&attr);
    }
    EXPECT_TRUE(r.views->empty());
    winlayer::post_quit_message(0);
  });
  AppConfig config = default_host_config();
  config.name = "Notes";
  EXPECT_EQ(run_ui_thread(qev_engine::AppBundle{}, std::move(config)), 0);
  EXPECT_EQ(seen_name, "qev-ui");
  // 8u << 20 is 8 MiB, that is 8388608 bytes.
  EXPECT_EQ(seen_stack, 8u << 20);
  set_startup_hook([](NativeViewRegistry&) {});
}

// The logger's flag is set once per process: each mode runs in a process of its own.
void log_in_mode(bool verbose, bool with_sink) {
  static std::string captured;
  if (with_sink) winlayer::set_debug_output_sink([](std::string_view s) { captured += s; });
  install_logger(verbose);
  // The second call has no effect: the mode set first holds.
  install_logger(!verbose);  // later calls change nothing
  QEV_INFO("qev_platform_windows::app", "info {}", 1);
  QEV_INFO("json", "not the console");
  QEV_INFO("js", "console");
  QEV_WARN("qev_core::element::prop", "warned");
  QEV_DEBUG("js", "never");
  // Written after the log lines, so the regexes find the sink's capture between the pipes at the
  // end.
  std::fprintf(stderr, "|debugger:%s|", captured.c_str());
  std::fflush(stderr);
  // Exits here so EXPECT_EXIT sees code 0 and the logger state never reaches other tests.
  std::exit(0);
}

TEST(AppLoggerDeathTest, DevelopmentModeCopiesToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Verbose mode writes every info and warning line to standard error and the same lines to the
  // sink; the debug line appears in neither.
  EXPECT_EXIT(log_in_mode(true, true), ::testing::ExitedWithCode(0),
              "^INFO qev_platform_windows::app: info 1\nINFO json: not the console\nINFO js: "
              "console\nWARN qev_core::element::prop: warned\n\\|debugger:INFO "
              "qev_platform_windows::app: info 1\nINFO json: not the console\nINFO js: "
              "console\nWARN qev_core::element::prop: warned\n\\|$");
}

TEST(AppLoggerDeathTest, NormalModeWritesOnlyTheDebuggerOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Normal mode writes nothing to standard error and sends only the "js" info and the warning to
  // the sink.
  EXPECT_EXIT(log_in_mode(false, true), ::testing::ExitedWithCode(0),
              "^\\|debugger:INFO js: console\nWARN qev_core::element::prop: warned\n\\|$");
}

TEST(AppLoggerDeathTest, DebuggerOutputOnStandardErrorIsNotDoubled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no sink installed the capture stays empty, and each line appears on standard error once.
  EXPECT_EXIT(log_in_mode(true, false), ::testing::ExitedWithCode(0),
              "^INFO qev_platform_windows::app: info 1\nINFO json: not the console\nINFO js: "
              "console\nWARN qev_core::element::prop: warned\n\\|debugger:\\|$");
}

}  // namespace
}  // namespace qev_platform_windows::app
