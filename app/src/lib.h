// The application module's process-wide state and job bodies that the jobs rely on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qev-core/src/element/ui_set.h"
#include "winlayer/src/result.h"

namespace app {

// The UI set "qev-video-library/native" with the application's classes; built once by
// the program entry.
qev_core::element::UiSet app_module_init();

// The application's downloads work folder; created by whoever uses it.
std::filesystem::path downloads_folder();

// A tool path as the user typed it: surrounding white space, then surrounding double
// quotes dropped; nothing left means no setting.
std::optional<std::filesystem::path> tool_setting(std::string_view text);

// What Speech.progress returns: "audio", "speech", or "" (then percent 0) while idle.
struct SpeechProgressView {
  std::string stage;
  std::uint32_t percent = 0;
  bool operator==(const SpeechProgressView&) const = default;
};
SpeechProgressView speech_progress();
// Speech.cancel: asks the running job to stop; does not wait for it.
void speech_cancel();
void speech_progress_sink(std::uint32_t percent, bool speech_stage);

// The speech part of Speech.make once the video is known: finds the tools from the
// settings, claims the single job slot and makes the subtitle beside `video` through the
// work folder "speech" in the downloads folder. The failure is the user's sentence.
winlayer::Result<std::filesystem::path, std::string> make_speech_subtitle(
    const std::filesystem::path& video, std::string_view whisper, std::string_view model,
    std::string_view ffmpeg);

}  // namespace app
