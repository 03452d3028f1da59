// Turning a looked-up video into files in an archive folder: yt-dlp downloads into a
// scratch folder, the files are then copied in under one stem. The archive folder only
// ever gains whole files that the run made itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "download/src/job.h"
#include "download/src/subs.h"
#include "winlayer/src/process.h"

namespace download {

struct Downloaded {
  std::string stem;
  std::vector<std::filesystem::path> files;  // in the order written: .mp4, .srt (if any), .txt
  std::optional<std::string> subtitle_note;
};

DownloadResult<Downloaded> run_download(const DownloadJob& job, const std::atomic<bool>& stop,
                                        const ProgressHandler& on_progress);

// The subtitles alone, for a video archived under `stem`.
DownloadResult<SubtitleOutcome> save_subtitle(const DownloadJob& job, std::string_view stem,
                                              const std::atomic<bool>& stop, const ProgressHandler& on_progress);

// The state of the progress-line parser of one run.
struct LineParserState {
  std::uint64_t last_done = 0;
  std::uint32_t part = 0;
};
void parse_ytdlp_line(LineParserState& state, std::string_view line, const ProgressHandler& on_progress);

// The download arguments that follow yt-dlp's base options.
std::vector<std::string> download_arguments(const std::string& output_template, std::string_view id);

// The ".txt" file: watch address, empty line, description; CR LF line ends.
std::string build_video_text(const VideoInfo& info);

DownloadResult<void> reset_work_folder(const std::filesystem::path& folder);
DownloadResult<winlayer::Fd> create_new_file(const std::filesystem::path& path);

// A copy source: a file, or bytes in memory.
using CopySource = std::variant<std::filesystem::path, std::string_view>;
using ChunkHandler = std::function<void(std::uint64_t bytes)>;

// Copies in chunks of 1 MiB, reading the stop flag before each; flushes the target to disk.
// Closes the target in every case.
DownloadResult<void> copy_into_file(const CopySource& source, winlayer::Fd target,
                                    const std::filesystem::path& target_path, const std::atomic<bool>& stop,
                                    const ChunkHandler& on_chunk);

struct SaveContext {
  std::filesystem::path folder;
  std::string stem;
  const std::atomic<bool>& stop;
  std::uint64_t& running;
  std::uint64_t grand_total;
  const ProgressHandler& on_progress;
};

// Saves one file as "<stem>.<extension>" in the folder. Whatever it put into the folder is
// recorded in `written` before a byte is copied, so that a failed run can take it away.
DownloadResult<void> save_archive_file(const SaveContext& context, const CopySource& source,
                                       std::string_view extension, std::vector<std::filesystem::path>& written);

}  // namespace download
