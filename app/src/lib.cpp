/*
 * Keeps the speech job's process-wide state: stop and busy flags, plus a locked stage and percent
 * pair that the progress sink writes and speech_progress reads. make_speech_subtitle claims the
 * busy flag, clears stop, resets progress, runs the speech tools, resets progress again and
 * releases the flag.
 */
#include "app/src/lib.h"

#include <atomic>

#include "app/src/module.h"
#include "app/src/speech.h"
#include "archive/src/text.h"
#include "winlayer/src/folders.h"
#include "winlayer/src/poison_lock.h"

namespace app {

namespace {

// Idle is the value after a reset and the one that reads as stage "".
enum class SpeechStage : std::uint8_t { Audio, Speech, Idle };

struct SpeechState {
  std::atomic<bool> stop{false};
  std::atomic<bool> busy{false};
  // Held for a store or a read of the two fields only; once broken it reads as idle and
  // takes no more stores.
  winlayer::PoisonMutex lock;
  std::uint32_t percent = 0;
  SpeechStage stage = SpeechStage::Idle;
};

SpeechState& speech_state() {
  static SpeechState state;
  return state;
}

void mark_speech_idle() {
  auto& s = speech_state();
  auto guard = s.lock.lock();
  if (guard.broken()) return;
  s.percent = 0;
  s.stage = SpeechStage::Idle;
}

}  // namespace

qev_core::element::UiSet app_module_init() { return build_app_module(); }

std::filesystem::path downloads_folder() {
  return winlayer::local_app_data() / "mirvex" / "downloads";
}

std::optional<std::filesystem::path> tool_setting(std::string_view text) {
  // Example: `  "C:\tools\w.exe"  ` becomes C:\tools\w.exe. Quotes are stripped only after the
  // spaces, so white space inside the quotes stays.
  text = archive::trim_white(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(std::string(text));
}

SpeechProgressView speech_progress() {
  auto& s = speech_state();
  auto guard = s.lock.lock();
  // A broken lock reads as idle, the same as the Idle case.
  if (guard.broken()) return {"", 0};
  switch (s.stage) {
    case SpeechStage::Audio:
      return {"audio", s.percent};
    case SpeechStage::Speech:
      return {"speech", s.percent};
    case SpeechStage::Idle:
      break;
  }
  return {"", 0};
}

void speech_cancel() { speech_state().stop.store(true); }

void speech_progress_sink(std::uint32_t percent, bool speech_stage) {
  auto& s = speech_state();
  auto guard = s.lock.lock();
  if (guard.broken()) return;
  s.percent = percent;
  s.stage = speech_stage ? SpeechStage::Speech : SpeechStage::Audio;
}

winlayer::Result<std::filesystem::path, std::string> make_speech_subtitle(
    const std::filesystem::path& video, std::string_view whisper, std::string_view model,
    std::string_view ffmpeg) {
  auto tools = speech::find_speech_tools(tool_setting(whisper), tool_setting(model),
                                         tool_setting(ffmpeg));
  if (!tools) return winlayer::err(speech::speech_error_text(tools.error()));

  auto& s = speech_state();
  // `exchange` returns the old value, so only a caller that finds the flag false goes on to run.
  if (s.busy.exchange(true))
    return winlayer::err(std::string("Subtitles are being made for another video already."));
  // Stop is cleared after the claim, so a cancel sent before this job started does not end it.
  s.stop.store(false);
  mark_speech_idle();
  auto made = speech::run_speech(*tools, video, downloads_folder() / "speech", s.stop,
                                 speech_progress_sink);
  // Progress is reset before the slot is released, so a new job never starts with this job's
  // numbers.
  mark_speech_idle();
  s.busy.store(false);
  if (!made) return winlayer::err(speech::speech_error_text(made.error()));
  return std::move(made).value();
}

}  // namespace app
