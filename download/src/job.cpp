/*
 * Gives each progress phase its short display name and builds yt-dlp's output template, which
 * points at a file named video in the scratch folder.
 */
#include "download/src/job.h"

#include "download/src/text.h"

namespace download {

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Downloading: return "download";
    case Phase::Finishing: return "finish";
    case Phase::FetchingSubtitles: return "subtitle";
    case Phase::Waiting: return "wait";
    case Phase::Saving: return "save";
  }
  return "download";
}

std::string output_template(const std::filesystem::path& work_folder) {
  std::string folder;
  for (char c : path_text(work_folder)) {
    folder += c;
    // For example, the folder "/tmp/50%" becomes "/tmp/50%%/video.%(ext)s".
    if (c == '%') folder += '%';
  }
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "video.%(ext)s";
}

}  // namespace download
