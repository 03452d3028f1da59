// Where the catalogue cache and the subtitle index of an archive root live, how they are
// replaced on disk, and when a stored file is trusted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "archive/src/catalogue.h"
#include "archive/src/json_files.h"
#include "archive/src/scan.h"
#include "archive/src/subtitles.h"
#include "winlayer/src/result.h"

namespace archive {

// Path equality: the same components, "/" separating, runs of separators, a trailing one
// and inner "." components not counting; names compare byte for byte.
std::string path_key(const std::filesystem::path& p);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
struct PathKeyHash {
  std::size_t operator()(const std::filesystem::path& p) const;
};
struct PathKeyEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return same_path(a, b);
  }
};

// Whether two roots name the same archive. Names compare case-sensitively here, as the
// file system does.
bool same_root(const std::filesystem::path& a, const std::filesystem::path& b);

// The folder that holds every root's two files.
std::filesystem::path cache_folder();
// "library" or "subtitles", "-", 16 hex digits of the root's hash, ".json", in the folder.
std::filesystem::path cache_file_path(std::string_view name, std::string_view root_text,
                                      const std::filesystem::path& folder = cache_folder());
std::string cache_file_name(std::string_view name, std::string_view root_text);

struct CacheWriteError {
  struct InsideArchive {
    std::filesystem::path target;
  };
  struct Write {
    std::filesystem::path target;
    std::string os_error;
  };
  struct Encode {
    std::string error;
  };
  std::variant<InsideArchive, Write, Encode> kind;
  // The display form.
  std::string text() const;
};

winlayer::Result<void, CacheWriteError> write_cache_file(std::string_view bytes, const std::filesystem::path& target,
                                                         const std::filesystem::path& archive_root);

std::optional<Library> load_cache(const std::filesystem::path& cache_path, const std::filesystem::path& root);
winlayer::Result<void, CacheWriteError> save_cache(const Library& library, const std::filesystem::path& cache_path);
std::optional<SubtitleIndex> load_index(const std::filesystem::path& index_path, const std::filesystem::path& root);
winlayer::Result<void, CacheWriteError> save_index(const SubtitleIndex& index, const std::filesystem::path& index_path);

struct OpenedLibrary {
  Library library;
  bool scanned = false;
};
winlayer::Result<OpenedLibrary, ScanError> open_library(const std::filesystem::path& root,
                                                        const std::filesystem::path& cache_path, bool rescan);

}  // namespace archive
