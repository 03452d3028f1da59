/*
 * Tests locate_ytdlp and ytdlp_command. locate_ytdlp finds the program, and any cookies file, from
 * a setting, the USERPROFILE or HOME profile folder, and PATH. ytdlp_command starts the program
 * with fixed leading arguments and UTF-8 environment variables, and passes each output line to a
 * handler. It maps exit codes and the tail of standard error to errors, and ends the whole process
 * tree when the stop flag is raised. EnvGuard sets the variables for each case, and run_fake
 * scripts one fake run, gathering the lines it passes to the handler.
 */
#include "download/src/ytdlp.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "download/tests/fake.h"
#include "winlayer/tests/scoped_env.h"

namespace download {
namespace {

using namespace download::testing;
using namespace std::chrono_literals;

using winlayer::testing::EnvGuard;

// Owner read, write and execute make the file count as a program.
void make_program(const fs::path& p) {
  fs::create_directories(p.parent_path());
  write_text(p, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
}

TEST(LocateYtdlp, SettingsHomeAndPath) {
  TempDir dir;
  const fs::path profile = dir.path / "profile", home = dir.path / "home";
  const fs::path in_profile = profile / ".local" / "bin" / "yt-dlp";
  const fs::path in_home = home / ".local" / "bin" / "yt-dlp";
  const fs::path bin1 = dir.path / "bin1", bin2 = dir.path / "bin2";
  make_program(in_profile);
  make_program(in_home);
  make_program(bin2 / "yt-dlp");
  fs::create_directories(bin1 / "yt-dlp");  // a folder of that name does not count
  write_text(dir.path / "cookies.txt", "# Netscape HTTP Cookie File\n");
  const std::string cookies = (dir.path / "cookies.txt").string();
  // The PATH entries are joined with a colon: bin1 holds only a folder, and bin2 holds the
  // program.
  const std::string path_value = bin1.string() + ":" + bin2.string();

  struct Case {
    const char* what;
    std::optional<std::string> configured, cookies, userprofile, home_var, path;
    DownloadResult<Ytdlp> expected;
  } cases[] = {
      {"a cookies folder is missing even when the program setting is wrong", "/nowhere/yt-dlp",
       dir.path.string(), std::nullopt, std::nullopt, std::nullopt, winlayer::err(CookiesMissing{dir.path})},
      {"a missing cookies file", std::nullopt, "/nowhere/c.txt", profile.string(), std::nullopt, std::nullopt,
       winlayer::err(CookiesMissing{"/nowhere/c.txt"})},
      {"a configured folder is not searched past", bin1.string(), std::nullopt, profile.string(), std::nullopt,
       path_value, winlayer::err(NotFound{bin1})},
      {"a configured missing file", "/nowhere/yt-dlp", std::nullopt, profile.string(), std::nullopt, path_value,
       winlayer::err(NotFound{fs::path("/nowhere/yt-dlp")})},
      {"a configured file is taken unchanged", in_home.string(), cookies, profile.string(), std::nullopt,
       std::nullopt, Ytdlp{in_home, fs::path(cookies)}},
      {"the profile folder comes before PATH", std::nullopt, std::nullopt, profile.string(), home.string(),
       path_value, Ytdlp{in_profile, std::nullopt}},
      {"HOME stands in for an unset USERPROFILE", std::nullopt, cookies, std::nullopt, home.string(), path_value,
       Ytdlp{in_home, fs::path(cookies)}},
      {"with USERPROFILE set HOME is not used", std::nullopt, std::nullopt, bin1.string(), home.string(),
       std::nullopt, winlayer::err(NotFound{})},
      {"PATH in order, folders passed over", std::nullopt, std::nullopt, bin1.string(), std::nullopt, path_value,
       Ytdlp{bin2 / "yt-dlp", std::nullopt}},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", winlayer::err(NotFound{})},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("USERPROFILE", c.userprofile);
    env.set("HOME", c.home_var);
    env.set("PATH", c.path);
    auto got = locate_ytdlp(c.configured, c.cookies);
    ASSERT_EQ(got.ok(), c.expected.ok()) << c.what;
    if (got.ok()) {
      EXPECT_EQ(*got, *c.expected) << c.what;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.what;
    }
  }
}

// An empty PATH entry, here after the colon, searches the current folder.
TEST(LocateYtdlp, EmptyPathEntryMeansTheCurrentFolder) {
  TempDir dir;
  make_program(dir.path / "yt-dlp");
  EnvGuard env;
  env.set("USERPROFILE", std::nullopt);
  env.set("HOME", std::nullopt);
  env.set("PATH", "/nowhere:");
  auto old = fs::current_path();
  fs::current_path(dir.path);
  auto got = locate_ytdlp(std::nullopt, std::nullopt);
  // The old folder is restored before any ASSERT can return early from the test.
  fs::current_path(old);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->exe, dir.path / "yt-dlp") << "located programs are started by absolute path";
}

TEST(YtdlpCommand, CommandLineAndEnvironment) {
  FakeYtdlp fake;
  fake.script({run_of({})});
  std::atomic<bool> stop{false};
  TempDir dir;
  const fs::path cookies = dir.path / "my cookies.txt";
  write_text(cookies, "x");
  ASSERT_TRUE(ytdlp_command(fake.ytdlp(), {"-J", "--", "a folder/with space %(x)s"}, stop, {}).ok());
  ASSERT_TRUE(ytdlp_command(fake.ytdlp(cookies), {"x"}, stop, {}).ok());
  EXPECT_EQ(fake.argv(0), (std::vector<std::string>{"--no-plugin-dirs", "--no-warnings", "--no-playlist",
                                                     "--encoding", "utf-8", "-J", "--",
                                                     "a folder/with space %(x)s"}));
  EXPECT_EQ(fake.argv(1), (std::vector<std::string>{"--no-plugin-dirs", "--no-playlist", "--encoding", "utf-8",
                                                     "--cookies", cookies.string(), "x"}));
  auto env = fake.runs()[0]["env"];
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env["PYTHONUTF8"], "1");
  // QEV_FAKE_SCENARIO reaches the fake, so the rest of the environment is inherited. The working
  // folder is inherited too.
  EXPECT_EQ(env["QEV_FAKE_SCENARIO"], (fake.folder() / "scenario.json").string()) << "the rest is inherited";
  EXPECT_EQ(fake.runs()[0]["cwd"], fs::current_path().string());
}

TEST(YtdlpCommand, ProgramThatCannotStart) {
  TempDir dir;
  write_text(dir.path / "yt-dlp", "not a program");  // no execute permission
  std::atomic<bool> stop{false};
  int calls = 0;
  // The handler counts calls, to show that no line is delivered when start fails.
  auto got = ytdlp_command(Ytdlp{dir.path / "yt-dlp", std::nullopt}, {}, stop, [&](std::string_view) { ++calls; });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadError(CouldNotStart{IoError::from_code(EACCES)}));
  // The message puts the OS error text together with its number.
  EXPECT_EQ(download_error_message(got.error()), "yt-dlp could not start: Permission denied (os error 13)");
  EXPECT_EQ(calls, 0);
}

struct Outcome {
  DownloadResult<void> result;
  std::vector<std::string> lines;
};

// after_line sees the lines so far and the stop flag, so a test can raise stop after a chosen
// line. stop_at_start raises it before the run begins.
Outcome run_fake(FakeYtdlp& fake, std::vector<json> steps, int exit_code,
                 std::function<void(std::vector<std::string>&, std::atomic<bool>&)> after_line = {},
                 bool stop_at_start = false) {
  fake.script({run_of(std::move(steps), exit_code)});
  std::atomic<bool> stop{stop_at_start};
  std::vector<std::string> lines;
  auto result = ytdlp_command(fake.ytdlp(), {}, stop, [&](std::string_view line) {
    lines.emplace_back(line);
    if (after_line) after_line(lines, stop);
  });
  return {std::move(result), std::move(lines)};
}

TEST(YtdlpOutput, LinesAsTheHandlerSeesThem) {
  FakeYtdlp fake;
  auto got = run_fake(fake,
                      {out("abc\r\r"), out("\r"), out(""), out("a\rb"), {{"out", "x\u00ffy"}, {"latin1", true}},
                       out("  lead and trail  "), {{"out", "last"}, {"newline", false}}},
                      0);
  ASSERT_TRUE(got.result.ok());
  // Trailing CRs are stripped, so "abc\r\r" gives "abc" and a lone "\r" gives an empty line. A CR
  // inside a line stays. An invalid byte becomes U+FFFD, edge spaces are kept, and a final line
  // without a newline is still delivered.
  EXPECT_EQ(got.lines, (std::vector<std::string>{"abc", "", "", "a\rb", "x\xEF\xBF\xBDy", "  lead and trail  ",
                                                  "last"}));
}

TEST(YtdlpOutput, ExitCodesAndErrorTail) {
  // 4999 e's plus the newline make 5000 bytes, and the last 4000 of them are 3999 e's and "\n".
  std::string long_err(4999, 'e');
  std::string accents;
  // 2500 two-byte é's plus the newline make 5001 bytes. The last 4000 start at byte 1001, the
  // second half of one é, which becomes U+FFFD before substr(1002).
  for (int i = 0; i < 2500; ++i) accents += "\u00e9";
  struct Case {
    const char* what;
    std::vector<json> steps;
    int exit_code;
    DownloadResult<void> expected;
  } cases[] = {
      {"success despite standard error", {err("ERROR: ignored")}, 0, {}},
      {"failure without standard error", {}, 1, winlayer::err(Failed{""})},
      {"a short tail is kept whole", {err("123456789")}, 2, winlayer::err(Failed{"123456789\n"})},
      {"the last 4000 bytes", {err(long_err)}, 1, winlayer::err(Failed{std::string(3999, 'e') + "\n"})},
      {"a cut inside a character", {err(accents)}, 1, winlayer::err(Failed{"\xEF\xBF\xBD" + accents.substr(1002) + "\n"})},
  };
  for (const auto& c : cases) {
    FakeYtdlp fake;
    auto got = run_fake(fake, c.steps, c.exit_code);
    ASSERT_EQ(got.result.ok(), c.expected.ok()) << c.what;
    if (!got.result.ok()) {
      EXPECT_EQ(got.result.error(), c.expected.error()) << c.what;
    }
  }
}

TEST(YtdlpOutput, ClosedOutputOfARunningProgramIsWaitedFor) {
  FakeYtdlp fake;
  auto start = std::chrono::steady_clock::now();
  // Closing stdout early does not end the run. The command still waits out the 300 ms sleep.
  auto got = run_fake(fake, {out("a"), {{"close_stdout", true}}, sleep_ms(300)}, 0);
  EXPECT_TRUE(got.result.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(got.lines, std::vector<std::string>{"a"});
}

TEST(YtdlpStop, TakesEffectRightAfterTheHandledLine) {
  FakeYtdlp fake;
  std::vector<json> steps;
  for (int i = 0; i < 20; ++i) {
    steps.push_back(out("line " + std::to_string(i)));
    steps.push_back(sleep_ms(10));
  }
  auto got = run_fake(fake, steps, 0, [](auto& lines, auto& stop) {
    // The stop is raised inside the handler for the third line, so no later line is delivered.
    if (lines.size() == 3) stop = true;
  });
  ASSERT_FALSE(got.result.ok());
  EXPECT_EQ(got.result.error(), DownloadError(Stopped{}));
  EXPECT_EQ(got.lines.size(), 3u);
}

TEST(YtdlpStop, QueuedLinesAreDroppedEvenAfterASuccessfulEnd) {
  FakeYtdlp fake;
  std::vector<json> steps;
  for (int i = 0; i < 200; ++i) steps.push_back(out("line"));
  auto got = run_fake(fake, steps, 0, [](auto&, auto& stop) {
    // The program finishes during the sleep, yet the lines still queued are dropped and the result
    // is Stopped.
    stop = true;
    std::this_thread::sleep_for(50ms);  // the program has finished meanwhile
  });
  ASSERT_FALSE(got.result.ok());
  EXPECT_EQ(got.result.error(), DownloadError(Stopped{}));
  EXPECT_EQ(got.lines.size(), 1u);
}

TEST(YtdlpStop, FlagSetBeforeTheStart) {
  FakeYtdlp fake;
  // With the flag already set, the 2 s run is stopped before any line is delivered.
  auto got = run_fake(fake, {sleep_ms(2000)}, 0, {}, true);
  ASSERT_FALSE(got.result.ok());
  EXPECT_EQ(got.result.error(), DownloadError(Stopped{}));
  EXPECT_TRUE(got.lines.empty());
}

TEST(YtdlpStop, EndsTheWholeProcessTreeQuickly) {
  FakeYtdlp fake;
  const fs::path pid_file = fake.folder() / "child.pid";
  fake.script({run_of({out("starting"), {{"child", pid_file.string()}}, sleep_ms(30000)})});
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::thread canceller([&] {
    for (int i = 0; i < 400 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(5ms);
    // This waits up to 2 s for the fake's child to write its pid.
    stopped_at = std::chrono::steady_clock::now();
    stop = true;
  });
  auto got = ytdlp_command(fake.ytdlp(), {}, stop, [](std::string_view) {});
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadError(Stopped{}));
  EXPECT_LT(returned_at - stopped_at, 1s);  // not the 30 s run; a loaded machine may be slow
  pid_t child = std::stoi(slurp(pid_file));
  EXPECT_TRUE(process_gone(child)) << "the child that yt-dlp started is ended too";
}

TEST(YtdlpStop, ReachesAChildLeftBehindByAFinishedYtdlp) {
  FakeYtdlp fake;
  const fs::path pid_file = fake.folder() / "child.pid";
  // yt-dlp exits at once; its child keeps the output pipe open, so the run goes on.
  fake.script({run_of({{{"child", pid_file.string()}}})});
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    // By 300 ms the fake yt-dlp has exited, and only its child still holds the output pipe.
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  auto got = ytdlp_command(fake.ytdlp(), {}, stop, [](std::string_view) {});
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadError(Stopped{}));
  EXPECT_TRUE(process_gone(std::stoi(slurp(pid_file))));
}

}  // namespace
}  // namespace download
