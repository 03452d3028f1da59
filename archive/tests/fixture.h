// Small archive trees made in a temporary folder for one test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace archive::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "archive-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file below the folder, making its parents.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content = "x") const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path mkdir(const std::filesystem::path& rel) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Sets a file's last-write time in seconds since 1970 (negative: before).
inline void set_mtime(const std::filesystem::path& p, long long seconds, long nanos = 0) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// A valid transport-stream head: sync bytes at 0 and 188.
inline std::string transport_stream() {
  std::string s(200, '\0');
  s[0] = s[188] = 0x47;
  return s;
}

}  // namespace archive::testing
