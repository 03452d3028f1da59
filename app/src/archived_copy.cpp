/*
 * Looks for an archived copy of a looked-up video by walking every channel video that has an mp4
 * file. A video is a candidate if its stem carries the tag "[id]", its channel key equals
 * `associated_key`, or its normalized title matches. A candidate is accepted only if it is tagged
 * or its text file's link yields the same id, so a similar title alone is never enough. The first
 * accepted video in `all_channel_videos` order wins.
 */
#include "app/src/archived_copy.h"

#include <algorithm>

#include "app/src/listing.h"
#include "app/src/nav.h"
#include "archive/src/text.h"
#include "archive/src/video_text.h"
#include "download/src/info.h"

namespace app {

std::optional<ArchivedCopy> find_archived_copy(const archive::Library& library, std::string_view id,
                                               std::string_view title, std::string_view associated_key) {
  // Both titles go through `listing::name_key` before `titles_match` compares them.
  const std::string wanted = listing::name_key(title);
  const std::string tag = "[" + std::string(id) + "]";
  for (const auto& entry : all_channel_videos(library)) {
    const auto& video = *entry.video;
    if (!video.mp4) continue;
    const bool tagged = video.stem.find(tag) != std::string::npos;
    const bool candidate =
        entry.key == associated_key || tagged || titles_match(listing::name_key(video.title), wanted);
    if (!candidate) continue;
    if (tagged || text_file_names_video(video, id))
      return ArchivedCopy{entry.key, video.stem, *video.mp4, entry.index, video.srt.has_value()};
  }
  return std::nullopt;
}

bool titles_match(std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  if (a == b) return true;
  // Loose prefix matching is allowed only when the shorter title has at least 20 characters. For
  // example, a 12-character `a` that is a prefix of `b` is rejected.
  if (std::min(archive::char_count(a), archive::char_count(b)) < 20) return false;
  // One title must be a strict, longer-by-bytes extension of the other, such as an archived "…
  // part 1" against the looked-up title. Two equal sizes that differ fall through to false.
  return a.size() > b.size() ? a.starts_with(b) : b.size() > a.size() && b.starts_with(a);
}

bool text_file_names_video(const archive::Video& video, std::string_view id) {
  if (!video.txt) return false;
  auto text = archive::read_video_text(*video.txt);
  if (!text || !text.value().url) return false;
  auto found = download::video_id_from_link(*text.value().url);
  return found && *found == id;
}

}  // namespace app
