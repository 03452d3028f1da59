// Finding yt-dlp and running it: every lookup, video download and subtitle download is
// one run of this outside program.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/src/error.h"
#include "download/src/output.h"

namespace download {

inline constexpr const char* kYtdlpFileName = "yt-dlp";

struct Ytdlp {
  std::filesystem::path exe;                     // existed when it was located
  std::optional<std::filesystem::path> cookies;  // a Netscape-format cookies file
  bool operator==(const Ytdlp&) const = default;
};

// `configured` and `cookies` are the settings the user typed, already trimmed (absent when
// empty). Checks the cookies file first, then takes the configured program, else searches
// the home candidate and then PATH.
DownloadResult<Ytdlp> locate_ytdlp(const std::optional<std::string>& configured,
                                   const std::optional<std::string>& cookies);

// The whole argument list after the program: the base options, the cookies file and the
// caller's arguments.
std::vector<std::string> ytdlp_arguments(const Ytdlp& ytdlp, const std::vector<std::string>& arguments);

// Starts yt-dlp and carries it to its end (run_ytdlp_to_end). Blocks the calling thread.
DownloadResult<void> ytdlp_command(const Ytdlp& ytdlp, const std::vector<std::string>& arguments,
                                   const std::atomic<bool>& stop, const LineHandler& on_line);

}  // namespace download
