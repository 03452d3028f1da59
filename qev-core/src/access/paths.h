// File-system grants: roots of the manifest resolved under their anchors, and request paths
// made absolute, normalised and link-resolved before they are compared with a root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qev-core/src/access/manifest.h"
#include "winlayer/src/result.h"

namespace qev_core::access {

using std::filesystem::path;

// The canonical form of an existing path (links resolved), or the system's error text.
winlayer::Result<path, std::string> canonicalize_simplified_path(const path& p);

// An absolute path without ".." made canonical; for a path that does not exist yet, its
// deepest existing ancestor is made canonical and the rest appended.
winlayer::Result<path, std::string> resolve_grant_path(const path& p);

struct FsAnchors {
  std::optional<path> plugin_dir;  // "${pluginDir}" and every relative root
  std::optional<path> home_dir;    // "${homeDir}"
};

winlayer::Result<path, std::string> resolve_fs_root(std::string_view root, const FsAnchors& anchors,
                                                    const path& data_dir);

enum class FsOperation { Read, Write };

struct FsAuthError {
  enum class Kind { InvalidPath, NotGranted } kind;
  std::string message;
};

// The path in its resolved form when a root of the operation's list grants it (and the
// restriction's too, when present).
winlayer::Result<path, FsAuthError> authorize_fs_path(const AccessPolicy& policy, std::string_view p,
                                                      const path& data_dir, const FsAnchors& anchors,
                                                      FsOperation op);

}  // namespace qev_core::access
