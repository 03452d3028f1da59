/*
 * Tests run_tool and find_on_path by running /bin/sh scripts as real child processes. run_sh
 * collects each reported line of standard error next to the outcome. read_pid and process_gone
 * poll a pid file and /proc for up to about two seconds, so the stop tests can find a backgrounded
 * grandchild and confirm it ended. Each stop test sets the shared atomic flag from a second thread
 * while run_tool is still running.
 */
#include "app/src/tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/tests/support.h"

namespace app::tool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::ScopedEnv;
using app::testing::TempDir;

struct Run {
  // Starts as an error only so that the struct can be built; run_sh always overwrites it.
  winlayer::Result<ToolOutcome, int> result = winlayer::err(0);
  std::vector<std::string> lines;
};

Run run_sh(const std::string& script, const std::atomic<bool>& stop) {
  Run r;
  // The callback adds to r.lines while run_tool is still running, so every reported line lands in
  // order.
  r.result = run_tool("/bin/sh", {"-c", script}, stop,
                      [&](std::string_view line) { r.lines.emplace_back(line); });
  return r;
}

// Gone, or a zombie that only waits to be reaped by whoever adopted it.
bool process_gone(pid_t pid) {
  // Up to 200 tries 10 ms apart, about two seconds in all.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The state letter follows ") " after the command name. rfind copes with a ')' inside the
    // name: for "42 (sleep) Z 1", ')' is at 9 and text[11] is 'Z'.
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The tail joins the last four non-blank error lines with spaces, so "one two three four five six"
// gives "three four five six". Trailing returns are cut from each line, a final unterminated line
// still counts, and an invalid byte becomes the replacement character.
TEST(RunTool, OutcomesLinesAndErrorTail) {
  struct Case {
    const char* name;
    std::string script;
    ToolOutcome outcome;
    std::vector<std::string> lines;
  } cases[] = {
      {"silent success", "exit 0", Done{}, {}},
      {"silent failure", "exit 1", Failed{""}, {}},
      {"last four non-blank lines",
       "printf 'one\\ntwo\\n\\nthree\\nfour\\n  \\nfive\\nsix\\n' >&2; exit 1",
       Failed{"three four five six"},
       {"one", "two", "", "three", "four", "  ", "five", "six"}},
      {"returns and a line without line feed",
       "printf 'a\\r\\r\\nb\\rc\\nlast' >&2; exit 2", Failed{"a b\rc last"},
       {"a", "b\rc", "last"}},
      {"blank lines stay out of the tail", "printf ' \\t \\n' >&2; exit 1", Failed{""},
       {" \t "}},
      {"invalid utf-8", "printf 'x\\377y\\n' >&2; exit 0", Done{}, {"x\xEF\xBF\xBDy"}},
      {"ended by a signal", "kill -9 $$", Failed{""}, {}},
      // Standard output is drained and thrown away, so the tool never stalls on it.
      {"much standard output", "head -c 8000000 /dev/zero; echo done >&2", Done{}, {"done"}},
  };
  std::atomic<bool> stop{false};
  for (const auto& c : cases) {
    auto r = run_sh(c.script, stop);
    ASSERT_TRUE(r.result.ok()) << c.name;
    EXPECT_EQ(*r.result, c.outcome) << c.name;
    EXPECT_EQ(r.lines, c.lines) << c.name;
  }
}

TEST(RunTool, ProgramThatCannotStartIsAnError) {
  std::atomic<bool> stop{false};
  bool called = false;
  // No process starts, so the callback never runs and the error is the raw errno value.
  auto r = run_tool("/nonexistent/tool", {}, stop, [&](std::string_view) { called = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ENOENT);
  EXPECT_FALSE(called);
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(RunTool, StopEndsASilentToolAndItsChildrenQuickly) {
  TempDir dir;
  const fs::path pid_file = dir.path / "grandchild";
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    read_pid(pid_file);
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // The shell backgrounds a sleep, writes that sleep's pid, then sleeps itself. A Stopped outcome
  // within two seconds, with the grandchild gone, shows the stop reaches the shell's children too.
  auto r = run_sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started >&2; sleep 30",
                  stop);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(*r.result, ToolOutcome(Stopped{}));
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(process_gone(read_pid(pid_file)));
}

TEST(RunTool, StopWhileAChildStillHoldsTheErrorStream) {
  // The tool itself has exited; a process it started keeps the stream open. A stop still
  // ends that process and the run counts as stopped.
  TempDir dir;
  const fs::path pid_file = dir.path / "grandchild";
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    read_pid(pid_file);
    // The delay lets the shell exit first, so the stop lands while only the grandchild holds the
    // stream.
    std::this_thread::sleep_for(150ms);
    stop = true;
  });
  auto r = run_sh("sleep 30 & echo $! > '" + pid_file.string() + "'; exit 0", stop);
  stopper.join();
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(*r.result, ToolOutcome(Stopped{}));
  EXPECT_TRUE(process_gone(read_pid(pid_file)));
}

TEST(RunTool, StopAfterTheErrorStreamClosedHasNoEffect) {
  std::atomic<bool> stop{false};
  std::thread stopper;
  // The stream closes right after its one line; the stop comes well after that.
  auto r = run_tool("/bin/sh", {"-c", "echo bye >&2; exec 2>&-; sleep 0.5; exit 3"}, stop,
                    [&](std::string_view) {
                      // The timer starts on the single error line. The expected Failed outcome
                      // with the tail "bye" shows the run waits for the exit code and ignores the
                      // late stop.
                      stopper = std::thread([&] {
                        std::this_thread::sleep_for(150ms);
                        stop = true;
                      });
                    });
  stopper.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ToolOutcome(Failed{"bye"}));
}

TEST(FindOnPath, OnlyAbsoluteFoldersAreSearched) {
  TempDir dir;
  fs::create_directories(dir.path / "bin");
  const fs::path tool = dir.path / "bin" / "some-tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::permissions(tool, fs::perms::owner_all);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path / "bin");
  {
    // Only the last, absolute entry finds the tool. The empty entry, ".", the relative "bin" and
    // the missing folder are all passed over, even though "." is the tool's own folder.
    ScopedEnv path("PATH", ":bin:.:/nonexistent:" + (dir.path / "bin").string());
    EXPECT_EQ(find_on_path("some-tool"), tool);
  }
  {
    // The tool lies in the current folder, but only relative entries name that folder.
    ScopedEnv path("PATH", ":.:bin");
    EXPECT_EQ(find_on_path("some-tool"), std::nullopt);
  }
  {
    // With PATH unset, nothing is found.
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(find_on_path("some-tool"), std::nullopt);
  }
  // Restores the working folder that the test changed at its start.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace app::tool
