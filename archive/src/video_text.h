// The ".txt" file beside a video: its link, its description and the chapters listed in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winlayer/src/result.h"

namespace archive {

struct Chapter {
  std::string title;
  std::uint64_t start_ms = 0;
  bool operator==(const Chapter&) const = default;
};

struct VideoText {
  std::string description;
  std::vector<Chapter> chapters;
  std::optional<std::string> url;
};

// The text after the run of white space and separators ("-", "–", "—", ":", "|") at its start.
std::string_view trim_title_separators(std::string_view text);

winlayer::Result<VideoText, std::string> read_video_text(const std::filesystem::path& path);
VideoText parse_video_text(std::string_view text);
std::optional<Chapter> parse_chapter_line(std::string_view line);
std::optional<std::uint64_t> parse_chapter_time(std::string_view word);
std::string description_without_chapters(std::string_view text);

}  // namespace archive
