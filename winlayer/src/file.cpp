/*
 * Reads a whole file with open and read in 64 KiB chunks, retrying reads interrupted by a signal.
 * On failure it returns the errno of the open or read, and the descriptor is closed on every path.
 */
#include "winlayer/src/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace winlayer {

Result<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace winlayer
