/*
 * Picks one subtitle track from a video's info and runs yt-dlp to save it as an .srt file,
 * retrying while YouTube answers with rate-limit errors. download_subtitles calls
 * pick_subtitle_language and builds one fixed argument list. It then loops: ytdlp_command runs,
 * and on success find_srt looks in the job's work folder, while wait_before_retry uses the job's
 * retry_waits in order between refused runs. Failures reported by yt-dlp come back as a NotSaved
 * outcome. Other run errors, a stop during a wait and an unreadable folder come back as errors.
 */
#include "download/src/subs.h"

#include <thread>

#include "download/src/text.h"

namespace download {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A code belongs to a family when it equals it or continues it after a hyphen: for "en", both "en"
// and "en-GB" match but "eng" does not.
bool in_family(std::string_view code, std::string_view family) {
  return code == family || (code.size() > family.size() && code.starts_with(family) && code[family.size()] == '-');
}

// Scans codes in their listed order and returns the first family member. With prefer_orig, "en"
// becomes "en-orig" when that code is listed anywhere. A listed "en-orig" is itself in the family,
// so it can also be returned directly.
std::optional<std::string> first_of_family(const std::vector<std::string>& codes, std::string_view family,
                                           bool prefer_orig) {
  for (const auto& code : codes) {
    if (!in_family(code, family)) continue;
    if (prefer_orig) {
      std::string orig = code + "-orig";
      if (std::find(codes.begin(), codes.end(), orig) != codes.end()) return orig;
    }
    return code;
  }
  return std::nullopt;
}

// Tried in this order, so the script codes win over the region codes. The bare "zh" family comes
// last and also catches any other "zh-" code.
constexpr std::string_view kChineseFamilies[] = {"zh-Hans", "zh-Hant", "zh-CN", "zh-TW", "zh"};

// Accepts a three-letter extension equal to "srt" in any letter case, so "a.SRT" counts. A name
// starting with a dot is refused, so ".srt" alone never counts.
bool has_srt_extension(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == "srt";
}

// Returns the first .srt the directory listing yields; with several, the listing order decides. An
// error while iterating ends the scan and gives NotSaved.
DownloadResult<SubtitleOutcome> find_srt(const fs::path& work_folder) {
  std::error_code ec;
  fs::directory_iterator it(work_folder, ec);
  if (ec) return winlayer::err(Io{work_folder, IoError::from_code(ec.value())});
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (has_srt_extension(it->path().filename().string())) return SubtitleOutcome{SubtitleSaved{it->path()}};
  }
  return SubtitleOutcome{NotSaved{"The subtitle was not saved. yt-dlp made no .srt file."}};
}

// Rounds up to whole seconds: 2.3 s gives 3, and exactly 2 s gives 2.
std::uint64_t whole_seconds_up(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (s < d) s += 1s;
  return static_cast<std::uint64_t>(s.count());
}

// Waits out one pause between attempts, counting down in whole seconds.
DownloadResult<void> wait_before_retry(std::chrono::nanoseconds wait, std::uint32_t refused_attempt,
                                       const std::atomic<bool>& stop, const ProgressHandler& on_progress) {
  // The deadline is fixed once, so time spent in callbacks counts against the wait. total is the
  // wait floored to whole seconds but at least 1, so a 0.5 s wait shows 1 of 1.
  auto end = std::chrono::steady_clock::now() + wait;
  std::uint64_t total = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()), 1);
  auto left = [&] { return std::max<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now(), 0ns); };
  // Stop is checked before any progress is reported. A zero wait returns without reporting
  // anything.
  if (stop.load()) return winlayer::err(Stopped{});
  auto remaining = left();
  if (remaining == 0ns) return {};
  std::uint64_t shown = whole_seconds_up(remaining);
  on_progress(Progress{shown, total, refused_attempt, Phase::Waiting});
  for (;;) {
    // Sleeps at most 100 ms at a time, so a stop is noticed within that. Progress is reported only
    // when the rounded-up seconds change: a 3 s wait reports 3, 2, 1.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(remaining, 100ms));
    if (stop.load()) return winlayer::err(Stopped{});
    remaining = left();
    if (remaining == 0ns) return {};
    std::uint64_t seconds = whole_seconds_up(remaining);
    if (seconds != shown) {
      shown = seconds;
      on_progress(Progress{shown, total, refused_attempt, Phase::Waiting});
    }
  }
}

}  // namespace

// English beats Chinese, and within a language uploaded subtitles beat automatic captions. The
// automatic flag records which list the code came from.
std::optional<SubtitleLanguage> pick_subtitle_language(const VideoInfo& info) {
  if (auto c = first_of_family(info.subtitles, "en", false)) return SubtitleLanguage{*c, false};
  if (auto c = first_of_family(info.automatic_captions, "en", true)) return SubtitleLanguage{*c, true};
  for (auto family : kChineseFamilies) {
    if (auto c = first_of_family(info.subtitles, family, false)) return SubtitleLanguage{*c, false};
  }
  for (auto family : kChineseFamilies) {
    if (auto c = first_of_family(info.automatic_captions, family, true)) return SubtitleLanguage{*c, true};
  }
  return std::nullopt;
}

DownloadResult<SubtitleOutcome> download_subtitles(const DownloadJob& job, const std::string& output_template,
                                                   const std::atomic<bool>& stop, const ProgressHandler& on_progress) {
  // Having no suitable language is an ordinary outcome, and nothing is run.
  auto language = pick_subtitle_language(job.info);
  if (!language) return SubtitleOutcome{NoLanguage{}};
  // "--" keeps the address from being read as an option. The address is rebuilt from the id. Both
  // write flags are passed because the chosen code may come from either list.
  const std::vector<std::string> arguments{
      "--skip-download", "--write-subs", "--write-auto-subs", "--sub-langs", language->code, "--convert-subs",
      "srt", "-o", output_template, "--", canonical_watch_address(job.info.id)};

  // attempt counts runs from 1 and is passed to progress in both phases. With n retry waits there
  // are at most n + 1 runs.
  std::uint32_t attempt = 1;
  auto next_wait = job.retry_waits.begin();
  for (;;) {
    on_progress(Progress{0, 0, attempt, Phase::FetchingSubtitles});
    // yt-dlp's output lines are ignored here; only the failure tail is read.
    auto run = ytdlp_command(job.ytdlp, arguments, stop, [](std::string_view) {});
    if (run.ok()) return find_srt(job.work_folder);
    auto* failed = std::get_if<Failed>(&run.error());
    // Any error that is not Failed, such as a stop, is passed up unchanged.
    if (!failed) return winlayer::err(std::move(run).error());
    const std::string& tail = failed->tail;
    // Only "HTTP Error 429" or "Too Many Requests" in the tail counts as rate limiting. Any other
    // failure ends the loop at once, with the picked error line in the message.
    if (tail.find("HTTP Error 429") == std::string::npos && tail.find("Too Many Requests") == std::string::npos) {
      return SubtitleOutcome{
          NotSaved{"The subtitle was not saved. (" + std::string(trim_white(pick_error_line(tail))) + ")"}};
    }
    if (next_wait == job.retry_waits.end()) {
      return SubtitleOutcome{
          NotSaved{"The subtitle was not saved because YouTube is limiting downloads. Try again later."}};
    }
    // Each wait is used once, in order. A stop during a wait is returned as the wait's error.
    auto waited = wait_before_retry(*next_wait++, attempt, stop, on_progress);
    if (!waited.ok()) return winlayer::err(std::move(waited).error());
    ++attempt;
  }
}

}  // namespace download
