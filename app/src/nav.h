// Navigation keys over one library snapshot: the tree of categories, channels and
// playlists, the video list of a key (and "recent"), and the lookups of (key, index) and
// (key, label). A key is "recent", or category U+001F channel [U+001F playlist].
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/results.h"
#include "archive/src/catalogue.h"

namespace app {

inline constexpr char kKeySeparator = '\x1f';
inline constexpr std::string_view kRecentKey = "recent";
inline constexpr std::size_t kRecentLimit = 100;

struct NavKey {
  std::string category;
  std::string channel;
  std::optional<std::string> playlist;
};

std::string channel_key(std::string_view category, std::string_view channel);
std::optional<NavKey> split_nav_key(std::string_view key);

struct VideoListItem {
  std::optional<std::string> label;
  const archive::Video* video = nullptr;
};

struct ChannelVideoRef {
  std::string key;
  std::optional<std::string> label;
  std::string channel;
  const archive::Video* video = nullptr;
  std::uint32_t index = 0;
};

std::vector<NavEntry> navigation_entries(const archive::Library& library);
std::vector<VideoListItem> list_items(const archive::Library& library, std::string_view key);
std::vector<VideoEntry> video_list(const archive::Library& library, std::string_view key);
const archive::Video* find_video(const archive::Library& library, std::string_view key, std::uint32_t index);
std::optional<std::filesystem::path> find_folder(const archive::Library& library, std::string_view key,
                                                 std::string_view label);
std::vector<ChannelVideoRef> all_channel_videos(const archive::Library& library);

}  // namespace app
