/*
 * Turns a video's sound into an SRT subtitle beside it by running two external tools in turn, and
 * maps every failure to a sentence for the user. find_speech_tools resolves whisper-cli, its model
 * and ffmpeg, each from a setting or by searching. run_speech then uses them: it checks that the
 * subtitle name is free, rebuilds a work folder, lets ffmpeg write a WAV file there, and lets
 * whisper-cli write an SRT file whose progress lines feed the caller's callback. The SRT is copied
 * out only when it holds a cue. The caller's stop flag is passed to both tool runs and read once
 * more before anything is written beside the video.
 */
#include "app/src/speech.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "app/src/tool.h"
#include "archive/src/text.h"
#include "winlayer/src/create_new.h"
#include "winlayer/src/os_error.h"
#include "winlayer/src/process.h"
#include "winlayer/src/overload.h"

namespace app::speech {

namespace {

using winlayer::Overload;

std::string text_of(const fs::path& p) { return archive::path_text(p); }

std::string error_text(const std::error_code& ec) { return winlayer::os_error_text(ec.value()); }

// Any error, such as a missing path or a folder without access, counts as "not a regular file";
// the error-code overload keeps the call from throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Removes the work folder when the run leaves, whatever the way out.
struct WorkFolderCleanup {
  // Held by reference, so the path must outlive the guard; in run_speech both are in the same
  // scope.
  const fs::path& folder;
  ~WorkFolderCleanup() {
    std::error_code ec;
    // Errors are swallowed because a destructor cannot report them; a leftover folder is wiped by
    // the next run's remove_all before use.
    fs::remove_all(folder, ec);
  }
};

// Creates the subtitle exclusively, so a file that appeared meanwhile is never replaced,
// and leaves nothing behind when the write fails.
winlayer::Result<void, SpeechError> write_subtitle(const fs::path& path, std::string_view bytes) {
  auto opened = winlayer::open_create_new(path);
  if (!opened) {
    // EEXIST can only mean the name was taken after run_speech checked it, so it is reported as an
    // existing subtitle rather than a generic failure.
    if (opened.error() == EEXIST) return winlayer::err(SpeechError(SubtitleExists{path}));
    return winlayer::err(SpeechError(UseFailed{path, winlayer::os_error_text(opened.error())}));
  }
  winlayer::Fd file = std::move(opened).value();
  auto written = winlayer::write_fully(file.get(), bytes);
  // The write error wins; fsync runs only after a full write, so data that cannot be flushed still
  // makes the call fail.
  int code = written.ok() ? 0 : written.error();
  if (code == 0 && ::fsync(file.get()) != 0) code = errno;
  if (code != 0) {
    // The descriptor is released before the file is removed; exclusive creation means the removed
    // file is always the one this call made.
    file.close();
    ::unlink(path.c_str());
    return winlayer::err(SpeechError(UseFailed{path, winlayer::os_error_text(code)}));
  }
  return {};
}

}  // namespace

// Not-found errors name the configured path when a setting was given; without one they add the
// Settings hint, because the search came up empty.
std::string speech_error_text(const SpeechError& error) {
  const std::string hint(kSettingsHint);
  return std::visit(
      Overload{
          [&](const WhisperNotFound& e) {
            return e.path ? "whisper-cli not found at " + text_of(*e.path)
                          : "whisper-cli not found. " + hint;
          },
          [&](const ModelNotFound& e) {
            return e.path ? "The speech model is not there: " + text_of(*e.path)
                          : "No speech model found next to whisper-cli. " + hint;
          },
          [&](const FfmpegNotFound& e) {
            return e.path ? "ffmpeg not found at " + text_of(*e.path) : "ffmpeg not found. " + hint;
          },
          [](const StartFailed& e) { return "Could not start " + e.tool + ": " + e.error; },
          [](const AudioFailed& e) {
            return "ffmpeg could not read the sound of this video. " + e.tail;
          },
          [](const WhisperFailed& e) { return "whisper-cli stopped with an error. " + e.tail; },
          [](const NoSpeech&) { return std::string("No speech was heard in this video."); },
          [](const SubtitleExists& e) { return "There is a subtitle already: " + text_of(e.path); },
          [](const UseFailed& e) { return "Could not use " + text_of(e.path) + ": " + e.error; },
          [](const Cancelled&) { return std::string("Stopped. Nothing was saved."); },
      },
      error);
}

// A ".." removes the element before it only when that element is a plain name; at the start, after
// "." or after another ".." it is kept. Example: "/opt/w/bin/../models/ggml-a.bin" becomes
// "/opt/w/models/ggml-a.bin", while "../../x" stays "../../x" and "/.." stays "/..", since the
// root has an empty file name.
fs::path normalize_lexically(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    if (part.empty()) continue;  // a trailing separator
    if (part == "..") {
      const fs::path last = out.filename();
      if (!last.empty() && last != "." && last != "..") {
        out = out.parent_path();
        continue;
      }
    }
    out /= part;
  }
  return out;
}

std::optional<fs::path> choose_model(const fs::path& tool_folder) {
  const fs::path folders[] = {tool_folder, tool_folder / "models", tool_folder / ".." / "models"};
  std::optional<fs::path> best;
  std::uintmax_t best_size = 0;
  for (const auto& folder : folders) {
    std::error_code ec;
    // The tool folder is empty when whisper-cli was given as a bare name; it is then read as ".",
    // while the other two folders become "models" and "../models" relative to the current folder.
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      const std::string name = archive::to_lower(archive::file_name_text(entry.path()));
      if (!name.starts_with("ggml-") || !name.ends_with(".bin")) continue;
      std::error_code sec;
      // Links are not candidates: the entry itself must be a regular file.
      if (entry.symlink_status(sec).type() != fs::file_type::regular || sec) continue;
      const std::uintmax_t size = entry.file_size(sec);
      if (sec) continue;
      if (!best || size >= best_size) {
        // Built from the folder as given rather than from the iterated path, so an empty tool
        // folder yields a bare file name instead of one starting with "./".
        best = folder / entry.path().filename();
        best_size = size;
      }
    }
  }
  return best;
}

// The tools are resolved in order and the first failure returns. whisper-cli comes first because
// the model and ffmpeg searches start from its folder. A set path must be an existing regular
// file, otherwise its NotFound error carries that path; an unset one means a search, and a failed
// search yields a NotFound without a path.
winlayer::Result<SpeechTools, SpeechError> find_speech_tools(const std::optional<fs::path>& whisper,
                                                             const std::optional<fs::path>& model,
                                                             const std::optional<fs::path>& ffmpeg) {
  SpeechTools tools;
  if (whisper) {
    if (!is_file(*whisper)) return winlayer::err(SpeechError(WhisperNotFound{whisper}));
    tools.whisper = *whisper;
  } else {
    auto found = tool::find_on_path("whisper-cli");
    if (!found) return winlayer::err(SpeechError(WhisperNotFound{}));
    tools.whisper = *found;
  }
  const fs::path tool_folder = tools.whisper.parent_path();

  if (model) {
    if (!is_file(*model)) return winlayer::err(SpeechError(ModelNotFound{model}));
    tools.model = *model;
  } else {
    auto chosen = choose_model(tool_folder);
    if (!chosen) return winlayer::err(SpeechError(ModelNotFound{}));
    // choose_model's third folder contains "..", which is folded away here; a model given in the
    // settings is kept exactly as written.
    tools.model = normalize_lexically(*chosen);
  }

  if (ffmpeg) {
    if (!is_file(*ffmpeg)) return winlayer::err(SpeechError(FfmpegNotFound{ffmpeg}));
    tools.ffmpeg = *ffmpeg;
  } else if (fs::path beside = tool_folder / "ffmpeg"; is_file(beside)) {
    tools.ffmpeg = beside;
  } else if (auto found = tool::find_on_path("ffmpeg")) {
    tools.ffmpeg = *found;
  } else {
    return winlayer::err(SpeechError(FfmpegNotFound{}));
  }
  return tools;
}

// Example: "clip.mp4" gives "clip.srt" and "a.b.mkv" gives "a.b.srt"; a name without an extension
// just gets ".srt" added.
fs::path subtitle_path_for(const fs::path& video) {
  fs::path p = video;
  p.replace_extension("srt");
  return p;
}

// The options ask ffmpeg to read no keyboard input, to print only errors, to overwrite the WAV
// file, and to drop the picture.
std::vector<std::string> ffmpeg_arguments(const fs::path& video, const fs::path& wav) {
  return {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", video.string(), "-vn",
          "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", wav.string()};
}

// whisper-cli writes its result to output_base plus ".srt", which is the name run_speech reads;
// "-pp" turns on the progress lines that whisper_progress_percent parses.
std::vector<std::string> whisper_arguments(const fs::path& model, const fs::path& wav,
                                           const fs::path& output_base) {
  return {"-m", model.string(), "-f", wav.string(), "-l", "auto", "-osrt", "-of",
          output_base.string(), "-pp"};
}

// Takes the text after the first "progress =", trims it, and requires a trailing "%", allowing
// blanks before it and one leading "+". Examples: "...progress =  42%" gives 42, "progress = 250%"
// gives 100, and "progress = -5%", "4.5%" or "4 5%" give none. Checking the digits first rejects
// inner blanks and signs, and from_chars then rejects a value too large for 32 bits.
std::optional<std::uint32_t> whisper_progress_percent(std::string_view line) {
  static constexpr std::string_view kMark = "progress =";
  const auto at = line.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view piece = line.substr(at + kMark.size());
  // When two reports run together on one line, only the first is read: "progress = 10%progress =
  // 15%" gives 10.
  piece = piece.substr(0, piece.find(kMark));
  piece = archive::trim_white(piece);
  if (piece.empty() || piece.back() != '%') return std::nullopt;
  piece.remove_suffix(1);
  piece = archive::trim_white(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return n > 100 ? 100u : n;
}

void parse_whisper_progress(std::string_view line, std::uint32_t& last,
                            const SpeechProgress& progress) {
  auto percent = whisper_progress_percent(line);
  // Only rising values pass, so repeated or falling reports are dropped; with last starting at 0,
  // a "0%" line is never passed on, since run_speech has already reported 0 itself.
  if (!percent || *percent <= last) return;
  last = *percent;
  progress(last, true);
}

winlayer::Result<fs::path, SpeechError> run_speech(const SpeechTools& tools, const fs::path& video,
                                                   const fs::path& work_folder,
                                                   const std::atomic<bool>& stop_flag,
                                                   const SpeechProgress& progress) {
  const fs::path subtitle = subtitle_path_for(video);
  std::error_code ec;
  // Any entry at the name blocks the run, including a dangling link. When the status cannot be
  // read, the check passes and write_subtitle's exclusive creation decides.
  if (fs::symlink_status(subtitle, ec).type() != fs::file_type::not_found && !ec)
    return winlayer::err(SpeechError(SubtitleExists{subtitle}));
  if (!is_file(video)) return winlayer::err(SpeechError(UseFailed{video, std::string(kNotFoundText)}));

  // Wiped first so that an out.srt left by an earlier run can never be read as this run's result;
  // a missing folder is not an error.
  fs::remove_all(work_folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return winlayer::err(SpeechError(UseFailed{work_folder, error_text(ec)}));
  fs::create_directories(work_folder, ec);
  if (ec) return winlayer::err(SpeechError(UseFailed{work_folder, error_text(ec)}));

  // Set up only once the folder exists, so every later return removes it, including the successful
  // one after the subtitle has been copied out.
  WorkFolderCleanup cleanup{work_folder};
  const fs::path wav = work_folder / "audio.wav";
  // The two zero reports mark the two stages: the first opens the ffmpeg stage, and the second,
  // further down, opens the whisper-cli stage before its first progress line.
  progress(0, false);

  auto audio = tool::run_tool(tools.ffmpeg, ffmpeg_arguments(video, wav), stop_flag,
                              [](std::string_view) {});
  if (!audio) return winlayer::err(SpeechError(StartFailed{"ffmpeg", winlayer::os_error_text(audio.error())}));
  if (auto* f = std::get_if<tool::Failed>(&*audio)) return winlayer::err(SpeechError(AudioFailed{f->tail}));
  if (std::holds_alternative<tool::Stopped>(*audio)) return winlayer::err(SpeechError(Cancelled{}));

  const fs::path output_base = work_folder / "out";
  // Shared by reference with the line callback; it stays valid because run_tool calls the callback
  // only on this thread and before it returns.
  std::uint32_t last = 0;
  progress(0, true);
  auto recognised = tool::run_tool(
      tools.whisper, whisper_arguments(tools.model, wav, output_base), stop_flag,
      [&](std::string_view line) { parse_whisper_progress(line, last, progress); });
  if (!recognised)
    return winlayer::err(SpeechError(StartFailed{"whisper-cli", winlayer::os_error_text(recognised.error())}));
  if (auto* f = std::get_if<tool::Failed>(&*recognised))
    return winlayer::err(SpeechError(WhisperFailed{f->tail}));
  if (std::holds_alternative<tool::Stopped>(*recognised)) return winlayer::err(SpeechError(Cancelled{}));

  fs::path srt = output_base;
  srt += ".srt";
  std::string bytes, read_error;
  if (!archive::read_whole_file(srt, bytes, read_error))
    return winlayer::err(SpeechError(UseFailed{srt, read_error}));
  // Lossy decoding never makes or breaks an ASCII "-->", so the bytes are searched as they are.
  if (bytes.find("-->") == std::string::npos) return winlayer::err(SpeechError(NoSpeech{}));
  // A stop that lands after whisper-cli has finished still wins here, before anything is created
  // beside the video.
  if (stop_flag.load()) return winlayer::err(SpeechError(Cancelled{}));

  // The bytes already read are written rather than the file moved, so the subtitle is made by
  // exclusive creation and is never put in place half-written.
  auto written = write_subtitle(subtitle, bytes);
  if (!written) return winlayer::err(std::move(written).error());
  return subtitle;
}

}  // namespace app::speech
