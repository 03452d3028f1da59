// Whole-file reads of the files the program is given (app folder, stores).
#pragma once

#include <filesystem>
#include <string>

#include "winlayer/src/result.h"

namespace winlayer {

// The file's bytes, or the errno of the failed open or read (ENOENT for a missing file,
// EISDIR for a folder in its place).
Result<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace winlayer
