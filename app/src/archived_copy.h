// Whether the open archive already holds a looked-up video: its id tag "[id]" in a file
// stem, or a candidate (the associated channel, or a similar title) whose text file names
// the same video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "archive/src/catalogue.h"

namespace app {

struct ArchivedCopy {
  std::string key;
  std::string stem;
  std::filesystem::path video_path;
  std::uint32_t index = 0;
  bool has_subtitles = false;
};

// `id` and `title` are the looked-up video's; `associated_key` may be empty.
std::optional<ArchivedCopy> find_archived_copy(const archive::Library& library, std::string_view id,
                                               std::string_view title, std::string_view associated_key);
bool titles_match(std::string_view archived, std::string_view looked_up);
bool text_file_names_video(const archive::Video& video, std::string_view id);

}  // namespace app
