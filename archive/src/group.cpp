/*
 * Turns the file paths of one folder into ordered Video records. Paths are sorted, classified by
 * name, and bucketed by match key and then by base name. A key gets one group per base name when
 * two or more base names carry a video, and a single group otherwise. Groups without a video are
 * orphans: each joins the one video group it fits, or else stands alone. Each group is then
 * finished under one folder-wide numbering decision and stably sorted.
 */
#include "archive/src/group.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include "archive/src/stem.h"
#include "archive/src/text.h"

namespace archive {

namespace {

// Any kind other than Video or Text lands in the subtitle slot. A file replaces the occupant only
// with a strictly lower language rank, so among equal ranks the first file in sorted path order
// stays.
void fill_slot(VideoGroup& g, ArchiveFile file) {
  auto& slot = file.name.kind == FileKind::Video ? g.video
               : file.name.kind == FileKind::Text ? g.text
                                                  : g.subtitle;
  if (!slot || file.name.language_rank < slot->name.language_rank) slot = std::move(file);
}

// Needs at least one filled slot; every group here is built from a non-empty file list.
const ArchiveFile& first_filled(const VideoGroup& g) {
  if (g.video) return *g.video;
  if (g.text) return *g.text;
  return *g.subtitle;
}

std::optional<std::filesystem::path> path_of(const std::optional<ArchiveFile>& f) {
  if (!f) return std::nullopt;
  return f->path;
}

// Checks only the extension, case-insensitively, so "x.TS" also qualifies.
bool has_extension_ts(const std::filesystem::path& p) {
  std::string_view stem, ext;
  const std::string name = p.filename().native();
  return split_extension(name, stem, ext) && to_lower(ext) == "ts";
}

// Numbered videos first, by number; then by lower-cased title.
bool video_before(const Video& a, const std::string& la, const Video& b, const std::string& lb) {
  if (a.order && b.order && *a.order != *b.order) return *a.order < *b.order;
  // When exactly one side has a number, that side comes first; equal numbers fall through to the
  // title.
  if (a.order.has_value() != b.order.has_value()) return a.order.has_value();
  return la < lb;
}

}  // namespace

// Loops because read may return fewer bytes than asked. A short file, an open failure or a read
// error yields false. Bytes 0 and 188 are the starts of the first two 188-byte transport-stream
// packets.
bool is_transport_stream(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char buf[189];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof buf && buf[0] == 0x47 && buf[188] == 0x47;
}

// Needs an orphan with a text or subtitle file and a candidate with a video. It never fills a slot
// the candidate already has, including one filled by an earlier orphan. The shorter key must begin
// the longer and count at least 20 by char_count. For example, a 25-character key that begins a
// 40-character key fits, while a 19-character one never does.
bool orphan_fits(const VideoGroup& orphan, const VideoGroup& candidate) {
  if (orphan.text && candidate.text) return false;
  if (orphan.subtitle && candidate.subtitle) return false;
  const std::string& okey = orphan.text ? orphan.text->name.match_key : orphan.subtitle->name.match_key;
  const std::string& ckey = candidate.video->name.match_key;
  const bool orphan_shorter = okey.size() <= ckey.size();
  const std::string& shorter = orphan_shorter ? okey : ckey;
  const std::string& longer = orphan_shorter ? ckey : okey;
  return char_count(shorter) >= 20 && longer.compare(0, shorter.size(), shorter) == 0;
}

std::vector<Video> group_videos(std::vector<std::filesystem::path> paths) {
  // Sorting first makes bucket contents and first-wins slot choices independent of the listing
  // order.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const auto& a, const auto& b) { return a.compare(b) < 0; });

  std::map<std::string, std::map<std::string, std::vector<ArchiveFile>>> by_key;
  for (auto& p : paths) {
    auto name = classify_archive_name(p);
    if (!name) continue;
    // A ".ts" video whose bytes are not a transport stream is dropped entirely, not reclassified.
    if (name->kind == FileKind::Video && has_extension_ts(p) && !is_transport_stream(p)) continue;
    auto& files = by_key[name->match_key][name->base_name];
    files.push_back(ArchiveFile{std::move(*name), std::move(p)});
  }

  std::vector<VideoGroup> with_video, orphans;
  auto place = [&](VideoGroup g) { (g.video ? with_video : orphans).push_back(std::move(g)); };
  for (auto& [key, bases] : by_key) {
    std::size_t bases_with_video = 0;
    for (const auto& [base, files] : bases) {
      if (std::any_of(files.begin(), files.end(),
                      [](const ArchiveFile& f) { return f.name.kind == FileKind::Video; })) {
        ++bases_with_video;
      }
    }
    // With at most one video-bearing base name, every file of the key, including those of other
    // base names, merges into one group.
    if (bases_with_video >= 2) {
      for (auto& [base, files] : bases) {
        VideoGroup g;
        for (auto& f : files) fill_slot(g, std::move(f));
        place(std::move(g));
      }
    } else {
      VideoGroup g;
      for (auto& [base, files] : bases) {
        for (auto& f : files) fill_slot(g, std::move(f));
      }
      place(std::move(g));
    }
  }

  std::vector<VideoGroup> groups = std::move(with_video);
  const std::size_t video_groups = groups.size();
  for (auto& orphan : orphans) {
    std::size_t found = 0, at = 0;
    // Only video groups are candidates. The scan stops at a second match, and an ambiguous orphan
    // is kept on its own.
    for (std::size_t k = 0; k < video_groups && found < 2; ++k) {
      if (orphan_fits(orphan, groups[k])) {
        ++found;
        at = k;
      }
    }
    if (found == 1) {
      auto& target = groups[at];
      if (!target.text) target.text = std::move(orphan.text);
      if (!target.subtitle) target.subtitle = std::move(orphan.subtitle);
    } else {
      groups.push_back(std::move(orphan));
    }
  }

  std::vector<PendingVideo> pending;
  pending.reserve(groups.size());
  for (auto& g : groups) {
    const ArchiveFile& first = first_filled(g);
    pending.push_back(make_pending_video(first.name.stem, first.name.base_name, path_of(g.video),
                                         path_of(g.text), path_of(g.subtitle)));
  }
  // Numbering is decided once for the whole folder, before any video is finished.
  const bool numbered = folder_is_numbered(pending);
  struct Sorted {
    Video video;
    std::string lower_title;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(pending.size());
  for (auto& p : pending) {
    Video v = finish_video(std::move(p), numbered);
    std::string lower = to_lower(v.title);
    sorted.push_back({std::move(v), std::move(lower)});
  }
  // Lower-cased titles are computed once, outside the comparisons; the stable sort keeps grouping
  // order for exact ties.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
    return video_before(a.video, a.lower_title, b.video, b.lower_title);
  });
  std::vector<Video> out;
  out.reserve(sorted.size());
  for (auto& s : sorted) out.push_back(std::move(s.video));
  return out;
}

}  // namespace archive
