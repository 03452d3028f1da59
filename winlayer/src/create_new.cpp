/*
 * Opens and renames files with POSIX calls so that an existing file is never overwritten: O_EXCL
 * creation, mkostemps for unique names, and renameat2 with RENAME_NOREPLACE, with a fallback to
 * link plus unlink. Every failure is returned as its errno value.
 */
#include "winlayer/src/create_new.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace winlayer {

Result<Fd, int> open_create_new(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return err(errno);
  return Fd(fd);
}

Result<Fd, int> create_unique_file(const std::filesystem::path& folder, std::string_view prefix,
                                   std::string_view suffix, std::filesystem::path& path) {
  std::string tmpl = (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // The suffix length tells mkostemps where the six X's end. For prefix "a" and suffix ".tmp" the
  // template ends "aXXXXXX.tmp", and the 4 characters after the X's are kept.
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return err(errno);
  ::fchmod(fd, 0644);
  path = tmpl;
  return Fd(fd);
}

Result<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  // Only errors meaning the flag or call is unsupported fall back. link fails with EEXIST when
  // something is at `to`, so the fallback still never replaces a file.
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return err(e);
  if (::link(from.c_str(), to.c_str()) != 0) return err(errno);
  ::unlink(from.c_str());
  return {};
}

}  // namespace winlayer
