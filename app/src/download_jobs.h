// What the Download class runs: the lookup of a video by its web address, archiving it or
// its subtitles, and the progress and stop flag of the running download. The jobs
// themselves come with the downloads work; until then each refuses with a sentence.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/details.h"
#include "app/src/results.h"
#include "winlayer/src/result.h"

namespace app {

struct SavedPlace {
  std::string key;
  std::uint32_t index = 0;
  std::string name;
  bool has_subtitle = false;
};

struct LookedUpVideo {
  std::string id, title, channel, channel_id, duration, subtitle, suggested;
  std::optional<SavedPlace> saved;
};

struct DownloadProgress {
  std::string stage;
  std::uint32_t part = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

ValueResult encode_saved_place(SavedPlace r, ScriptValueHost& host);
ValueResult encode_lookup_result(LookedUpVideo r, ScriptValueHost& host);
ValueResult encode_download_progress(DownloadProgress r, ScriptValueHost& host);

// Set by Download.cancel; a run clears it when it starts and stops when it sees it.
std::atomic<bool>& download_cancel();
DownloadProgress read_download_progress();

winlayer::Result<LookedUpVideo, std::string> look_up_video_job(std::string_view url, std::string_view ytdlp,
                                                               std::string_view cookies);
winlayer::Result<SubtitlesMade, std::string> archive_video_job(std::string_view key, std::string_view category,
                                                               std::string_view new_channel);
winlayer::Result<SubtitlesMade, std::string> download_subtitles_job();

}  // namespace app
