// List numbers at the start of file names ("001 - Intro", "12. Setup", "#3 Outro") and the
// per-folder choice of each video's title and order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/src/catalogue.h"

namespace archive {

struct NumberPrefix {
  std::string rest;
  std::uint32_t number = 0;
  bool strong = false;
  bool operator==(const NumberPrefix&) const = default;
};

std::optional<NumberPrefix> parse_number_prefix(std::string_view name);

enum class Strength { None, Weak, Strong };

struct PendingVideo {
  std::string stem;
  std::string numbered_title;
  std::optional<std::uint32_t> number;
  std::string plain_title;
  Strength strength = Strength::None;
  std::optional<std::filesystem::path> mp4, txt, srt;
};

PendingVideo make_pending_video(std::string stem, std::string_view base_name,
                                std::optional<std::filesystem::path> mp4,
                                std::optional<std::filesystem::path> txt,
                                std::optional<std::filesystem::path> srt);

bool folder_is_numbered(const std::vector<PendingVideo>& pending);

// The finished video, `added` left absent.
Video finish_video(PendingVideo pending, bool folder_numbered);

}  // namespace archive
