// The two JSON files of an archive root: the catalogue cache and the subtitle index.
// The writer emits one fixed byte form (key order, no white space, minimal escapes); the
// reader is strict about types, duplicates and numbers and skips keys it does not know.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/src/catalogue.h"
#include "archive/src/subtitles.h"
#include "winlayer/src/result.h"

namespace archive {

inline constexpr std::uint32_t kCacheVersion = 5;
inline constexpr std::uint32_t kIndexVersion = 1;

struct CacheFile {
  std::uint32_t version = kCacheVersion;
  Library library;
};

struct IndexFile {
  std::uint32_t version = kIndexVersion;
  SubtitleIndex index;
};

struct JsonError {
  std::string message;
};

winlayer::Result<std::string, JsonError> encode_cache_file(const Library& library);
winlayer::Result<CacheFile, JsonError> decode_cache_file(std::string_view bytes);
winlayer::Result<std::string, JsonError> encode_index_file(const SubtitleIndex& index);
winlayer::Result<IndexFile, JsonError> decode_index_file(std::string_view bytes);

// One JSON string in the files' escape form, appended to `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace archive
