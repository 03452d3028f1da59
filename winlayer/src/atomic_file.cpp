/*
 * Replaces a file atomically. The content is written to a sibling temp path ending in "json.tmp",
 * flushed with fsync and closed, then renamed over the target, so the target is only ever replaced
 * whole. Any failure closes and deletes the temp file and returns an error naming the failed step
 * and path. A separate helper renames a bad file to its "json.corrupt" sibling, and write_all is a
 * writer that keeps writing until all the data is out.
 */
#include "winlayer/src/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "winlayer/src/os_error.h"

namespace winlayer {

namespace fs = std::filesystem;

// Drops the last extension and appends ext: "a/state.json" and "a/state" both become
// "a/state.json.tmp". A path with an empty file name, such as "a/", is returned unchanged.
fs::path with_extension(const fs::path& p, std::string_view ext) {
  fs::path out = p;
  out.replace_extension();
  std::string name = out.filename().string();
  if (name.empty()) return p;
  name += '.';
  name += ext;
  return out.replace_filename(name);
}

fs::path tmp_path_for(const fs::path& target) { return with_extension(target, "json.tmp"); }
fs::path corrupt_path_for(const fs::path& target) { return with_extension(target, "json.corrupt"); }

Result<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop advances by n; a write interrupted by a
    // signal (EINTR) is retried.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, std::string> write_atomic(const fs::path& target, std::string_view content,
                                       const FileWriter& writer) {
  const fs::path tmp = tmp_path_for(target);
  // O_TRUNC clears a stale temp file left by an earlier failure, and O_NOFOLLOW refuses a symbolic
  // link at the temp path.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return err("cannot create " + tmp.string() + ": " + last_os_error_text());

  // Closes the descriptor only if it is still open, then deletes the temp file so no partial file
  // is left beside the target.
  auto fail = [&](std::string why) -> Result<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err(std::move(why));
  };
  if (auto w = writer(fd, content); !w) return fail("cannot write " + tmp.string() + ": " + w.error());
  // The data must reach the disk before the rename, or a crash could leave the target replaced by
  // a file that is not fully written.
  if (::fsync(fd) != 0) return fail("cannot flush " + tmp.string() + ": " + last_os_error_text());
  int rc = ::close(fd);
  // Marked closed before rc is checked, so fail does not close the descriptor a second time.
  fd = -1;
  if (rc != 0) return fail("cannot close " + tmp.string() + ": " + last_os_error_text());
  // The temp file is a sibling of the target, so the rename stays in one directory and swaps the
  // target in a single step.
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail("cannot replace " + target.string() + ": " + last_os_error_text());
  return {};
}

Result<fs::path, std::string> move_aside_corrupt(const fs::path& target) {
  fs::path aside = corrupt_path_for(target);
  // rename replaces any earlier .json.corrupt file at that path.
  if (::rename(target.c_str(), aside.c_str()) != 0)
    return err("cannot move " + target.string() + " aside: " + last_os_error_text());
  return aside;
}

}  // namespace winlayer
