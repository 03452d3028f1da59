// Files the system writes are replaced atomically: the content goes to a file beside the
// target with the extension "json.tmp", which then takes the target's place in one rename.
// A store that cannot be parsed is moved aside with the extension "json.corrupt".
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "winlayer/src/result.h"

namespace winlayer {

// The target with its extension replaced (a file without one gains it):
// "storage.json" -> "storage.json.tmp", "index" -> "index.json.tmp".
std::filesystem::path with_extension(const std::filesystem::path& p, std::string_view ext);
std::filesystem::path tmp_path_for(const std::filesystem::path& target);
std::filesystem::path corrupt_path_for(const std::filesystem::path& target);

// Writes all of `data` to the open descriptor, or fails with the error's text.
using FileWriter = std::function<Result<void, std::string>(int fd, std::string_view data)>;
Result<void, std::string> write_all(int fd, std::string_view data);

// Writes, flushes to disk and renames. On any failure the target is left as it was and the
// temporary file is removed.
Result<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view content,
                                       const FileWriter& writer = write_all);

// Moves an unreadable store aside (replacing an older corrupt copy). Returns the new path.
Result<std::filesystem::path, std::string> move_aside_corrupt(const std::filesystem::path& target);

}  // namespace winlayer
