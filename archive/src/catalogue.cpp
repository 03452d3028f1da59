/*
 * Linear name lookups and video counts over the catalogue tree. The lookups return a pointer into
 * the given container, or null when no name matches. That pointer stays usable only while the
 * container is not changed or destroyed.
 */
#include "archive/src/catalogue.h"

namespace archive {

// Returns the first exact match, so a later category with the same name is never reached.
const Category* find_category(const Library& library, std::string_view name) {
  for (const auto& c : library.categories) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const Channel* find_channel(const Category& category, std::string_view name) {
  for (const auto& c : category.channels) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Adds the channel's own videos to each playlist's videos; playlists hold no further nesting.
std::uint64_t channel_video_count(const Channel& channel) {
  std::uint64_t n = channel.videos.size();
  for (const auto& p : channel.playlists) n += p.videos.size();
  return n;
}

std::uint64_t library_video_count(const Library& library) {
  std::uint64_t n = 0;
  for (const auto& cat : library.categories) {
    for (const auto& ch : cat.channels) n += channel_video_count(ch);
  }
  return n;
}

}  // namespace archive
