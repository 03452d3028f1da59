/*
 * Helpers over the scanned library and over text: a case- and punctuation-blind key for names,
 * dated video lists, the newest `added` value for a channel or a playlist group, path texts and
 * hex rendering. The newest-value functions thread an optional maximum through raise, so a caller
 * can pass one channel's result in as the next channel's floor.
 */
#include "app/src/listing.h"

#include <algorithm>

#include "archive/src/text.h"

namespace app::listing {

namespace {

// Keeps best as the largest `added` seen; an unset best takes the first present value, and videos
// without `added` leave it as it was.
void raise(std::optional<std::uint64_t>& best, const std::vector<archive::Video>& videos) {
  for (const auto& v : videos)
    if (v.added) best = best ? std::max(*best, *v.added) : *v.added;
}

// True for the group itself or a playlist below it: with group "music", "music/live" matches but
// "musicals" does not, since the next character must be '/'.
bool lies_under(std::string_view playlist, std::string_view group) {
  if (playlist == group) return true;
  return playlist.size() > group.size() && playlist.starts_with(group) &&
         playlist[group.size()] == '/';
}

}  // namespace

std::string name_key(std::string_view text) {
  std::string key;
  std::string one;
  // There is no increment here; the loop relies on next_char to move i past each character it
  // decodes.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = archive::next_char(text, i);
    if (!archive::is_alphanumeric(c)) continue;
    // Each character on its own: the mapping takes no context from its neighbours.
    one.clear();
    archive::append_utf8(one, c);
    key += archive::to_lower(one);
  }
  return key;
}

std::vector<DatedVideo> dated_channel_videos(const archive::Channel& channel) {
  std::vector<DatedVideo> out;
  auto add = [&](const std::vector<archive::Video>& videos, const std::string& label) {
    for (const auto& v : videos)
      if (v.added) out.push_back({label, *v.added, &v});
  };
  add(channel.videos, channel.name);
  for (const auto& p : channel.playlists) add(p.videos, channel.name + " / " + p.name);
  return out;
}

std::optional<std::uint64_t> newest_added(const archive::Channel& channel,
                                          std::optional<std::uint64_t> floor) {
  raise(floor, channel.videos);
  for (const auto& p : channel.playlists) raise(floor, p.videos);
  return floor;
}

std::optional<std::uint64_t> newest_added_under(const archive::Channel& channel,
                                                std::string_view name,
                                                std::optional<std::uint64_t> floor) {
  for (const auto& p : channel.playlists)
    if (lies_under(p.name, name)) raise(floor, p.videos);
  return floor;
}

std::vector<std::string> path_texts(std::span<const std::filesystem::path> paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(archive::path_text(p));
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Byte 0xA7 gives "a7": the high nibble picks the first digit, the low nibble the second.
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace app::listing
