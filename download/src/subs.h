// One subtitle file per archived video: English if the video has it, else Chinese, fetched
// by yt-dlp as SubRip, with waits and further attempts while the service limits requests.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "download/src/job.h"

namespace download {

struct SubtitleLanguage {
  std::string code;
  bool automatic = false;  // from the automatic captions
  bool operator==(const SubtitleLanguage&) const = default;
};

std::optional<SubtitleLanguage> pick_subtitle_language(const VideoInfo& info);

struct SubtitleSaved {
  std::filesystem::path path;
  bool operator==(const SubtitleSaved&) const = default;
};
struct NoLanguage {
  bool operator==(const NoLanguage&) const = default;
};
struct NotSaved {
  std::string message;
  bool operator==(const NotSaved&) const = default;
};
using SubtitleOutcome = std::variant<SubtitleSaved, NoLanguage, NotSaved>;

DownloadResult<SubtitleOutcome> download_subtitles(const DownloadJob& job, const std::string& output_template,
                                                   const std::atomic<bool>& stop, const ProgressHandler& on_progress);

}  // namespace download
