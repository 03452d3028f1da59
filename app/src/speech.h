// The speech job: a video's sound becomes an SRT subtitle beside it. ffmpeg extracts a
// 16 kHz mono WAV file, whisper-cli turns it into an SRT file, and the result is written
// under the video's name once it holds at least one cue.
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

#include "winlayer/src/result.h"

namespace app::speech {

namespace fs = std::filesystem;

struct SpeechTools {
  fs::path whisper;
  fs::path model;
  fs::path ffmpeg;
};

// Called with (percent, speech_stage): false while ffmpeg extracts the sound, true while
// whisper-cli recognises speech.
using SpeechProgress = std::function<void(std::uint32_t percent, bool speech_stage)>;

struct WhisperNotFound {
  std::optional<fs::path> path;
};
struct ModelNotFound {
  std::optional<fs::path> path;
};
struct FfmpegNotFound {
  std::optional<fs::path> path;
};
struct StartFailed {
  std::string tool;
  std::string error;  // the system's message
};
struct AudioFailed {
  std::string tail;
};
struct WhisperFailed {
  std::string tail;
};
struct NoSpeech {};
struct SubtitleExists {
  fs::path path;
};
struct UseFailed {
  fs::path path;
  std::string error;  // the system's message
};
struct Cancelled {};

using SpeechError = std::variant<WhisperNotFound, ModelNotFound, FfmpegNotFound, StartFailed,
                                 AudioFailed, WhisperFailed, NoSpeech, SubtitleExists, UseFailed,
                                 Cancelled>;

// The sentence the user sees.
std::string speech_error_text(const SpeechError& error);

inline constexpr std::string_view kSettingsHint = "Set where it is in Settings, Subtitles.";
// The text of a not-found error that carries no system code.
inline constexpr std::string_view kNotFoundText = "entity not found";

// Each argument is the user's setting (already trimmed), or none.
winlayer::Result<SpeechTools, SpeechError> find_speech_tools(const std::optional<fs::path>& whisper,
                                                             const std::optional<fs::path>& model,
                                                             const std::optional<fs::path>& ffmpeg);

// The largest "ggml-*.bin" file in the tool folder, its "models" folder or the "models"
// folder beside it; on equal sizes the one met later.
std::optional<fs::path> choose_model(const fs::path& tool_folder);

// Resolves ".." against a preceding plain name without asking the file system.
fs::path normalize_lexically(const fs::path& p);

fs::path subtitle_path_for(const fs::path& video);
std::vector<std::string> ffmpeg_arguments(const fs::path& video, const fs::path& wav);
std::vector<std::string> whisper_arguments(const fs::path& model, const fs::path& wav,
                                           const fs::path& output_base);

// The percentage of a "progress = N%" line of whisper-cli, clamped to 100; none for any
// other line.
std::optional<std::uint32_t> whisper_progress_percent(std::string_view line);
// Reports the line's percentage when it is above `last`, which it then becomes.
void parse_whisper_progress(std::string_view line, std::uint32_t& last,
                            const SpeechProgress& progress);

// Blocks for the whole run; returns the new subtitle's path.
winlayer::Result<fs::path, SpeechError> run_speech(const SpeechTools& tools, const fs::path& video,
                                                   const fs::path& work_folder,
                                                   const std::atomic<bool>& stop_flag,
                                                   const SpeechProgress& progress);

}  // namespace app::speech
