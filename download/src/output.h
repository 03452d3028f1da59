// Carrying a started yt-dlp to its end: two reader threads drain its pipes (standard
// output line by line, standard error into a bounded tail) while the calling thread hands
// each line to the caller's handler and watches the stop flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "download/src/error.h"
#include "winlayer/src/channel.h"
#include "winlayer/src/process.h"

namespace download {

// Takes one line of yt-dlp's standard output (without its line end); called on the
// calling thread only.
using LineHandler = std::function<void(std::string_view line)>;

inline constexpr std::size_t kErrorTailBytes = 4000;

// Runs until yt-dlp has ended (or has been stopped) and the output reader has finished.
// Success when it exited with code 0; otherwise CouldNotStart, Failed or Stopped.
DownloadResult<void> run_ytdlp_to_end(winlayer::Child& child, const std::atomic<bool>& stop,
                                      const LineHandler& on_line);

// The body of the output reader: owns the pipe and the sender.
void read_output_lines(winlayer::Fd pipe, winlayer::Sender<std::string> lines);
// The body of the error reader: the last kErrorTailBytes of the stream, decoded.
std::string read_error_tail(winlayer::Fd pipe);

// One raw piece of output as the handler sees it: without its "\n", decoded with U+FFFD,
// without trailing carriage returns.
std::string output_line_text(std::string_view raw);

}  // namespace download
