// The pasted link, the video's information from "yt-dlp -J", and the links and channel
// folders that belong to a video.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/src/error.h"
#include "download/src/ytdlp.h"

namespace download {

inline constexpr std::string_view kShortLinkHost = "youtu.be";
inline constexpr std::string_view kMainDomain = "youtube.com";
inline constexpr std::string_view kWatchPrefix = "https://www.youtube.com/watch?v=";

struct VideoInfo {
  std::optional<std::uint64_t> duration;  // whole seconds
  std::string id;
  std::string title;  // never empty: the id when yt-dlp gives none
  std::string description;
  std::string channel;
  std::string uploader;
  std::string uploader_id;
  std::string channel_id;
  std::vector<std::string> subtitles;           // language codes, ascending byte order
  std::vector<std::string> automatic_captions;  // the same
  std::string live_status;
  bool operator==(const VideoInfo&) const = default;
};

// The link without white space around it, or InvalidLink.
DownloadResult<std::string> check_video_link(std::string_view pasted);

// Runs "yt-dlp -J -- link" and reads its answer; refuses live and upcoming streams.
DownloadResult<VideoInfo> lookup_video_info(const Ytdlp& ytdlp, std::string_view pasted);

// The handler of a lookup: each line and one line feed go to the buffer.
void collect_output_line(std::string& buffer, std::string_view line);

DownloadResult<VideoInfo> video_info_from_raw(std::string_view bytes);

std::optional<std::string> video_id_from_link(std::string_view link);
std::string canonical_watch_address(std::string_view id);

// The position of the folder that belongs to the video's channel, uploader or uploader id.
std::optional<std::size_t> match_channel_folder(const std::vector<std::string>& names, const VideoInfo& info);

// The letters and numbers of a name, lower-cased: two names with one key are one channel.
std::string name_key(std::string_view name);

}  // namespace download
