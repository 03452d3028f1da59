// What a download or subtitle job is handed, and the progress it reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "download/src/info.h"
#include "download/src/ytdlp.h"

namespace download {

struct DownloadJob {
  Ytdlp ytdlp;
  VideoInfo info;
  std::filesystem::path folder;       // the archive folder that receives the files
  std::filesystem::path work_folder;  // scratch, owned by the run: everything in it is deleted
  std::vector<std::chrono::nanoseconds> retry_waits;  // between rate-limited subtitle attempts
};

enum class Phase : std::uint8_t { Downloading = 0, Finishing = 1, FetchingSubtitles = 2, Waiting = 3, Saving = 4 };

// "download", "finish", "subtitle", "wait", "save".
const char* phase_name(Phase phase);

struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint32_t part = 0;
  Phase phase = Phase::Downloading;
  bool operator==(const Progress&) const = default;
};

using ProgressHandler = std::function<void(const Progress&)>;

// yt-dlp's "-o" template for files named "video" in the scratch folder. A "%" in the folder
// is doubled so that yt-dlp takes it literally.
std::string output_template(const std::filesystem::path& work_folder);

}  // namespace download
