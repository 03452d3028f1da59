// Create-new file services: opens that never touch an existing file, and a rename that
// never replaces one.
#pragma once

#include <filesystem>
#include <string_view>

#include "winlayer/src/process.h"
#include "winlayer/src/result.h"

namespace winlayer {

// Opens a new file for writing (mode 0644); EEXIST when anything is at the path already,
// a symbolic link included.
Result<Fd, int> open_create_new(const std::filesystem::path& path);

// A new file "<folder>/<prefix>XXXXXX<suffix>" with a unique middle part; its path is
// written to `path`.
Result<Fd, int> create_unique_file(const std::filesystem::path& folder, std::string_view prefix,
                                   std::string_view suffix, std::filesystem::path& path);

// Moves `from` to `to` in one step unless something is at `to` (EEXIST then). Falls back to
// a hard link and unlink on file systems without the no-replace rename.
Result<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace winlayer
