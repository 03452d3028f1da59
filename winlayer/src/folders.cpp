/*
 * Resolves per-user folders from environment variables, trying the Windows names first, then the
 * XDG variables, then folders under the home folder. A variable counts only when it is set and
 * non-empty.
 */
#include "winlayer/src/folders.h"

#include <cstdlib>

namespace winlayer {

namespace {

// Unset and empty both mean "not given"; XDG folders count only when absolute.
std::filesystem::path variable(const char* name, bool absolute_only = false) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  std::filesystem::path p(v);
  if (absolute_only && !p.is_absolute()) return {};
  return p;
}

}  // namespace

std::filesystem::path home_folder() {
  if (auto p = variable("USERPROFILE"); !p.empty()) return p;
  return variable("HOME");
}

std::filesystem::path local_app_data() {
  if (auto p = variable("LOCALAPPDATA"); !p.empty()) return p;
  if (auto p = variable("XDG_CACHE_HOME", true); !p.empty()) return p;
  auto home = home_folder();
  // local_app_data falls back to the system temporary folder when no home is known, whereas
  // roaming_app_data returns empty.
  if (home.empty()) return std::filesystem::temp_directory_path();
  return home / ".cache";
}

std::filesystem::path roaming_app_data() {
  if (auto p = variable("APPDATA"); !p.empty()) return p;
  if (auto p = variable("XDG_DATA_HOME", true); !p.empty()) return p;
  auto home = home_folder();
  if (home.empty()) return {};
  return home / ".local" / "share";
}

}  // namespace winlayer
