/*
 * Carries out the command forms that run accepts in place of PowerShell. These are an https-only
 * download to a file, unpacking a zip into a folder without letting entries or links leave it, and
 * a swap that replaces an app folder and starts it again. run matches argv against exact shapes.
 * It reads the download and unpack inputs from environment variables and the swap inputs from
 * named parameters, and turns each Result error into one stderr line and exit code 1. ReadArchive
 * and DiskWriter tie libarchive handles to a scope, so every early return frees them.
 */
#include "winlayer/tools/powershell_ops.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "winlayer/src/os_error.h"
#include "winlayer/src/powershell.h"
#include "winlayer/src/process.h"

namespace winlayer::powershell {

namespace fs = std::filesystem;

namespace {

// curl write callback: any return other than size * count makes curl abort the transfer, so a
// failed write returns 0 and ends the download with an error.
size_t write_to_fd(char* data, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  return write_fully(fd, std::string_view(data, size * count)).ok() ? size * count : 0;
}

// True when the relative path has no ".." part and does not start at the root.
bool stays_inside(std::string_view name) {
  // An empty name is refused as well.
  if (name.empty() || name.front() == '/') return false;
  // Any ".." component is refused, even one such as "a/../b" that would resolve inside.
  for (const auto& part : fs::path(std::string(name)))
    if (part == "..") return false;
  return true;
}

// True when a link placed at `entry` (relative to the destination) and pointing at
// `target` resolves inside the destination, judged from the names alone.
bool link_stays_inside(std::string_view entry, std::string_view target) {
  // Counts the link's folder depth below the destination, then walks the target: each ".." climbs
  // one level and must never go below zero, names descend, and "." and empty parts are skipped.
  // Example: for entry "a/b/link" the depth starts at 2; "../../x" reaches 0 and passes, while
  // "../../../x" reaches -1 and fails.
  if (target.empty() || target.front() == '/') return false;
  long depth = 0;
  for (const auto& part : fs::path(std::string(entry)).parent_path()) {
    if (part != "." && !part.empty()) ++depth;
  }
  for (const auto& part : fs::path(std::string(target))) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

std::string archive_error(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

// kill with signal 0 only probes; EPERM means the process exists but belongs to another user.
bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // An ended process that nobody has reaped yet counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // An unreadable stat file counts as still running.
  if (!std::getline(stat, text)) return true;
  // The state field follows the last ')', because the command name in parentheses may itself hold
  // ')' or spaces; text[close + 2] skips the ')' and one space.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// symlink_status does not follow links, so a dangling link still counts as present.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Tries rename up to timing.attempts times with retry_pause between tries; the defaults of 21 and
// 500 ms give 20 pauses, about 10 s. The error text comes from the last failure's errno, and an
// attempts value of 1 or less means a single try.
Result<void, std::string> move_retrying(const fs::path& from, const fs::path& to,
                                        const SwapTiming& timing) {
  for (int attempt = 1;; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    const int code = errno;
    if (attempt >= timing.attempts)
      return err("Cannot move " + from.string() + " to " + to.string() + ": " + os_error_text(code));
    std::this_thread::sleep_for(timing.retry_pause);
  }
}

std::optional<std::string> env(std::string_view name) {
  return environment_variable(std::string(name).c_str());
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

// The file is created or truncated before the transfer, and the body goes straight into it through
// write_to_fd; Fd closes the descriptor on every return.
Result<void, std::string> download(std::string_view url, const fs::path& to) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return err(std::string("The download could not be set up."));
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err("Cannot write " + to.string() + ": " + last_os_error_text());
  Fd file(fd);
  int out = file.get();
  char error[CURL_ERROR_SIZE] = {};
  const std::string address(url);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  // Nothing but https, also after a redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // With FAILONERROR an HTTP status of 400 or above counts as a failed transfer instead of a saved
  // error page.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stays below 1 byte per second for 60 seconds is aborted.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const auto ca = environment_variable("SSL_CERT_FILE");
  // An empty SSL_CERT_FILE is ignored, leaving the default authorities.
  if (ca && !ca->empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_to_fd);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    return err("The download failed: " + std::string(error[0] ? error : curl_easy_strerror(rc)));
  // fsync makes sure the bytes reached the disk before success is reported.
  if (::fsync(out) != 0) return err("Cannot write " + to.string() + ": " + last_os_error_text());
  return {};
}

// Creates and canonicalizes the destination, then copies the zip entries one by one to the disk
// writer. Each name is checked on its raw form before it is rewritten to an absolute path under
// the root. Only results below ARCHIVE_WARN stop the work, so warnings are accepted. The first
// refused or failed entry ends the whole unpacking with an error.
Result<void, std::string> expand_archive(const fs::path& zip, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return err("Cannot create " + destination.string() + ": " + os_error_text(ec.value()));
  // Without links in the prefix, the disk writer's link checks cover the whole path.
  const fs::path root = fs::canonical(destination, ec);
  if (ec) return err("Cannot open " + destination.string() + ": " + os_error_text(ec.value()));

  ReadArchive in;
  archive_read_support_format_zip(in.a);
  if (archive_read_open_filename(in.a, zip.c_str(), 65536) != ARCHIVE_OK)
    return err("Cannot read " + zip.string() + ": " + archive_error(in.a));
  DiskWriter out;
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out.a);

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return err("Cannot read " + zip.string() + ": " + archive_error(in.a));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (!stays_inside(name)) return err("The archive entry " + name + " leaves its folder.");
    // The hard link target must pass the same check and is then made absolute under the root,
    // matching the rewritten pathname.
    if (const char* hard = archive_entry_hardlink(entry)) {
      if (!stays_inside(hard)) return err("The archive entry " + name + " links out of its folder.");
      archive_entry_set_hardlink(entry, (root / hard).c_str());
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(name, target))
        return err("The archive entry " + name + " links out of its folder.");
    }
    // No set-user-id, set-group-id or sticky bits from a download.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    // The checks above ran on the relative name, and from here on the entry carries its absolute
    // place under the canonical root.
    archive_entry_set_pathname(entry, (root / name).c_str());
    if (archive_write_header(out.a, entry) < ARCHIVE_WARN)
      return err("Cannot unpack " + name + ": " + archive_error(out.a));
    const void* block;
    size_t size;
    la_int64_t offset;
    int d;
    // Blocks are written at their own offsets, so holes in sparse entries are kept; the loop ends
    // on ARCHIVE_EOF at the entry's end or on an error.
    while ((d = archive_read_data_block(in.a, &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.a, block, size, offset) < ARCHIVE_WARN)
        return err("Cannot unpack " + name + ": " + archive_error(out.a));
    }
    // ARCHIVE_EOF is not below ARCHIVE_WARN, so a normal end of entry passes this check.
    if (d < ARCHIVE_WARN) return err("Cannot read " + zip.string() + ": " + archive_error(in.a));
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN)
      return err("Cannot unpack " + name + ": " + archive_error(out.a));
  }
  if (archive_write_close(out.a) != ARCHIVE_OK) return err("Cannot unpack: " + archive_error(out.a));
  return {};
}

Result<void, std::string> swap(const SwapParams& p, const SwapTiming& timing) {
  while (process_exists(p.wait_pid)) std::this_thread::sleep_for(timing.poll);
  if (!exists_at(p.new_folder)) return err("No new app at " + p.new_folder.string());

  // The backup name appends ".old" to the whole target, for example /opt/app becomes /opt/app.old.
  fs::path backup = p.target;
  backup += ".old";
  std::error_code ec;
  // A leftover backup is removed first, since rename cannot replace a directory that is not empty.
  if (exists_at(backup)) {
    fs::remove_all(backup, ec);
    if (ec) return err("Cannot remove " + backup.string() + ": " + os_error_text(ec.value()));
  }
  if (auto moved = move_retrying(p.target, backup, timing); !moved) return moved;
  if (auto moved = move_retrying(p.new_folder, p.target, timing); !moved) {
    (void)::rename(backup.c_str(), p.target.c_str());
    return moved;
  }
  fs::remove_all(backup, ec);

  // An empty exe skips the start, although run still requires that -Exe be given.
  if (!p.exe.empty()) {
    ProcessSpec start;
    // Started by its absolute path, never looked up.
    start.program = fs::absolute(p.target / p.exe, ec);
    if (ec) return err("Cannot start " + (p.target / p.exe).string() + ": " + os_error_text(ec.value()));
    start.working_folder = p.target;
    start.stdin_mode = start.stdout_mode = start.stderr_mode = Stdio::Null;
    // A new session detaches the started app from this program's terminal and process group.
    start.new_session = true;
    auto child = spawn_process(start);
    // The spawn error is passed to os_error_text as an errno-style code.
    if (!child) return err("Cannot start " + start.program.string() + ": " + os_error_text(child.error()));
  }
  return {};
}

// Exit code 0 means the command succeeded; any refusal or failure prints one line to stderr and
// returns 1.
int run(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  // The command text must equal one of the known command strings exactly; any other text is
  // refused.
  if (a.size() == 4 && a[0] == "-NoProfile" && a[1] == "-NonInteractive" && a[2] == "-Command") {
    if (a[3] == kDownloadCommand) {
      auto url = env(kUrlVariable);
      auto to = env(kToVariable);
      if (!url || !to) return fail("QEV_UPDATE_URL and QEV_UPDATE_TO must be set.");
      auto done = download(*url, *to);
      return done ? 0 : fail(done.error());
    }
    if (a[3] == kExpandCommand) {
      auto zip = env(kZipVariable);
      auto to = env(kToVariable);
      if (!zip || !to) return fail("QEV_UPDATE_ZIP and QEV_UPDATE_TO must be set.");
      auto done = expand_archive(*zip, *to);
      return done ? 0 : fail(done.error());
    }
    return fail("This command is not supported here: " + a[3]);
  }
  // 14 arguments are the six fixed ones plus exactly four name-value pairs, read below from index
  // 6 in steps of two.
  if (a.size() == 14 && a[0] == "-NoProfile" && a[1] == "-NonInteractive" &&
      a[2] == "-ExecutionPolicy" && a[3] == "Bypass" && a[4] == "-File") {
    const fs::path script = a[5];
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) return fail("The script " + a[5] + " does not exist.");
    if (script.filename() != kSwapScriptName) return fail("This script is not supported here: " + a[5]);
    SwapParams params;
    // The flags stand for -WaitPid, -New, -Target and -Exe, in that order.
    bool seen[4] = {};
    for (std::size_t i = 6; i + 1 < a.size(); i += 2) {
      const std::string& value = a[i + 1];
      if (a[i] == "-WaitPid") {
        // The whole value must parse, so "12x" is refused; a leading minus is accepted for the
        // signed pid_t.
        auto [end, rc] = std::from_chars(value.data(), value.data() + value.size(), params.wait_pid);
        if (rc != std::errc() || end != value.data() + value.size())
          return fail("-WaitPid needs a whole number, not " + value);
        seen[0] = true;
      } else if (a[i] == "-New") {
        params.new_folder = value;
        seen[1] = true;
      } else if (a[i] == "-Target") {
        params.target = value;
        seen[2] = true;
      } else if (a[i] == "-Exe") {
        params.exe = value;
        seen[3] = true;
      } else {
        return fail("Unknown parameter " + a[i]);
      }
    }
    // With exactly four pairs, a repeated name leaves another unset, so duplicates fail here; the
    // later value of a repeat would otherwise win.
    if (!(seen[0] && seen[1] && seen[2] && seen[3])) return fail("The swap needs -WaitPid, -New, -Target and -Exe.");
    // Uses the default SwapTiming.
    auto done = swap(params);
    return done ? 0 : fail(done.error());
  }
  return fail("This command line is not supported here.");
}

}  // namespace winlayer::powershell
