// The files of one folder grouped into videos: by name key and title, one file per kind
// chosen by language rank, stray text and subtitle files joined to the video they belong to.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "archive/src/catalogue.h"
#include "archive/src/names.h"

namespace archive {

struct ArchiveFile {
  ArchiveName name;
  std::filesystem::path path;
};

struct VideoGroup {
  std::optional<ArchiveFile> video, text, subtitle;
};

// Whether an orphan (no video file) belongs to a candidate that has one.
bool orphan_fits(const VideoGroup& orphan, const VideoGroup& candidate);

// True for a ".ts" file whose bytes 0 and 188 are the transport-stream sync byte.
bool is_transport_stream(const std::filesystem::path& path);

// The videos of one folder's files, in video order, `added` absent.
std::vector<Video> group_videos(std::vector<std::filesystem::path> file_paths);

}  // namespace archive
