/*
 * Turns manifest filesystem roots and requested paths into comparable absolute paths, then decides
 * whether a request falls under a granted root. `authorize_fs_path` expands a leading placeholder
 * through `resolve_fs_root`. It makes the result canonical with `resolve_grant_path`, which also
 * handles paths not created yet, and asks `grants` about the manifest and, when present, the
 * restriction. `grants` resolves each root of the operation's list the same way on every call and
 * compares whole path components through `is_under`, so links are resolved on both sides before
 * they are compared.
 */
#include "qev-core/src/access/paths.h"

#include <fmt/format.h>

#include <errno.h>

#include <vector>

#include "winlayer/src/os_error.h"

namespace qev_core::access {

namespace {
using winlayer::err;
constexpr const char* kNotAbsolute = "filesystem paths must be absolute and contain no parent traversal";

// Compares each component literally, so "." passes here, and so does a name such as "..x".
bool has_parent_component(const path& p) {
  for (const auto& c : p)
    if (c == "..") return true;
  return false;
}

// Component-wise prefix test: root "/a/b" holds "/a/b" and "/a/b/c" but not "/a/bc", because "b"
// and "bc" are different components.
bool is_under(const path& p, const path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing "/" of the root
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}
}  // namespace

// Fails for any path that does not exist, since std::filesystem::canonical needs every component
// to be present.
winlayer::Result<path, std::string> canonicalize_simplified_path(const path& p) {
  std::error_code ec;
  path c = std::filesystem::canonical(p, ec);
  if (ec) return err(winlayer::os_error_text(ec.value()));
  return c;
}

// Walks up until an ancestor exists, then reattaches the set-aside names. Example: for
// "/d/new/f.txt" with only "/d" existing, "f.txt" and "new" are set aside, "/d" becomes canonical,
// say "/real/d", and the result is "/real/d/new/f.txt".
winlayer::Result<path, std::string> resolve_grant_path(const path& p) {
  if (!p.is_absolute() || has_parent_component(p)) return err(std::string(kNotAbsolute));
  std::vector<path> set_aside;
  path cur = p;
  for (;;) {
    std::error_code ec;
    path c = std::filesystem::canonical(cur, ec);
    if (!ec) {
      for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it)
        if (*it != "." && !it->empty()) c /= *it;
      return c;
    }
    // Only a missing component lets the walk continue; any other system error ends it with that
    // error's text.
    if (ec.value() != ENOENT) return err(winlayer::os_error_text(ec.value()));
    // A link whose target is missing would be followed by the write: never granted.
    std::error_code lec;
    if (std::filesystem::symlink_status(cur, lec).type() == std::filesystem::file_type::symlink)
      return err(std::string("invalid filesystem path"));
    // The walk has reached the filesystem root and it did not resolve either.
    if (!cur.has_relative_path()) return err(std::string("invalid filesystem path"));
    path name = cur.filename();
    cur = cur.parent_path();
    // The file name of "/a/b/" is empty and its parent is "/a/b", so the next pass looks at the
    // same directory without a trailing slash.
    if (name.empty()) continue;  // a trailing "/"
    set_aside.push_back(name);
  }
}

// Example: "${dataDir}/cache/./x" with data_dir "/d" leaves rest "/cache/./x", whose pieces "",
// "cache", "." and "x" produce "/d/cache/x". A root without a placeholder is returned as written
// when absolute, and otherwise anchored under plugin_dir.
winlayer::Result<path, std::string> resolve_fs_root(std::string_view root, const FsAnchors& anchors,
                                                    const path& data_dir) {
  if (auto e = fs_root_error(root)) return err(std::move(*e));
  std::optional<path> anchor;
  std::string_view rest = root;
  bool placeholder = false;
  for (auto [ph, a] : {std::pair<std::string_view, std::optional<path>>{"${dataDir}", data_dir},
                       {"${pluginDir}", anchors.plugin_dir},
                       {"${homeDir}", anchors.home_dir}}) {
    if (root.substr(0, ph.size()) == ph) {
      if (!a || !a->is_absolute()) return err(fmt::format("host anchor {} unavailable", ph));
      anchor = a;
      rest.remove_prefix(ph.size());
      placeholder = true;
      break;
    }
  }
  if (!placeholder) {
    path r(root);
    if (r.is_absolute()) return r;
    if (!anchors.plugin_dir || !anchors.plugin_dir->is_absolute())
      return err(std::string("host application directory unavailable for relative filesystem root"));
    anchor = anchors.plugin_dir;
  }
  path out = *anchor;
  std::size_t start = 0;
  // Using `<=` lets the piece after the last '/' be handled, and an empty rest ends after one
  // empty piece.
  while (start <= rest.size()) {
    auto end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view piece = rest.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || piece.find('\0') != std::string_view::npos)
      return err(fmt::format("filesystem root `{}` leaves its anchor", root));
    out /= std::string(piece);
  }
  if (!is_under(out, *anchor)) return err(fmt::format("filesystem root `{}` leaves its anchor", root));
  return out;
}

namespace {
// A root that fails to resolve or to canonicalise is skipped, so one bad entry only removes its
// own grant.
bool grants(const Capabilities& caps, const path& resolved, const path& data_dir,
            const FsAnchors& anchors, FsOperation op) {
  const auto& roots = op == FsOperation::Read ? caps.fs_read : caps.fs_write;
  for (const auto& r : roots) {
    auto root = resolve_fs_root(r, anchors, data_dir);
    if (!root) continue;
    auto canonical_root = resolve_grant_path(root.value());
    if (!canonical_root) continue;
    if (is_under(resolved, canonical_root.value())) return true;
  }
  return false;
}
}  // namespace

// A request that begins with "${" goes through the same validation and expansion as a manifest
// root. Any other request must already be absolute and free of "..". On success the canonical path
// is returned, and that is the path the caller should use.
winlayer::Result<path, FsAuthError> authorize_fs_path(const AccessPolicy& policy, std::string_view p,
                                                      const path& data_dir, const FsAnchors& anchors,
                                                      FsOperation op) {
  path requested(p);
  if (p.substr(0, 2) == "${") {
    auto r = resolve_fs_root(p, anchors, data_dir);
    if (!r) return err(FsAuthError{FsAuthError::Kind::InvalidPath, std::move(r).error()});
    requested = std::move(r).value();
  }
  auto resolved = resolve_grant_path(requested);
  if (!resolved) return err(FsAuthError{FsAuthError::Kind::InvalidPath, std::move(resolved).error()});
  // Both sets must grant, so a restriction can only narrow what the manifest allows.
  bool ok = grants(policy.manifest, resolved.value(), data_dir, anchors, op) &&
            (!policy.restriction || grants(*policy.restriction, resolved.value(), data_dir, anchors, op));
  if (!ok)
    return err(FsAuthError{FsAuthError::Kind::NotGranted,
                           fmt::format("filesystem {} is not granted by capabilities.fs",
                                       op == FsOperation::Read ? "read" : "write")});
  return std::move(resolved).value();
}

}  // namespace qev_core::access
