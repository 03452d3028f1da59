// The back end of the Download class: looking a video up by its link, archiving it into a
// channel folder of the open archive, fetching its subtitle later, and the progress and
// stop flag that the engine thread reads and sets while one of those runs.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/details.h"
#include "app/src/download_jobs.h"
#include "archive/src/catalogue.h"
#include "download/src/info.h"
#include "download/src/job.h"
#include "download/src/ytdlp.h"
#include "winlayer/src/result.h"

namespace app {

// One successful lookup; never changed once made.
struct VideoLookup {
  download::VideoInfo info;
  download::Ytdlp ytdlp;
  std::optional<SavedPlace> saved;
  std::filesystem::path saved_video;  // the saved copy's video file, when `saved`
};

winlayer::Result<LookedUpVideo, std::string> lookup_video_job(std::string_view url, std::string_view ytdlp,
                                                              std::string_view cookies);
winlayer::Result<SubtitlesMade, std::string> save_video_job(std::string_view key, std::string_view category,
                                                            std::string_view new_channel);
winlayer::Result<SubtitlesMade, std::string> save_subtitle_job();

winlayer::Result<std::shared_ptr<const VideoLookup>, std::string> current_lookup();

// Set by Download.cancel; a save or subtitle job clears it just before its download.
std::atomic<bool>& download_stop();
void report_download_progress(const download::Progress& event);
// The stage text is "" (and the numbers 0) while no download runs.
DownloadProgress download_progress_snapshot();

// "00:59", "59:59", "1:00:00", "26:03:04".
std::string duration_text(std::uint64_t seconds);

}  // namespace app
