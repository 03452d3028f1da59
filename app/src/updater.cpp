/*
 * Downloads, checks and stages a new version of the app, then hands the folder swap to a
 * PowerShell process that waits for this process to end. install_update gathers the running
 * executable, the process id and the PowerShell path, and passes them to install_update_in. That
 * function downloads a zip beside the install folder, hashes it into a private copy, compares the
 * SHA-256 with the expected digest, unpacks the copy into a stage folder, writes the swap script
 * there and starts it. Each PowerShell command gets its inputs through environment variables. A
 * process-wide flag lets only one install run at a time.
 */
#include "app/src/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/src/listing.h"
#include "app/src/tool.h"
#include "archive/src/text.h"
#include "winlayer/src/create_new.h"
#include "winlayer/src/os_error.h"
#include "winlayer/src/powershell.h"
#include "winlayer/src/process.h"

namespace app::updater {

namespace ps = winlayer::powershell;

const std::string_view kAppDescription =
    R"({"name":"Mirvex","id":"dev.mirvex.video-library","version":"1.0.0","build":"100",)"
    R"("theme":"themes/default.json","appearance":"system"})";

// The running install is moved aside to "<Target>.old" before the new folder moves in, and it is
// moved back if that move fails. Each move is tried up to 21 times, 500 ms apart.
const std::string_view kSwapScript = R"ps1(# Puts a new version of the app in place once the running one quits.
# -WaitPid: the running app's id; nothing moves before it ends.
# -New: the folder of the new, unpacked version.
# -Target: the install folder that the new version replaces.
# -Exe: the program to start in the install folder (none when empty).
param([int]$WaitPid, [string]$New, [string]$Target, [string]$Exe)
$ErrorActionPreference = 'Stop'
while (Get-Process -Id $WaitPid -ErrorAction SilentlyContinue) { Start-Sleep -Milliseconds 200 }
if (-not (Test-Path -LiteralPath $New)) { throw "No new app at $New" }
# A virus scanner can hold a file for a moment after the app quits.
function Move-Retrying([string]$From, [string]$To) {
  for ($try = 1; ; $try++) {
    try { Move-Item -LiteralPath $From -Destination $To; return }
    catch { if ($try -ge 21) { throw }; Start-Sleep -Milliseconds 500 }
  }
}
$backup = "$Target.old"
if (Test-Path -LiteralPath $backup) { Remove-Item -LiteralPath $backup -Recurse -Force }
Move-Retrying $Target $backup
try {
  Move-Retrying $New $Target
} catch {
  Move-Item -LiteralPath $backup -Destination $Target
  throw
}
Remove-Item -LiteralPath $backup -Recurse -Force -ErrorAction SilentlyContinue
if ($Exe) {
  Start-Process -FilePath (Join-Path $Target $Exe) -WorkingDirectory $Target
}
)ps1";

namespace {

using winlayer::err;

std::string text_of(const fs::path& p) { return archive::path_text(p); }

// Removes the folder and what it holds when the scope ends.
struct FolderGuard {
  fs::path folder;
  // An empty path skips removal, so a guard that was never given a folder removes nothing.
  ~FolderGuard() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

// Errors, including a missing file, are ignored.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// SHA-256 of the file through one 64 KiB buffer; each block also goes to `copy_fd` when
// that is open, so that a copy holds exactly the bytes that were hashed.
winlayer::Result<std::string, std::string> hash_file(const fs::path& path, int copy_fd,
                                                     const fs::path& copy_path) {
  const auto read_error = [&](int code) {
    return err("Could not read " + text_of(path) + ": " + winlayer::os_error_text(code));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_error(errno);
  winlayer::Fd file(fd);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A context that cannot be made or set up is reported as a read failure with the out-of-memory
  // text.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return read_error(ENOMEM);
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    if (copy_fd >= 0) {
      auto w = winlayer::write_fully(copy_fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!w) return err("Could not write " + text_of(copy_path) + ": " + winlayer::os_error_text(w.error()));
    }
  }
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  // The digest holds 32 bytes for SHA-256, so the result is 64 lowercase hex characters.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return read_error(EIO);
  return listing::hex_lower(std::span<const std::uint8_t>(digest, size));
}

bool is_https(std::string_view url) {
  static constexpr std::string_view kScheme = "https://";
  // Schemes compare without ASCII case, as digests do.
  return url.size() > kScheme.size() && digest_matches(url.substr(0, kScheme.size()), kScheme);
}

winlayer::Result<fs::path, std::string> running_executable() {
  std::error_code ec;
  // On Linux this link resolves to the path of the program that is running.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err("Could not find the app: " + winlayer::os_error_text(ec.value()));
  return exe;
}

}  // namespace

// Any parse error, a non-object, or a missing or non-string "version" gives an empty string;
// parsing is asked not to throw and marks a failure as discarded.
std::string version_of(std::string_view description) {
  auto value = nlohmann::json::parse(description, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return "";
  auto it = value.find("version");
  if (it == value.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string app_version() { return version_of(kAppDescription); }

bool is_installed_executable(const fs::path& executable) {
  // A bare file name has no parent, so no install folder could be derived from it.
  return executable.filename() == kExecutableName && executable.has_parent_path();
}

bool is_installed_app() {
  auto exe = running_executable();
  return exe.ok() && is_installed_executable(*exe);
}

// Standard output is discarded and the error stream is read to its end before the wait, so the
// child is not held up by a full pipe. On failure, the first non-blank error line without its CR
// is the message: "\r\n  Download failed\r\n" gives "Download failed". An empty error stream gives
// the generic sentence.
winlayer::Result<void, std::string> run_powershell(const std::optional<fs::path>& powershell,
                                                   std::string_view command,
                                                   const Environment& environment) {
  // A missing PowerShell path is reported with the system's not-found text, as a failed start
  // would be.
  if (!powershell) return err("PowerShell did not start: " + winlayer::os_error_text(ENOENT));
  winlayer::ProcessSpec launch;
  launch.program = *powershell;
  launch.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(command)};
  for (const auto& [name, value] : environment) launch.environment.emplace_back(name, value);
  launch.stdin_mode = winlayer::Stdio::Null;
  launch.stdout_mode = winlayer::Stdio::Null;
  launch.stderr_mode = winlayer::Stdio::Pipe;
  auto child = winlayer::spawn_process(launch);
  if (!child) return err("PowerShell did not start: " + winlayer::os_error_text(child.error()));
  winlayer::Fd errors = child->take_stderr();
  auto [output, read_error] = winlayer::read_to_end(errors.get());
  (void)read_error;  // whatever was read still tells why it failed
  auto status = child->wait();
  if (!status) return err("PowerShell did not start: " + winlayer::os_error_text(status.error()));
  if (status->success()) return {};
  const std::string text = archive::lossy_utf8(output);
  // Using "<=" lets the last piece, which has no LF after it, be examined too.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = archive::trim_white(line);
    if (!line.empty()) return err(std::string(line));
    at = end + 1;
  }
  return err(std::string("PowerShell failed."));
}

winlayer::Result<void, std::string> download_update(const std::optional<fs::path>& powershell,
                                                    std::string_view url, const fs::path& zip) {
  if (!is_https(url))
    return err(std::string("Could not download the update. Its address must begin with https://."));
  // Any earlier zip is removed first, so a file left by an earlier attempt cannot stand in for
  // this download.
  remove_quietly(zip);
  auto done = run_powershell(powershell, ps::kDownloadCommand,
                             {{std::string(ps::kUrlVariable), std::string(url)},
                              {std::string(ps::kToVariable), zip.string()}});
  if (!done) return err("Could not download the update. " + done.error());
  return {};
}

winlayer::Result<std::string, std::string> sha256_file(const fs::path& path) {
  return hash_file(path, -1, {});
}

// Lengths must match, and only A to Z are folded to lower case: "ABcd" matches "abCD", but no
// other byte is compared loosely.
bool digest_matches(std::string_view computed, std::string_view expected) {
  if (computed.size() != expected.size()) return false;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(computed[i]) != fold(expected[i])) return false;
  }
  return true;
}

winlayer::Result<fs::path, std::string> verify_and_unpack_update(
    const std::optional<fs::path>& powershell, const fs::path& zip, std::string_view expected,
    const fs::path& stage) {
  // The zip is hashed into a copy in a folder only this user can enter, and the copy is what
  // is unpacked: a file swapped in after the check never reaches the stage.
  std::string pattern = zip.string() + ".check-XXXXXX";
  // mkdtemp replaces the X's and creates the folder with access for its owner only. Example:
  // "/apps/Viewer.update.zip" gives a folder such as "/apps/Viewer.update.zip.check-" followed by
  // six random characters.
  if (!::mkdtemp(pattern.data()))
    return err("Could not write " + text_of(pattern) + ": " + winlayer::last_os_error_text());
  FolderGuard checked{fs::path(pattern)};
  const fs::path copy = checked.folder / "update.zip";
  auto opened = winlayer::open_create_new(copy);
  if (!opened) return err("Could not write " + text_of(copy) + ": " + winlayer::os_error_text(opened.error()));
  winlayer::Fd copy_file = std::move(opened).value();
  auto digest = hash_file(zip, copy_file.get(), copy);
  // Closed before the comparison so that the copy is complete before anything unpacks it.
  copy_file.close();
  if (!digest) return err(std::move(digest).error());
  if (!digest_matches(*digest, expected))
    return err("The download does not match its release (" + *digest + "). Nothing was changed.");

  std::error_code ec;
  // Any existing stage entry, a link included, is removed so that files from an older update
  // cannot mix with this one.
  if (fs::symlink_status(stage, ec).type() != fs::file_type::not_found) {
    fs::remove_all(stage, ec);
    if (ec) return err("Could not clear " + text_of(stage) + ": " + winlayer::os_error_text(ec.value()));
  }
  auto unpacked = run_powershell(powershell, ps::kExpandCommand,
                                 {{std::string(ps::kZipVariable), copy.string()},
                                  {std::string(ps::kToVariable), stage.string()}});
  if (!unpacked) return err("Could not unpack the update. " + unpacked.error());
  // The executable may sit in the stage itself or in a folder one level down, as a zip with a top
  // folder would give.
  auto app = find_app_folder(stage);
  if (!app) return err("The update has no " + std::string(kExecutableName) + ".");
  return *app;
}

// The folder itself is checked first, then each immediate entry in the order the directory lists
// them; the first match wins, and an iteration error ends the search.
std::optional<fs::path> find_app_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_regular_file(folder / kExecutableName, ec)) return folder;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (fs::is_regular_file(it->path() / kExecutableName, fec)) return it->path();
  }
  return std::nullopt;
}

winlayer::Result<fs::path, std::string> write_swap_script(const fs::path& folder) {
  const fs::path script = folder / ps::kSwapScriptName;
  // An earlier script is removed first, since the exclusive creation below fails on an existing
  // file.
  remove_quietly(script);
  auto opened = winlayer::open_create_new(script);
  if (!opened) return err("Could not write " + text_of(script) + ": " + winlayer::os_error_text(opened.error()));
  winlayer::Fd file = std::move(opened).value();
  auto written = winlayer::write_fully(file.get(), kSwapScript);
  if (!written) return err("Could not write " + text_of(script) + ": " + winlayer::os_error_text(written.error()));
  return script;
}

Command swap_command(const fs::path& powershell, const fs::path& script, pid_t pid,
                     const fs::path& new_app, const fs::path& install_folder,
                     std::string_view executable) {
  // The options match the script's parameter block by name; "Bypass" lets the unsigned script file
  // run.
  return {powershell,
          {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script.string(),
           "-WaitPid", std::to_string(pid), "-New", new_app.string(), "-Target",
           install_folder.string(), "-Exe", std::string(executable)}};
}

winlayer::Result<void, std::string> install_update_in(const InstallContext& context,
                                                      std::string_view url,
                                                      std::string_view sha256) {
  // Two installs would share the update zip and the stage folder.
  static std::atomic<bool> installing{false};
  // exchange sets the flag and reports whether it was already set, so a second caller is turned
  // away; Release clears it on every return.
  if (installing.exchange(true)) return err(std::string("An update is being installed already."));
  struct Release {
    ~Release() { installing.store(false); }
  } release;

  const fs::path& exe = context.executable;
  if (!is_installed_executable(exe)) return err(std::string("Updates work only in the installed app."));
  const fs::path install = exe.parent_path();
  // Example: an executable at "/opt/Viewer/<name>" gives the stage "/opt/Viewer.update" and the
  // zip "/opt/Viewer.update.zip". An executable directly under "/" gives a folder without a name,
  // which this check refuses.
  if (install.filename().empty()) return err(std::string("The install folder has no name."));
  const std::string name = archive::file_name_text(install);
  const fs::path stage = install.parent_path() / (name + ".update");
  const fs::path zip = install.parent_path() / (name + ".update.zip");

  if (auto fetched = download_update(context.powershell, url, zip); !fetched) return fetched;
  auto app = verify_and_unpack_update(context.powershell, zip, sha256, stage);
  // The zip is removed whatever the check found; the checked copy is removed with its own folder
  // by FolderGuard.
  remove_quietly(zip);
  if (!app) return err(std::move(app).error());
  auto script = write_swap_script(stage);
  if (!script) return err(std::move(script).error());

  // Checked again because the swap needs the path itself, while the earlier calls only reported
  // its absence.
  if (!context.powershell) return err("Could not start the update: " + winlayer::os_error_text(ENOENT));
  const Command swap = swap_command(*context.powershell, *script, context.pid, *app, install,
                                    kExecutableName);
  winlayer::ProcessSpec launch;
  launch.program = swap.program;
  launch.args = swap.arguments;
  launch.stdin_mode = launch.stdout_mode = launch.stderr_mode = winlayer::Stdio::Null;
  // Its own session first, so that it outlives this process; else its own group.
  launch.new_session = true;
  auto started = winlayer::spawn_process(launch);
  if (!started) {
    launch.new_session = false;
    started = winlayer::spawn_process(launch);
  }
  if (!started) return err("Could not start the update: " + winlayer::os_error_text(started.error()));
  // Not waited for: the swap begins once this process has ended.
  return {};
}

winlayer::Result<void, std::string> install_update(std::string_view url, std::string_view sha256) {
  auto exe = running_executable();
  if (!exe) return err(std::move(exe).error());
  // PowerShell is looked for only in absolute folders of PATH; when it is not found, the steps
  // that need it report that.
  return install_update_in({*exe, ::getpid(), tool::find_on_path("powershell")}, url, sha256);
}

}  // namespace app::updater
