// Leaving the application for the desktop's own tools: showing a video's file or an
// archive folder, opening a web address, and reporting those paths. Programs are started
// without waiting for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "winlayer/src/result.h"

namespace app {

winlayer::Result<void, std::string> show_video(std::string_view key, std::uint32_t index);
std::optional<std::string> video_path(std::string_view key, std::uint32_t index);
std::optional<std::string> folder_path(std::string_view key, std::string_view label);
winlayer::Result<void, std::string> show_folder(std::string_view key, std::string_view label);
winlayer::Result<void, std::string> open_web(std::string_view address);
// "https://" or "http://" and at least one more character, with no control character,
// white space or double quote after the prefix.
bool is_web_address(std::string_view text);

}  // namespace app
