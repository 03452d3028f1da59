// The subtitle index: every indexed subtitle file of a catalogue cut into timed passages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/src/catalogue.h"
#include "archive/src/srt.h"

namespace archive {

struct Passage {
  std::uint64_t start_ms = 0;
  std::string text;
  bool operator==(const Passage&) const = default;
};

struct Doc {
  std::filesystem::path srt;
  std::vector<Passage> passages;
  bool operator==(const Doc&) const = default;
};

struct SubtitleIndex {
  std::filesystem::path root;
  std::vector<Doc> docs;
  bool operator==(const SubtitleIndex&) const = default;
};

// A passage closes when a cue starts more than this after the passage's start...
inline constexpr std::uint64_t kPassageSpanMs = 45000;
// ...or once its text holds this many characters.
inline constexpr std::size_t kPassageChars = 400;

// The subtitle paths of the catalogue, in catalogue order (duplicates kept).
std::vector<const std::filesystem::path*> subtitle_files(const Library& library);

std::vector<Passage> group_passages(const std::vector<Cue>& cues);

}  // namespace archive
