// The archive folder scan: categories, channels, playlists and videos of one root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "archive/src/catalogue.h"
#include "winlayer/src/result.h"

namespace archive {

struct RootNotFound {
  std::filesystem::path root;
};
struct RootUnreadable {
  std::filesystem::path root;
  std::string os_error;
};
using ScanError = std::variant<RootNotFound, RootUnreadable>;
std::string scan_error_text(const ScanError& e);

struct FolderListing {
  std::vector<std::filesystem::path> folder_paths;
  std::vector<std::filesystem::path> file_paths;
  std::vector<std::string> warnings;
  std::unordered_map<std::string, std::uint64_t> write_times;  // by native path
};

// The listing, or the OS error text of opening it. Links are never followed.
winlayer::Result<FolderListing, std::string> list_folder(const std::filesystem::path& folder);
FolderListing list_folder_or_warn(const std::filesystem::path& folder, std::vector<std::string>& warnings);

winlayer::Result<Library, ScanError> scan_archive(const std::filesystem::path& root);

// A copy of the library with one channel scanned again; absent when the category is not in
// the library, the channel folder does not exist, or the name is not one plain folder name.
std::optional<Library> rescan_channel(const Library& library, std::string_view category,
                                      std::string_view channel);

}  // namespace archive
