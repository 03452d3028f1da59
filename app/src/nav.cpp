/*
 * Turns the scanned library into the navigation tree and the video lists the script shows, and
 * maps a list key plus a position back to a video or a folder. Keys are category and channel,
 * optionally followed by a playlist path, joined by kKeySeparator; playlist paths nest with '/'.
 * list_items alone decides list order. video_list, find_video and all_channel_videos each rebuild
 * it, so a position from one means the same video to the others only while the library is
 * unchanged.
 */
#include "app/src/nav.h"

#include <algorithm>
#include <limits>

#include "app/src/listing.h"
#include "archive/src/hits.h"

namespace app {

namespace {

// Counts beyond the 32-bit range are capped: 5,000,000,000 becomes 4,294,967,295.
std::uint32_t clamp_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

bool lies_under(std::string_view playlist, std::string_view group) {
  return playlist == group ||
         (playlist.size() > group.size() && playlist.starts_with(group) && playlist[group.size()] == '/');
}

const archive::Channel* find_channel(const archive::Library& library, const NavKey& key) {
  const auto* category = archive::find_category(library, key.category);
  return category ? archive::find_channel(*category, key.channel) : nullptr;
}

const archive::Playlist* exact_playlist(const archive::Channel& channel, std::string_view name) {
  for (const auto& p : channel.playlists)
    if (p.name == name) return &p;
  return nullptr;
}

// Counts the named playlist and every playlist nested below it.
std::uint64_t count_under(const archive::Channel& channel, std::string_view name) {
  std::uint64_t n = 0;
  for (const auto& p : channel.playlists)
    if (lies_under(p.name, name)) n += p.videos.size();
  return n;
}

void append(std::vector<VideoListItem>& out, const std::vector<archive::Video>& videos,
            const std::optional<std::string>& label) {
  for (const auto& v : videos) out.push_back({label, &v});
}

}  // namespace

std::string channel_key(std::string_view category, std::string_view channel) {
  return archive::channel_key(category, channel);
}

// Splits on every separator and keeps empty pieces: two pieces give category and channel, three
// add a playlist, and one piece or four or more give nullopt.
std::optional<NavKey> split_nav_key(std::string_view key) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto at = key.find(kKeySeparator, start);
    pieces.emplace_back(key.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (pieces.size() < 2 || pieces.size() > 3) return std::nullopt;
  NavKey k{std::move(pieces[0]), std::move(pieces[1]), std::nullopt};
  if (pieces.size() == 3) k.playlist = std::move(pieces[2]);
  return k;
}

std::vector<NavEntry> navigation_entries(const archive::Library& library) {
  std::vector<NavEntry> out;
  for (const auto& category : library.categories) {
    std::uint64_t total = 0;
    std::optional<std::uint64_t> newest;
    for (const auto& channel : category.channels) {
      total += archive::channel_video_count(channel);
      newest = listing::newest_added(channel, newest);
    }
    // Category rows have an empty key and depth 0; their count and newest date cover all of the
    // category's channels.
    out.push_back({"", category.name, 0, clamp_u32(total), newest});
    for (const auto& channel : category.channels) {
      auto key = channel_key(category.name, channel.name);
      out.push_back({key, channel.name, 1, clamp_u32(archive::channel_video_count(channel)),
                     listing::newest_added(channel, std::nullopt)});
      for (const auto& p : channel.playlists) {
        // A nested playlist shows only its last path part and sits one level deeper per '/':
        // "live/2020" gets label "2020" and depth 3.
        auto slash = p.name.rfind('/');
        std::string label = slash == std::string::npos ? p.name : p.name.substr(slash + 1);
        auto depth = 2 + static_cast<std::uint32_t>(std::count(p.name.begin(), p.name.end(), '/'));
        // The count and newest date include every playlist below this one, not only its own
        // videos.
        out.push_back({key + kKeySeparator + p.name, std::move(label), depth, clamp_u32(count_under(channel, p.name)),
                       listing::newest_added_under(channel, p.name, std::nullopt)});
      }
    }
  }
  return out;
}

std::vector<VideoListItem> list_items(const archive::Library& library, std::string_view key) {
  std::vector<VideoListItem> out;
  if (key == kRecentKey) {
    std::vector<listing::DatedVideo> dated;
    for (const auto& category : library.categories)
      for (const auto& channel : category.channels) {
        auto more = listing::dated_channel_videos(channel);
        dated.insert(dated.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      }
    // Newest first; stable_sort keeps library order among equal `added` values, and the list is
    // then cut to kRecentLimit.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.added > b.added; });
    if (dated.size() > kRecentLimit) dated.resize(kRecentLimit);
    for (auto& d : dated) out.push_back({std::move(d.label), d.video});
    return out;
  }
  auto k = split_nav_key(key);
  if (!k) return out;
  const auto* channel = find_channel(library, *k);
  if (!channel) return out;
  // A channel key lists the channel's own videos unlabelled, then each playlist's videos labelled
  // with the playlist's full name.
  if (!k->playlist) {
    append(out, channel->videos, std::nullopt);
    for (const auto& p : channel->playlists) append(out, p.videos, p.name);
    return out;
  }
  const std::string& group = *k->playlist;
  // A group with no playlist of that exact name gives an empty list, even if other playlists lie
  // below it.
  if (!exact_playlist(*channel, group)) return out;
  // The group's own videos are unlabelled; nested playlists carry the path relative to the group,
  // so "live/2020" under "live" is labelled "2020".
  for (const auto& p : channel->playlists) {
    if (p.name == group) append(out, p.videos, std::nullopt);
    else if (lies_under(p.name, group)) append(out, p.videos, p.name.substr(group.size() + 1));
  }
  return out;
}

std::vector<VideoEntry> video_list(const archive::Library& library, std::string_view key) {
  auto items = list_items(library, key);
  std::vector<VideoEntry> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& v = *items[i].video;
    // The first field is the position in this list, the index that find_video expects back.
    out.push_back({clamp_u32(i), v.order, v.title, std::move(items[i].label), v.mp4.has_value(), v.txt.has_value(),
                   v.srt.has_value(), v.added});
  }
  return out;
}

const archive::Video* find_video(const archive::Library& library, std::string_view key, std::uint32_t index) {
  auto items = list_items(library, key);
  // An index past the end gives null rather than a failure.
  return index < items.size() ? items[index].video : nullptr;
}

std::optional<std::filesystem::path> find_folder(const archive::Library& library, std::string_view key,
                                                 std::string_view label) {
  // An empty key addresses a category, named by label, directly under the root.
  if (key.empty()) {
    if (archive::find_category(library, label)) return library.root / std::string(label);
    return std::nullopt;
  }
  auto k = split_nav_key(key);
  if (!k) return std::nullopt;
  if (!find_channel(library, *k)) return std::nullopt;
  auto folder = library.root / k->category / k->channel;
  if (!k->playlist) return folder;
  if (!exact_playlist(*find_channel(library, *k), *k->playlist)) return std::nullopt;
  std::string_view rest = *k->playlist;
  // Each '/'-separated part adds one folder level: "live/2020" gives
  // root/category/channel/live/2020.
  for (;;) {
    auto slash = rest.find('/');
    folder /= std::string(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return folder;
}

std::vector<ChannelVideoRef> all_channel_videos(const archive::Library& library) {
  std::vector<ChannelVideoRef> out;
  for (const auto& category : library.categories)
    for (const auto& channel : category.channels) {
      auto key = channel_key(category.name, channel.name);
      // Each index is the video's position in the list for this channel key, so it can be passed
      // to find_video with the same key.
      auto items = list_items(library, key);
      for (std::size_t i = 0; i < items.size(); ++i)
        out.push_back({key, std::move(items[i].label), channel.name, items[i].video, clamp_u32(i)});
    }
  return out;
}

}  // namespace app
