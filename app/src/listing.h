// Small pure operations on texts and on the scanned library, used while the navigation,
// the recently added list and downloads are put together, and by the updater's digest check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/src/catalogue.h"

namespace app::listing {

// The lower-cased letters and digits of the text; everything else is dropped, so names
// that differ only in case, spacing and punctuation give one key.
std::string name_key(std::string_view text);

struct DatedVideo {
  std::string label;
  std::uint64_t added = 0;
  const archive::Video* video = nullptr;
};

// The channel's own videos, then each playlist's; videos without `added` are left out.
std::vector<DatedVideo> dated_channel_videos(const archive::Channel& channel);

// The largest of `floor` and every `added` value of the channel (its own videos and those
// of all its playlists).
std::optional<std::uint64_t> newest_added(const archive::Channel& channel,
                                          std::optional<std::uint64_t> floor);

// The same over the playlists named `name` or lying below it ("name/..."); the channel's
// own videos do not count.
std::optional<std::uint64_t> newest_added_under(const archive::Channel& channel,
                                                std::string_view name,
                                                std::optional<std::uint64_t> floor);

std::vector<std::string> path_texts(std::span<const std::filesystem::path> paths);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace app::listing
