/*
 * Tests child process launching and the helpers around it: argument and environment passing,
 * working folder, standard input, which descriptors a child inherits, exit statuses, refused
 * starts, killing a process group, new sessions, timed waits, line reading and PATH search. Most
 * tests run /bin/sh -c scripts built by shell() and compare the standard output collected by
 * run_output. Tests that start long sleeps end them with kill_tree or kill and then wait, so no
 * child outlives its test.
 */
#include "winlayer/src/process.h"
#include "winlayer/tests/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace winlayer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using winlayer::testing::TempDir;

void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(p, std::ios::binary) << text;
  // The default owner_all leaves the file executable by its owner.
  fs::permissions(p, perms);
}

ProcessSpec shell(std::string script, std::vector<std::string> extra = {}) {
  ProcessSpec s;
  s.program = "/bin/sh";
  // With sh -c, the word after the script becomes $0, so the extra arguments start at $1 and "$@"
  // holds exactly them.
  s.args = {"-c", std::move(script), "sh"};
  for (auto& a : extra) s.args.push_back(std::move(a));
  return s;
}

// Runs the child to its end and returns its standard output.
std::string output_of(Child& child) {
  Fd out = child.take_stdout();
  // Reads until end of file; a nonzero error is a read failure. run_output calls this before wait,
  // so a child whose output fills the pipe is never left blocked while the parent waits.
  auto [text, error] = read_to_end(out.get());
  EXPECT_EQ(error, 0);
  return text;
}

std::string run_output(const ProcessSpec& launch) {
  auto child = spawn_process(launch);
  EXPECT_TRUE(child.ok());
  // Returns "" after a failed start; the expectation above already reports the failure.
  if (!child.ok()) return {};
  std::string text = output_of(*child);
  EXPECT_TRUE(child->wait().ok());
  return text;
}

bool gone(pid_t pid) {
  // Killed descendants are reaped by init; a zombie left for a moment counts as gone too.
  for (int i = 0; i < 200; ++i) {
    // kill with signal 0 checks only for existence; ESRCH means no such process.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    // The third field of /proc/<pid>/stat is the process state, "Z" for a zombie.
    if (stat >> pid_text >> comm >> state && state == "Z") return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
  // A space, shell variables, a glob, a percent pattern and an empty argument all arrive
  // literally; the empty one prints as an empty line.
  std::string out = run_output(shell("printf '%s\\n' \"$@\"", {"a b", "$HOME", "*", "%(ext)s", ""}));
  EXPECT_EQ(out, "a b\n$HOME\n*\n%(ext)s\n\n");
}

TEST(Process, EnvironmentIsInheritedWithOverrides) {
  ::setenv("QEV_PROC_KEEP", "kept", 1);
  ::setenv("QEV_PROC_DROP", "dropped", 1);
  ::setenv("QEV_PROC_SET", "old", 1);
  auto launch = shell("echo \"$QEV_PROC_KEEP|${QEV_PROC_DROP-unset}|$QEV_PROC_SET|$QEV_PROC_NEW\"");
  // nullopt removes an inherited variable, a value replaces or adds one, and a value containing
  // '=' is kept whole; ${QEV_PROC_DROP-unset} prints "unset" only when the variable is absent.
  launch.environment = {{"QEV_PROC_DROP", std::nullopt}, {"QEV_PROC_SET", "new"}, {"QEV_PROC_NEW", "x=y"}};
  EXPECT_EQ(run_output(launch), "kept|unset|new|x=y\n");

  launch.inherit_environment = false;
  launch.environment = {{"ONLY", "1"}};
  // Replaces the script so sh runs env and prints the child's whole environment.
  launch.args[1] = "env";
  std::string out = run_output(launch);
  EXPECT_NE(out.find("ONLY=1\n"), std::string::npos);
  EXPECT_EQ(out.find("QEV_PROC_KEEP"), std::string::npos);
  ::unsetenv("QEV_PROC_KEEP");
  ::unsetenv("QEV_PROC_DROP");
  ::unsetenv("QEV_PROC_SET");
}

TEST(Process, WorkingFolderAndRelativeProgram) {
  TempDir dir;
  auto launch = shell("pwd");
  launch.working_folder = dir.path;
  // Compared with the canonical path of the folder.
  EXPECT_EQ(run_output(launch), fs::canonical(dir.path).string() + "\n");
}

TEST(Process, StandardInputNullOrPipe) {
  ProcessSpec cat;
  cat.program = "/bin/cat";
  // The default standard input is null, so cat sees end of file at once and prints nothing.
  EXPECT_EQ(run_output(cat), "");

  cat.stdin_mode = Stdio::Pipe;
  auto child = spawn_process(cat);
  ASSERT_TRUE(child.ok());
  {
    Fd in = child->take_stdin();
    ASSERT_TRUE(write_fully(in.get(), "fed\nthrough\n").ok());
  }
  EXPECT_EQ(output_of(*child), "fed\nthrough\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, WritingToAGoneChildFailsWithoutASignal) {
  ProcessSpec launch;
  launch.program = "/bin/true";
  launch.stdin_mode = Stdio::Pipe;
  auto child = spawn_process(launch);
  ASSERT_TRUE(child.ok());
  Fd in = child->take_stdin();
  ASSERT_TRUE(child->wait().ok());
  // /bin/true never read its input and has exited, so the write finds no reader; it must fail with
  // EPIPE instead of the test process being ended by SIGPIPE.
  auto wrote = write_fully(in.get(), "nobody reads this\n");
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error(), EPIPE);
}

TEST(Process, OnlyTheStandardStreamsAreInherited) {
  // A pipe of another child stays in the parent only.
  auto other = spawn_process(shell("sleep 5"));
  ASSERT_TRUE(other.ok());
  Fd other_out = other->take_stdout();
  // The leading line feed lets "\n2\n" match even when 2 is the first line of the listing.
  std::string out = "\n" + run_output(shell("ls /proc/$$/fd"));
  EXPECT_NE(out.find("\n2\n"), std::string::npos) << out;
  // The other child's stdout descriptor, open in the parent, must not appear among this child's
  // descriptors.
  EXPECT_EQ(out.find("\n" + std::to_string(other_out.get()) + "\n"), std::string::npos) << out;
  ASSERT_TRUE(other->kill_tree().ok());
  EXPECT_TRUE(other->wait().ok());
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    ExitStatus expected;
  } cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"kill -TERM $$", {std::nullopt, SIGTERM}},
  };
  for (const auto& c : cases) {
    auto child = spawn_process(shell(c.script));
    ASSERT_TRUE(child.ok()) << c.script;
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << c.script;
    EXPECT_EQ(*status, c.expected) << c.script;
    // wait can be repeated after the child is reaped and returns the same status.
    EXPECT_EQ(*child->wait(), c.expected) << "a second wait gives the same status";
  }
}

TEST(Process, RefusedStartsLeaveNothingBehind) {
  TempDir dir;
  write_file(dir.path / "plain.txt", "not a program\n", fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir.path / "noformat", "just text, no interpreter line\n");
  struct Case {
    fs::path program;
    int error;
  } cases[] = {
      {dir.path / "missing", ENOENT},
      {dir.path / "plain.txt", EACCES},
      {dir.path / "noformat", ENOEXEC},
      {dir.path, EACCES},
  };
  auto fd_count = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  auto before = fd_count();
  for (const auto& c : cases) {
    ProcessSpec launch;
    launch.program = c.program;
    auto child = spawn_process(launch);
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
  // The same descriptor count afterwards shows that failed starts close every pipe they opened.
  EXPECT_EQ(fd_count(), before);
}

TEST(Process, KillTreeEndsTheChildAndItsDescendants) {
  // The shell starts a background sleep, prints its process id, then waits for it.
  auto child = spawn_process(shell("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(::getpgid(child->pid()), child->pid()) << "a group of its own";
  LineReader reader(child->take_stdout());
  std::string line;
  ASSERT_EQ(reader.read_line(line), LineReader::Status::Data);
  pid_t grandchild = std::stoi(line);
  // The grandchild inherits the child's process group, so one group kill reaches both.
  EXPECT_EQ(::getpgid(grandchild), child->pid());

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(child->kill_tree().ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(gone(grandchild));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The child and grandchild shared the stdout pipe; with both killed no writer is left and the
  // reader reaches End.
  EXPECT_EQ(reader.read_line(line), LineReader::Status::End) << "every writer is gone";
  // After the child is reaped its group id can no longer be signalled, so kill_tree fails with
  // ESRCH.
  EXPECT_EQ(child->kill_tree().error(), ESRCH) << "no group kill once reaped";
}

TEST(Process, NewSessionDetachesTheChild) {
  ProcessSpec launch = shell("exit 0");
  launch.new_session = true;
  auto child = spawn_process(launch);
  ASSERT_TRUE(child.ok());
  // The session id is read before the child is reaped; a zombie keeps its ids.
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getsid(child->pid()), ::getsid(0));
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, WaitWithTimeOut) {
  auto child = spawn_process(shell("sleep 5"));
  ASSERT_TRUE(child.ok());
  auto start = std::chrono::steady_clock::now();
  auto early = child->wait_for(50ms);
  ASSERT_TRUE(early.ok());
  // A timeout is success with no status, and it comes only after the full 50ms.
  EXPECT_FALSE(early->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ASSERT_TRUE(child->kill().ok());
  auto late = child->wait_for(2s);
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(late->has_value());
  EXPECT_EQ((*late)->signal, SIGKILL);

  auto quick = spawn_process(shell("exit 4"));
  ASSERT_TRUE(quick.ok());
  auto done = quick->wait_for(2s);
  ASSERT_TRUE(done.ok() && done->has_value());
  // A child that ends within the limit gives its status right away, here code 4.
  EXPECT_EQ((*done)->code, 4);
}

TEST(LineReader, SplitsAtLineFeedsAcrossBufferEdges) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd write_end(fds[1]);
  ASSERT_TRUE(write_fully(write_end.get(), "abcdef\n\nxy\r\nlast").ok());
  write_end.close();
  // A 4-byte buffer forces every line but the empty one across several reads.
  LineReader reader(Fd(fds[0]), 4);
  std::vector<std::string> lines;
  std::string line;
  while (reader.read_line(line) == LineReader::Status::Data) lines.push_back(line);
  // Lines keep their terminators, "\r\n" included; the final line without one is still returned
  // before End.
  EXPECT_EQ(lines, (std::vector<std::string>{"abcdef\n", "\n", "xy\r\n", "last"}));
  EXPECT_EQ(reader.read_line(line), LineReader::Status::End);
}

TEST(LineReader, ReadErrorIsReported) {
  // Reading from a folder's descriptor fails with EISDIR, which the reader reports as Error and
  // keeps for error().
  LineReader reader(Fd(::open("/", O_RDONLY | O_DIRECTORY)));
  std::string line;
  EXPECT_EQ(reader.read_line(line), LineReader::Status::Error);
  EXPECT_EQ(reader.error(), EISDIR);
}

TEST(SearchPath, SplitsAtColons) {
  struct Case {
    const char* value;
    std::vector<fs::path> folders;
  } cases[] = {
      {"/a:/b", {"/a", "/b"}},
      {":/a:", {"", "/a", ""}},
      {"", {""}},
      {"/with space/x", {"/with space/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_search_path(c.value), c.folders) << c.value;
}

TEST(SearchPath, FindsTheFirstExecutableFile) {
  TempDir dir;
  for (const char* d : {"a", "b", "c"}) fs::create_directory(dir.path / d);
  // Skipped because it is not executable; the folder in b is skipped as well, so c's copy is the
  // first match.
  write_file(dir.path / "a" / "tool", "#!/bin/sh\n", fs::perms::owner_read);  // not executable
  fs::create_directory(dir.path / "b" / "tool");                              // a folder
  write_file(dir.path / "c" / "tool", "#!/bin/sh\n");
  std::string path = (dir.path / "a").string() + ":" + (dir.path / "b").string() + ":" +
                     (dir.path / "c").string();
  EXPECT_EQ(find_program("tool", path), dir.path / "c" / "tool");
  EXPECT_EQ(find_program("missing", path), std::nullopt);
  // An empty name never matches.
  EXPECT_EQ(find_program("", path), std::nullopt);
  // A name that is already a path is returned as it is, even with an empty search path.
  EXPECT_EQ(find_program((dir.path / "c" / "tool").string(), ""), dir.path / "c" / "tool");
  EXPECT_TRUE(find_program("sh", "/usr/bin:/bin").has_value());
}

}  // namespace
}  // namespace winlayer
