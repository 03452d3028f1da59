// Work on one archived video: its details (title, files and what its text file records)
// and subtitles made from its speech, after which its channel is read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/results.h"
#include "archive/src/catalogue.h"
#include "winlayer/src/result.h"

namespace app {

// The report of a job that added files to a channel.
struct SubtitlesMade {
  std::string key;
  std::uint32_t index = 0;
  std::string name;
  std::vector<std::string> files;
  std::vector<std::string> warnings;
};
ValueResult encode_subtitles_made(SubtitlesMade r, ScriptValueHost& host);

VideoDetails video_details(const archive::Video& video);

// The position in the list of `key` of the first video whose video file is `file`; 0 when
// there is none.
std::uint32_t find_video_index_by_file(const archive::Library& library, std::string_view key,
                                       const std::filesystem::path& file);

winlayer::Result<SubtitlesMade, std::string> make_subtitles(std::string_view key, std::uint32_t index,
                                                            std::string_view whisper, std::string_view model,
                                                            std::string_view ffmpeg);

}  // namespace app
