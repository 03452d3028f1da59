/*
 * Finds the app's development folder and the user's home folder. A candidate is kept only if it is
 * absolute, can be made canonical and names an existing folder. Home is tried from the bundle's
 * hint, then HOME, then USERPROFILE. The development folder falls back to QEV_DEV_APP_DIR only
 * when `launched` is zero.
 */
#include "qev-engine/src/dev_folders.h"

#include <cstdlib>
#include <system_error>

#include "qev-core/src/access/paths.h"
#include "qev-engine/src/lib.h"

namespace qev_engine {

using std::filesystem::path;

std::optional<path> existing_folder(const std::optional<path>& p) {
  // A relative path is refused, not resolved against the working folder.
  if (!p || !p->is_absolute()) return std::nullopt;
  auto c = qev_core::access::canonicalize_simplified_path(*p);
  if (!c) return std::nullopt;
  std::error_code ec;
  // The error_code form turns a filesystem failure into "not a folder" instead of an exception.
  if (!std::filesystem::is_directory(c.value(), ec)) return std::nullopt;
  return c.value();
}

namespace {
std::optional<path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return path(v);
}
}  // namespace

DevFolders dev_folders(const AppBundle& app) {
  DevFolders d;
  d.dev_app_folder = existing_folder(app.folder);
  d.home_folder = existing_folder(app.home_hint);
  if (!d.home_folder) d.home_folder = existing_folder(env_path("HOME"));
  if (!d.home_folder) d.home_folder = existing_folder(env_path("USERPROFILE"));
  // The environment is consulted for the app folder only when the bundle gave none and `launched`
  // is zero.
  if (!d.dev_app_folder && app.launched == 0) d.dev_app_folder = existing_folder(env_path("QEV_DEV_APP_DIR"));
  return d;
}

}  // namespace qev_engine
