// Search hits turned into the records the script receives: the owning video's key and
// position, its title, channel and playlist, and the passage's time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "archive/src/catalogue.h"
#include "archive/src/search.h"
#include "archive/src/storage.h"

namespace archive {

struct SearchEntry {
  std::string key;
  std::uint32_t index = 0;
  std::string title;
  std::string channel;
  std::optional<std::string> playlist;
};

using SearchEntries = std::unordered_map<std::filesystem::path, SearchEntry, PathKeyHash, PathKeyEqual>;

struct SearchResult {
  std::string key;
  std::uint32_t index = 0;
  std::string title;
  std::string channel;
  std::optional<std::string> playlist;
  std::uint64_t start_ms = 0;
  std::string time;
  std::string text;
  bool operator==(const SearchResult&) const = default;
};

// The navigation key of a channel: category, U+001F, channel.
std::string channel_key(std::string_view category, std::string_view channel);

// One entry per video with a subtitle file, keyed by that path; a later video with an equal
// path replaces an earlier one. Positions follow the channel's list: its own videos, then
// each playlist's.
SearchEntries search_entries(const Library& library);

// "mm:ss" below an hour, else "h:mm:ss".
std::string clock_text(std::uint64_t ms);

std::optional<SearchResult> make_search_result(const SearchEntries& entries, SearchHit hit);

}  // namespace archive
