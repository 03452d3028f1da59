/*
 * Converts file-system service lists: empty granted paths become ".", and each directory entry
 * moves into its own shared allocation.
 */
#include "qev-core/src/runtime/fs_lists.h"

#include <utility>

namespace qev_core::runtime::fs {

std::vector<GrantedPath> fs_granted_paths_normalise(std::vector<GrantedPath> entries) {
  for (GrantedPath& e : entries)
    if (e.path.empty()) e.path.push_back('.');
  return entries;
}

std::vector<std::shared_ptr<Dirent>> fs_dirents_share(std::vector<Dirent> entries) {
  std::vector<std::shared_ptr<Dirent>> out;
  out.reserve(entries.size());
  // Entries are moved out of the by-value input, so names are not copied.
  for (Dirent& e : entries) out.push_back(std::make_shared<Dirent>(std::move(e)));
  return out;
}

}  // namespace qev_core::runtime::fs
