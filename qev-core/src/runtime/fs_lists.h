// List conversions of the file-system service: granted path entries and directory entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qev_core::runtime::fs {

struct GrantedPath {
  std::string name;
  std::string path;
  bool operator==(const GrantedPath&) const = default;
};

// An empty path means the working folder, ".".
std::vector<GrantedPath> fs_granted_paths_normalise(std::vector<GrantedPath> entries);

struct Dirent {
  std::string name;
  std::uint8_t kind = 0;
};

// Each entry in its own shared cell, as scripts receive them.
std::vector<std::shared_ptr<Dirent>> fs_dirents_share(std::vector<Dirent> entries);

}  // namespace qev_core::runtime::fs
