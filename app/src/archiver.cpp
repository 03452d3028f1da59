/*
 * Holds the state behind the Download jobs and runs them. A lookup checks the link, finds yt-dlp,
 * fetches the video's info, suggests a channel folder and searches for an archived copy. Only on
 * success does it publish a const VideoLookup into a locked slot. The save and subtitle jobs read
 * that lookup, take the single busy claim, clear the stop flag and run the download. Meanwhile
 * report_download_progress fills a second locked slot that download_progress_snapshot reads. Each
 * job then reads its channel again and reports the new files and the video's index.
 */
#include "app/src/archiver.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include "app/src/archived_copy.h"
#include "app/src/lib.h"
#include "app/src/listing.h"
#include "app/src/nav.h"
#include "app/src/open_archive.h"
#include "archive/src/names.h"
#include "archive/src/text.h"
#include "download/src/error.h"
#include "download/src/name.h"
#include "download/src/run.h"
#include "download/src/subs.h"
#include "winlayer/src/os_error.h"
#include "winlayer/src/poison_lock.h"

namespace app {

namespace fs = std::filesystem;
using winlayer::err;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOpenArchiveFirst = "Open an archive first.";
constexpr const char* kLookUpFirst = "Look up the video first.";
constexpr const char* kBusy = "A video is being archived already.";
constexpr const char* kNoLongerListed = "This video is no longer in the list.";

// Latest progress event of the running download. It is reset to empty before and after each run,
// so a snapshot between jobs reads as idle.
struct ProgressSlot {
  winlayer::PoisonMutex lock;
  std::optional<download::Progress> event;  // none: idle
};
ProgressSlot& progress_slot() {
  static ProgressSlot slot;
  return slot;
}

// The last successful lookup. Jobs take the shared pointer, so a new lookup replacing it does not
// pull the record away from a running job.
struct LookupSlot {
  winlayer::PoisonMutex lock;
  std::shared_ptr<const VideoLookup> lookup;
};
LookupSlot& lookup_slot() {
  static LookupSlot slot;
  return slot;
}

// True while a save or subtitle job holds the single archiving slot. It is only changed through
// BusyClaim.
std::atomic<bool>& archive_busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

// Frees the single archiving slot on every way out of a job.
class BusyClaim {
 public:
  // The compare-exchange succeeds for only one of any racing callers; every other caller sees
  // `claimed()` false and leaves the flag alone.
  BusyClaim() {
    bool idle = false;
    claimed_ = archive_busy().compare_exchange_strong(idle, true);
  }
  // Only the claimant releases, so a refused claim cannot clear another job's flag.
  ~BusyClaim() {
    if (claimed_) archive_busy().store(false);
  }
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  bool claimed_ = false;
};

// When the lock is broken this does nothing, and the snapshot already reads as idle in that state.
void set_progress_idle() {
  auto& slot = progress_slot();
  auto guard = slot.lock.lock();
  if (guard.broken()) return;
  slot.event.reset();
}

// Waits between download retries: 10 s, then 30 s.
const std::vector<std::chrono::nanoseconds>& retry_waits() {
  static const std::vector<std::chrono::nanoseconds> waits{10s, 30s};
  return waits;
}

std::string subtitle_text(const download::VideoInfo& info) {
  auto track = download::pick_subtitle_language(info);
  if (!track) return "No English or Chinese subtitles";
  // A code beginning with "en" is labelled English; any other picked code is labelled Chinese.
  std::string text = track->code.rfind("en", 0) == 0 ? "English" : "Chinese";
  text += " subtitles";
  if (track->automatic) text += " (made by YouTube)";
  return text;
}

// Only depth-1 navigation entries are offered. `match_channel_folder` returns an index into
// `labels`, which runs parallel to `channels`, so it indexes `channels` directly. No match yields
// an empty key.
std::string suggested_key(const archive::Library& library, const download::VideoInfo& info) {
  std::vector<NavEntry> channels;
  for (auto& e : navigation_entries(library))
    if (e.depth == 1) channels.push_back(std::move(e));
  std::vector<std::string> labels;
  labels.reserve(channels.size());
  for (const auto& e : channels) labels.push_back(e.label);
  auto at = download::match_channel_folder(labels, info);
  return at ? channels[*at].key : std::string();
}

// The video's work folder is the downloads folder plus its id.
download::DownloadJob download_job(const VideoLookup& lookup, fs::path folder) {
  return download::DownloadJob{lookup.ytdlp, lookup.info, std::move(folder), downloads_folder() / lookup.info.id,
                               retry_waits()};
}

}  // namespace

std::atomic<bool>& download_stop() {
  static std::atomic<bool> flag{false};
  return flag;
}

void report_download_progress(const download::Progress& event) {
  auto& slot = progress_slot();
  auto guard = slot.lock.lock();
  if (guard.broken()) return;
  slot.event = event;
}

DownloadProgress download_progress_snapshot() {
  auto& slot = progress_slot();
  auto guard = slot.lock.lock();
  // An empty slot, a broken lock, or a phase value above 4 all give the empty record that the
  // header describes as idle.
  if (guard.broken() || !slot.event || static_cast<unsigned>(slot.event->phase) > 4) return {};
  return DownloadProgress{download::phase_name(slot.event->phase), slot.event->part, slot.event->done,
                          slot.event->total};
}

// Worked through the code: 3725 s becomes 3,725,000 ms, which gives hours 1, minutes 2 and seconds
// 5, so the result is "1:02:05". Under one hour the hours are left out, so 59 s gives "00:59".
std::string duration_text(std::uint64_t seconds) {
  const std::uint64_t ms = seconds * 1000;
  const auto minutes = ms / 60'000 % 60, secs = ms / 1'000 % 60;
  if (ms < 3'600'000) return fmt::format("{:02}:{:02}", minutes, secs);
  return fmt::format("{}:{:02}:{:02}", ms / 3'600'000, minutes, secs);
}

// A broken lock reads the same as no lookup yet.
winlayer::Result<std::shared_ptr<const VideoLookup>, std::string> current_lookup() {
  auto& slot = lookup_slot();
  auto guard = slot.lock.lock();
  if (guard.broken() || !slot.lookup) return err(std::string(kLookUpFirst));
  return slot.lookup;
}

// Each early return leaves the slot untouched, so a failed lookup keeps the previous one available
// to the save jobs.
winlayer::Result<LookedUpVideo, std::string> lookup_video_job(std::string_view url, std::string_view ytdlp,
                                                              std::string_view cookies) {
  auto library = current_library();
  if (!library) return err(std::string(kOpenArchiveFirst));
  auto link = download::check_video_link(url);
  if (!link) return err(download::download_error_message(link.error()));
  auto setting = [](std::string_view text) -> std::optional<std::string> {
    auto path = tool_setting(text);
    if (!path) return std::nullopt;
    return path->string();
  };
  // Blank settings become no setting, so `locate_ytdlp` chooses for itself.
  auto runner = download::locate_ytdlp(setting(ytdlp), setting(cookies));
  if (!runner) return err(download::download_error_message(runner.error()));
  // The checked link, not the pasted text, reaches yt-dlp.
  auto info = download::lookup_video_info(runner.value(), link.value());
  if (!info) return err(download::download_error_message(info.error()));

  auto lookup = std::make_shared<VideoLookup>();
  lookup->info = std::move(info.value());
  lookup->ytdlp = std::move(runner.value());
  const auto& v = lookup->info;

  LookedUpVideo result;
  result.suggested = suggested_key(*library, v);
  // The suggested folder acts as the associated channel, so a similar title there counts as a
  // candidate.
  if (auto copy = find_archived_copy(*library, v.id, v.title, result.suggested)) {
    lookup->saved = SavedPlace{copy->key, copy->index, copy->stem, copy->has_subtitles};
    lookup->saved_video = copy->video_path;
  }
  result.id = v.id;
  result.title = v.title;
  // If the channel name is empty, the uploader name is used instead.
  result.channel = !v.channel.empty() ? v.channel : v.uploader;
  result.channel_id = v.channel_id;
  if (v.duration) result.duration = duration_text(*v.duration);
  result.subtitle = subtitle_text(v);
  result.saved = lookup->saved;

  auto& slot = lookup_slot();
  auto guard = slot.lock.lock();
  // The lookup succeeded but is not stored, so the user sees a failure rather than acting on an
  // unpublished lookup.
  if (guard.broken()) return err(std::string("The archive is stuck. Restart the app."));
  slot.lookup = std::move(lookup);
  return result;
}

// The lookup is checked before the busy claim, so a missing lookup never blocks or is blocked by a
// running job.
winlayer::Result<SubtitlesMade, std::string> save_video_job(std::string_view key, std::string_view category,
                                                            std::string_view new_channel) {
  auto lookup = current_lookup();
  if (!lookup) return err(std::move(lookup.error()));
  BusyClaim busy;
  if (!busy.claimed()) return err(std::string(kBusy));
  auto library = current_library();
  if (!library) return err(std::string(kOpenArchiveFirst));

  fs::path target;
  std::string target_key;
  NavKey names;
  // Typing a category or a non-blank new channel name selects a new folder under that category.
  // Otherwise `key` must name an existing channel folder.
  if (!category.empty() || !archive::trim_white(new_channel).empty()) {
    auto category_folder = find_folder(*library, "", category);
    if (!category_folder) return err(std::string("Pick a category for the new folder."));
    auto name = download::clean_name_text(new_channel);
    // Names that are empty after cleaning, that start with '.', or that the archive skips are
    // refused, since the rescanned archive would not list them.
    if (name.empty() || name.front() == '.' || archive::is_skipped_name(name))
      return err(std::string("Type a folder name, like the channel's name."));
    target = *category_folder / name;
    target_key = channel_key(category, name);
    names = NavKey{std::string(category), name, std::nullopt};
  } else {
    auto parsed = split_nav_key(key);
    if (!parsed) return err(std::string("Pick a folder."));
    auto folder = find_folder(*library, key, "");
    if (!folder) return err(std::string("This folder is no longer in the list."));
    target = *folder;
    target_key = std::string(key);
    names = std::move(*parsed);
  }

  std::error_code ec;
  // Whether the folder existed decides whether a failed download may remove it.
  const bool existed = fs::is_directory(target, ec);
  if (!existed) {
    fs::create_directories(target, ec);
    if (ec)
      return err(fmt::format("Could not make the folder {}: {}", archive::path_text(target),
                             winlayer::os_error_text(ec.value())));
  }

  // The flag is cleared only after the claim, so a cancel aimed at an earlier job does not stop
  // this one.
  download_stop().store(false);
  set_progress_idle();
  auto saved = download::run_download(download_job(**lookup, target), download_stop(), report_download_progress);
  set_progress_idle();
  if (!saved) {
    if (!existed) fs::remove(target, ec);  // only when empty; what the download left stays
    return err(download::download_error_message(saved.error()));
  }

  // The channel is read again so that the new files appear in the library used for the index
  // below.
  auto reread = refresh_channel(names.category, names.channel);
  if (!reread.library)
    return err(std::string("The video is saved, but its folder could not be read again. Press Rescan."));
  SubtitlesMade result;
  result.key = target_key;
  result.name = saved.value().stem;
  result.files = listing::path_texts(saved.value().files);
  if (saved.value().subtitle_note) result.warnings.push_back(*saved.value().subtitle_note);
  if (reread.warning) result.warnings.push_back(*reread.warning);
  // An empty file list gives index 0, which is the same value the search returns when nothing
  // matches.
  result.index = saved.value().files.empty()
                     ? 0
                     : find_video_index_by_file(*reread.library, target_key, saved.value().files.front());
  return result;
}

// Adds a subtitle to the copy found by the last lookup, written into the folder of its saved video
// file.
winlayer::Result<SubtitlesMade, std::string> save_subtitle_job() {
  auto current = current_lookup();
  if (!current) return err(std::move(current.error()));
  const auto& lookup = *current.value();
  if (!lookup.saved) return err(std::string("This video is not in the archive yet."));
  const auto folder = lookup.saved_video.parent_path();
  if (folder.empty()) return err(std::string(kNoLongerListed));
  BusyClaim busy;
  if (!busy.claimed()) return err(std::string(kBusy));

  download_stop().store(false);
  set_progress_idle();
  // The saved copy's stem names the subtitle file.
  auto outcome = download::save_subtitle(download_job(lookup, folder), lookup.saved->name, download_stop(),
                                         report_download_progress);
  set_progress_idle();
  if (!outcome) return err(download::download_error_message(outcome.error()));
  if (std::holds_alternative<download::NoLanguage>(outcome.value()))
    return err(std::string("This video has no English or Chinese subtitles."));
  if (auto* failed = std::get_if<download::NotSaved>(&outcome.value())) return err(std::move(failed->message));
  // Neither NoLanguage nor NotSaved, so the remaining alternative is taken as SubtitleSaved.
  const auto written = std::get<download::SubtitleSaved>(outcome.value()).path;

  auto names = split_nav_key(lookup.saved->key);
  if (!names) return err(std::string(kNoLongerListed));
  auto reread = refresh_channel(names->category, names->channel);
  if (!reread.library)
    return err(std::string("The subtitle is saved, but its folder could not be read again. Press Rescan."));
  SubtitlesMade result;
  result.key = lookup.saved->key;
  result.name = lookup.saved->name;
  const fs::path files[] = {written};
  result.files = listing::path_texts(files);
  if (reread.warning) result.warnings.push_back(*reread.warning);
  // The index is found by the saved video file in the refreshed list.
  result.index = find_video_index_by_file(*reread.library, result.key, lookup.saved_video);
  return result;
}

}  // namespace app
