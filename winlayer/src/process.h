// Child processes: started from an argument vector (never through a shell), each in a
// process group of its own so that it can be stopped together with everything it started.
// Stands in for process creation with piped standard handles, waiting, exit codes and
// "taskkill /PID n /T /F".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winlayer/src/result.h"

namespace winlayer {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void close();

 private:
  int fd_ = -1;
};

// What a standard stream of the child is connected to.
enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a new pipe; the parent's end is close-on-exec
  Inherit,  // the parent's own stream
};

struct ProcessSpec {
  std::filesystem::path program;   // started as given: no PATH search
  std::vector<std::string> args;   // argv[1..]; argv[0] is the program path
  bool inherit_environment = true;
  // Applied in order over the (inherited) environment: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  std::optional<std::filesystem::path> working_folder;  // none: the parent's current folder
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code && *code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the parent's pipe ends and reaps the child if it has already ended; a child
  // still running is left running (like closing a process handle).
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's pipe ends, present when the spec asked for a pipe; each can be taken once.
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // Blocks until the child has ended; the error is an errno value.
  Result<ExitStatus, int> wait();
  // Waits at most `timeout`; nullopt while the child is still running.
  Result<std::optional<ExitStatus>, int> wait_for(std::chrono::milliseconds timeout);
  // Non-blocking check.
  Result<std::optional<ExitStatus>, int> try_wait();

  // SIGKILL to the child alone. Errno on failure (ESRCH once it is reaped).
  Result<void, int> kill();
  // SIGKILL to the child's whole process group: the child and every descendant that stayed
  // in its group. Call it before the child is reaped, while the group id is still reserved.
  Result<void, int> kill_tree();

 private:
  friend Result<Child, int> spawn_process(const ProcessSpec& spec);
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  Fd stdin_, stdout_, stderr_;
};

// Starts the program. The error is the errno value of the failure (ENOENT for a missing
// program, EACCES for a file that may not be executed, ...); nothing is left behind then.
Result<Child, int> spawn_process(const ProcessSpec& spec);

// Reads a descriptor through a buffer of fixed size.
class LineReader {
 public:
  enum class Status { Data, End, Error };

  explicit LineReader(Fd fd, std::size_t buffer_size = 8192);

  // Reads up to and including the next "\n" (or up to the end of the stream) into `line`,
  // replacing its contents. Data: `line` holds at least one byte. End: nothing was left.
  // Error: a read failed (`error()` tells the errno); `line` holds nothing.
  Status read_line(std::string& line);
  int error() const { return error_; }
  void close() { fd_.close(); }

 private:
  Fd fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  int error_ = 0;
};

// Reads the descriptor to its end. The second member is 0, or the errno of a failed read
// (the bytes read before it are kept).
std::pair<std::string, int> read_to_end(int fd);

// Writes all bytes, retrying after interruptions; errno on failure (EPIPE, not SIGPIPE,
// when the reading end is gone).
Result<void, int> write_fully(int fd, std::string_view data);

// A search-path value split at ":"; an empty entry stands for the current folder and is
// given as an empty path.
std::vector<std::filesystem::path> split_search_path(std::string_view value);

// The first folder of the search path (the value of PATH when `search_path` is nullopt)
// that holds `name` as an executable regular file, as an absolute path.
std::optional<std::filesystem::path> find_program(
    std::string_view name, std::optional<std::string_view> search_path = std::nullopt);

// The value of an environment variable; nullopt when it is not set at all.
std::optional<std::string> environment_variable(const char* name);

}  // namespace winlayer
