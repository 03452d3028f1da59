/*
 * Starts child processes with posix_spawn and manages them. The child's environment is the
 * parent's plus overrides, and each standard stream is inherited, sent to /dev/null or piped. The
 * child runs in its own process group with an empty signal mask and default handling. Child owns
 * the pid and the parent's pipe ends, caches the exit status once reaped, and reaps without
 * blocking when moved over or destroyed. LineReader, read_to_end and write_fully move data through
 * those pipes, and find_program resolves a name along a colon-separated search list.
 */
#include "winlayer/src/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace winlayer {

namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    close();
    // The source is left at -1 so its destructor closes nothing. The self-check keeps a self-move
    // from closing its own descriptor.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

// A normal exit sets code and a signal death sets signal. Any other state sets neither field here.
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// An entry without '=' counts its whole text as the key.
std::string_view env_key(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> make_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  if (spec.inherit_environment) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  // For each override, the first matching entry takes the new value and later duplicates are
  // erased. An empty value erases every entry with that key. Example: with "A=1" and "A=2", the
  // override A→"3" leaves only "A=3", and an empty A leaves no A at all.
  for (const auto& [key, value] : spec.environment) {
    bool placed = false;
    for (auto it = env.begin(); it != env.end();) {
      if (env_key(*it) != key) {
        ++it;
      } else if (value && !placed) {
        *it = key + "=" + *value;
        placed = true;
        ++it;
      } else {
        it = env.erase(it);
      }
    }
    if (value && !placed) env.push_back(key + "=" + *value);
  }
  return env;
}

// The pointers point into `strings`, which must stay alive and unresized until the spawn. The
// trailing nullptr ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the spawn attribute objects for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Connects one standard stream of the child; `parent_end` receives the parent's pipe end.
int connect_stdio(SpawnSetup& setup, int target, Stdio mode, Fd& parent_end, Fd& child_end) {
  switch (mode) {
    case Stdio::Inherit:
      return 0;
    case Stdio::Null:
      // /dev/null is opened read-only for standard input and write-only for the two output
      // streams.
      return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Pipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return errno;
      Fd read_end(fds[0]), write_end(fds[1]);
      // The child's end is dup'ed onto the standard descriptor, which clears close-on-exec
      // there only; the parent keeps both ends close-on-exec.
      if (target == 0) {
        child_end = std::move(read_end);
        parent_end = std::move(write_end);
      } else {
        child_end = std::move(write_end);
        parent_end = std::move(read_end);
      }
      // The dup2 runs in the child at spawn time, so child_end must stay open until posix_spawn.
      // spawn_process holds it in a local that closes after the spawn.
      return posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target);
    }
  }
  // Reached only for a mode outside the listed values.
  return EINVAL;
}

}  // namespace

Result<Child, int> spawn_process(const ProcessSpec& spec) {
  // An empty program is reported as ENOENT.
  if (spec.program.empty()) return err(ENOENT);
  std::error_code ec;
  // A working folder is entered before the program is looked up, so a relative program
  // path is fixed against the parent's folder first.
  fs::path program = spec.program.is_absolute() ? spec.program : fs::absolute(spec.program, ec);
  if (ec) return err(ec.value());

  std::vector<std::string> argv_strings;
  // argv[0] is the absolute program path, not the name the caller gave.
  argv_strings.push_back(program.string());
  for (const auto& a : spec.args) argv_strings.push_back(a);
  std::vector<std::string> env_strings = make_environment(spec);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  SpawnSetup setup;
  Child child;
  Fd child_in, child_out, child_err;
  // Each stream is set up only if the previous ones succeeded. On an early return, the pipe ends
  // already made close with `child` and the locals.
  int rc = connect_stdio(setup, 0, spec.stdin_mode, child.stdin_, child_in);
  if (rc == 0) rc = connect_stdio(setup, 1, spec.stdout_mode, child.stdout_, child_out);
  if (rc == 0) rc = connect_stdio(setup, 2, spec.stderr_mode, child.stderr_, child_err);
  if (rc == 0 && spec.working_folder) {
    // The folder change runs in the child before exec.
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, spec.working_folder->c_str());
  }
  if (rc != 0) return err(rc);

  // Its own process group, an empty signal mask and default handling of the signals a
  // parent commonly changes.
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child's group id equal its pid, which kill_tree relies on when it calls
  // killpg(pid_).
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno.
  rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return err(rc);
  child.pid_ = pid;
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::move(o.status_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Before taking over another child, this one is reaped only if it has already exited; a
    // running child is not waited for.
    if (pid_ > 0 && !status_) (void)try_wait();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::move(o.status_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Child::~Child() {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  // The pipe ends are closed first. The reap that follows does not block, so a running child is
  // not waited for.
  if (pid_ > 0 && !status_) (void)try_wait();
}

Result<ExitStatus, int> Child::wait() {
  // The cached status is returned again on later calls, since waitpid on a reaped pid fails with
  // ECHILD.
  if (status_) return *status_;
  if (pid_ <= 0) return err(ECHILD);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return err(errno);
  }
  status_ = decode_status(st);
  return *status_;
}

Result<std::optional<ExitStatus>, int> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (pid_ <= 0) return err(ECHILD);
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid_, &st, WNOHANG)) < 0) {
    if (errno != EINTR) return err(errno);
  }
  // With WNOHANG, 0 means the child is still running, which gives an empty optional rather than an
  // error.
  if (r == 0) return std::optional<ExitStatus>();
  status_ = decode_status(st);
  return std::optional<ExitStatus>(*status_);
}

Result<std::optional<ExitStatus>, int> Child::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polling backs off through 1, 2, 4 and 8 ms, then stays at 10 ms, and each sleep is cut to the
  // time left. For a 5 ms timeout the sleeps are about 1, 2 and 2 ms before it returns empty.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto r = try_wait();
    if (!r.ok() || r.value()) return r;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

Result<void, int> Child::kill() {
  // Once the child is reaped its pid may name another process, so the call refuses with ESRCH.
  if (pid_ <= 0 || status_) return err(ESRCH);
  if (::kill(pid_, SIGKILL) != 0) return err(errno);
  return {};
}

Result<void, int> Child::kill_tree() {
  // Once the leader is reaped its id may name another group later; refuse rather than guess.
  if (pid_ <= 0 || status_) return err(ESRCH);
  // This signals the group whose id is pid_, set at spawn. Processes that moved to another group
  // are not reached.
  if (::killpg(pid_, SIGKILL) != 0) return err(errno);
  return {};
}

LineReader::LineReader(Fd fd, std::size_t buffer_size) : fd_(std::move(fd)), buf_(buffer_size) {}

// Each line is returned with its '\n'. A last line without one comes back as Data and the next
// call gives End. An error clears the line and keeps errno in error_.
LineReader::Status LineReader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      // The take runs through the newline, or takes the rest of the buffer and reads on. Example:
      // with buffer "ab\ncd" at pos 0 it takes 3 bytes, "ab\n". The next call takes "cd" and reads
      // more to finish the line.
      std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (nl) return Status::Data;
    }
    // Without a valid descriptor, only what is already buffered is returned.
    if (!fd_.valid()) return line.empty() ? Status::End : Status::Data;
    ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      line.clear();
      return Status::Error;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    // At end of file a partial line is returned as Data. The next call finds an empty buffer,
    // reads 0 again and returns End.
    if (n == 0) return line.empty() ? Status::End : Status::Data;
  }
}

std::pair<std::string, int> read_to_end(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Returns the bytes read so far together with errno; the error is 0 at a clean end of file.
      return {std::move(out), errno};
    }
    if (n == 0) return {std::move(out), 0};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void, int> write_fully(int fd, std::string_view data) {
  // A child that has gone must give EPIPE here, not end the whole program with SIGPIPE:
  // the signal is held back for this thread and a SIGPIPE raised by this write consumed.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  // Checking for a SIGPIPE already pending means only one raised by this write is consumed.
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  int error = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // After a partial write the loop resumes with the remaining bytes.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  // The old mask is restored, so a SIGPIPE that was already pending is delivered then.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (error != 0) return err(error);
  return {};
}

// Empty fields are kept: "/bin::/usr/bin" gives "/bin", "" and "/usr/bin", and an empty value
// gives one empty entry. find_program reads an empty entry as the current folder.
std::vector<fs::path> split_search_path(std::string_view value) {
  std::vector<fs::path> out;
  for (;;) {
    auto colon = value.find(':');
    out.emplace_back(std::string(value.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return out;
}

namespace {
bool is_executable_file(const fs::path& p) {
  struct stat st;
  // The path must be a regular file that access reports as executable.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<fs::path> find_program(std::string_view name, std::optional<std::string_view> search_path) {
  if (name.empty()) return std::nullopt;
  std::error_code ec;
  // A name containing '/' is used as a path and not searched for; a relative one resolves against
  // the current folder.
  if (name.find('/') != std::string_view::npos) {
    fs::path p{std::string(name)};
    if (!is_executable_file(p)) return std::nullopt;
    auto abs = fs::absolute(p, ec);
    return ec ? std::nullopt : std::optional<fs::path>(abs);
  }
  // `own` keeps the PATH text alive while search_path views it.
  std::optional<std::string> own;
  if (!search_path) {
    own = environment_variable("PATH");
    if (!own) return std::nullopt;
    search_path = *own;
  }
  for (const auto& dir : split_search_path(*search_path)) {
    fs::path candidate = (dir.empty() ? fs::path(".") : dir) / std::string(name);
    if (!is_executable_file(candidate)) continue;
    auto abs = fs::absolute(candidate, ec);
    // The first executable match in list order wins.
    if (!ec) return abs;
  }
  return std::nullopt;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty gives an empty string, not nullopt.
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace winlayer
