// The catalogue of one archive root: categories, channels, playlists and videos.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

// One video. `stem` and `title` are always present, while the ordering number, each file path and
// `added` may be absent. Defaulted equality compares every field, so two catalogues compare equal
// only when their paths match byte for byte.
struct Video {
  std::string stem;
  std::optional<std::uint32_t> order;
  std::string title;
  std::optional<std::filesystem::path> mp4;
  std::optional<std::filesystem::path> txt;
  std::optional<std::filesystem::path> srt;
  std::optional<std::uint64_t> added;
  bool operator==(const Video&) const = default;
};

struct Playlist {
  std::string name;
  std::vector<Video> videos;
  bool operator==(const Playlist&) const = default;
};

// A channel keeps its own videos apart from its playlists. Search positions list the own videos
// first, then each playlist's videos in order.
struct Channel {
  std::string name;
  std::vector<Video> videos;
  std::vector<Playlist> playlists;
  bool operator==(const Channel&) const = default;
};

struct Category {
  std::string name;
  std::vector<Channel> channels;
  bool operator==(const Category&) const = default;
};

// `warnings` travel with the catalogue and take part in its equality.
struct Library {
  std::filesystem::path root;
  std::vector<Category> categories;
  std::vector<std::string> warnings;
  bool operator==(const Library&) const = default;
};

const Category* find_category(const Library& library, std::string_view name);
const Channel* find_channel(const Category& category, std::string_view name);
std::uint64_t channel_video_count(const Channel& channel);
std::uint64_t library_video_count(const Library& library);

}  // namespace archive
