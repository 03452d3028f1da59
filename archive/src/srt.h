// SubRip subtitle files: lenient reading into timed cues. Content never fails the read;
// what cannot be used is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winlayer/src/result.h"

namespace archive {

struct Cue {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;  // cleaned lines joined by "\n"; never empty
  bool operator==(const Cue&) const = default;
};

// The cues in file order, or the OS error text of opening or reading the file.
winlayer::Result<std::vector<Cue>, std::string> read_srt(const std::filesystem::path& path);
std::vector<Cue> parse_srt(std::string_view text);
std::optional<std::uint64_t> parse_srt_time(std::string_view text);

// Cuts text into lines at "\n" (a "\r" before it goes too); a last line without "\n"
// counts, an empty remainder after the last "\n" does not.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Removes every leading U+FEFF.
std::string_view strip_byte_order_marks(std::string_view text);

}  // namespace archive
