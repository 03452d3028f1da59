/*
 * Builds the method tables of the five script classes and registers them into the app's UI module.
 * Synchronous methods answer on the calling thread from the current library or from progress
 * state. Asynchronous ones return a pre-step that yields a job, which the machinery in module.h
 * submits to the blocking pool before encoding the job's value for the script. Several long jobs
 * are paired with progress and cancel methods that only read or set shared state, so the script
 * can poll them while the job runs.
 */
#include "app/src/module.h"

#include <chrono>

#include "app/src/details.h"
#include "app/src/archiver.h"
#include "app/src/lib.h"
#include "app/src/nav.h"
#include "app/src/open_archive.h"
#include "app/src/shell.h"
#include "app/src/signin.h"
#include "app/src/updater.h"
#include "archive/src/index.h"
#include "archive/src/storage.h"
#include "archive/src/text.h"

namespace app {

using winlayer::err;
using S = std::string;
using U = std::uint32_t;

namespace {

// Refusal texts handed back to the script as failures.
constexpr const char* kNoArchive = "No archive is open.";
constexpr const char* kVideoGone = "This video is no longer in the list.";
constexpr const char* kNotReady = "The search is not ready yet.";

std::string type_text() { return ""; }

// A job on the snapshot the method took on the engine thread.
template <class R>
using SnapshotJob = std::function<winlayer::Result<R, std::string>(const archive::Library&)>;

// Fetches the current library when the call is first driven; with none open the call fails with
// refusal before any job exists, otherwise the job runs work on that same library value, not on
// whatever is current once the pool reaches it.
template <class R>
winlayer::Result<Job<R>, std::string> on_open_archive(const char* refusal, SnapshotJob<R> work) {
  auto library = current_library();
  if (!library) return err(std::string(refusal));
  return Job<R>([library, work] { return work(*library); });
}

// Lifts a job that cannot be refused into the pre-step's result type, so bodies without an
// engine-thread check still fit async_method.
template <class R>
winlayer::Result<Job<R>, std::string> job(Job<R> j) {
  return j;
}

ValueResult undefined_result(ScriptValueHost& host) { return host.make_undefined(); }

// Turns a void outcome into undefined for the script and passes a failure text through unchanged.
ValueResult failure_or_undefined(winlayer::Result<void, std::string> r, ScriptValueHost& host) {
  if (!r) return err(std::move(r.error()));
  return host.make_undefined();
}

ValueResult optional_string(std::optional<std::string> s, ScriptValueHost& host) { return make(host, std::move(s)); }

// ---- Archive ----------------------------------------------------------------------------

winlayer::Result<std::vector<SearchHit>, std::string> search_job(const std::vector<std::string>& terms, U limit) {
  // Runs on the blocking pool, so the library and the prepared index are looked up there; an
  // absent index is reported as kNotReady rather than as an empty hit list.
  auto library = current_library();
  if (!library) return err(std::string(archive::kOpenArchiveFirst));
  auto index = archive::prepared_index_for(archive::search_state(), library);
  if (!index) return err(std::string(kNotReady));
  auto raw = archive::search_subtitles(index->index, terms, limit, 3, &index->lowered);
  if (!raw) return err(std::move(raw.error()));
  // Hits are matched back to listed videos through this owner table, built from the same library
  // value as the search.
  auto owners = archive::search_entries(*library);
  std::vector<SearchHit> hits;
  hits.reserve(raw.value().size());
  // A hit from a file that no listed video owns any more is dropped.
  for (auto& h : raw.value())
    if (auto hit = archive::make_search_result(owners, std::move(h))) hits.push_back(std::move(*hit));
  return hits;
}

std::vector<el::HostClassMethod> archive_methods() {
  const char* c = "Archive";
  return {
      sync_method(c, "defaultRoot", ParamNames<>{},
                  [](ScriptValueHost& host) { return host.make_string(default_archive_root()); }),
      async_method<ArchiveOpened, S, bool>(
          c, "open", {"root", "rescan"}, "The scan stopped: ",
          [](S root, bool rescan) {
            // Computed before the job exists; root, cache and rescan are then copied into the job.
            auto cache = root_cache_file("library", root);
            return job<ArchiveOpened>([root, cache, rescan] { return open_archive(root, cache, rescan); });
          },
          encode_archive_opened),
      async_method<std::optional<ArchiveOpened>>(
          c, "refresh", ParamNames<>{}, "The check stopped: ", [] { return job<std::optional<ArchiveOpened>>(refresh_archive); },
          encode_optional_archive_opened),
      sync_method(c, "nav", ParamNames<>{},
                  [](ScriptValueHost& host) {
                    // With no archive open the list is empty rather than a failure, so the script
                    // can call nav at any time.
                    auto library = current_library();
                    return list_to_script_array(library ? navigation_entries(*library) : std::vector<NavEntry>{},
                                                encode_nav_entry, host);
                  }),
      sync_method<S>(c, "videos", {"key"},
                     [](ScriptValueHost& host, S key) {
                       auto library = current_library();
                       return list_to_script_array(library ? video_list(*library, key) : std::vector<VideoEntry>{},
                                                   encode_video_entry, host);
                     }),
      async_method<VideoDetails, S, U>(
          c, "details", {"key", "index"}, "Reading the details stopped: ",
          [](S key, U index) {
            // The index is a position in the list that videos(key) returned; find_video rebuilds
            // that list from the library, so a change between the two calls yields kVideoGone or a
            // different video.
            return on_open_archive<VideoDetails>(
                kNoArchive, [key, index](const archive::Library& library) -> winlayer::Result<VideoDetails, S> {
                  const auto* video = find_video(library, key, index);
                  if (!video) return err(S(kVideoGone));
                  return video_details(*video);
                });
          },
          encode_video_details),
      sync_method<S, S>(c, "folderPath", {"key", "label"},
                        [](ScriptValueHost& host, S key, S label) { return optional_string(folder_path(key, label), host); }),
      sync_method<S, S>(c, "showFolder", {"key", "label"},
                        [](ScriptValueHost& host, S key, S label) { return failure_or_undefined(show_folder(key, label), host); }),
      sync_method<S>(c, "openWeb", {"url"},
                     [](ScriptValueHost& host, S url) { return failure_or_undefined(open_web(url), host); }),
      sync_method<S, U>(c, "videoPath", {"key", "index"},
                        [](ScriptValueHost& host, S key, U index) { return optional_string(video_path(key, index), host); }),
      sync_method<S, U>(c, "showVideo", {"key", "index"},
                        [](ScriptValueHost& host, S key, U index) { return failure_or_undefined(show_video(key, index), host); }),
      async_method<std::vector<SubtitleCue>, S, U>(
          c, "subtitles", {"key", "index"}, "Reading the subtitles stopped: ",
          [](S key, U index) {
            return on_open_archive<std::vector<SubtitleCue>>(
                kNoArchive,
                [key, index](const archive::Library& library) -> winlayer::Result<std::vector<SubtitleCue>, S> {
                  const auto* video = find_video(library, key, index);
                  if (!video) return err(S(kVideoGone));
                  return cues_of_video(*video);
                });
          },
          [](std::vector<SubtitleCue> cues, ScriptValueHost& host) {
            return list_to_script_array(std::move(cues), cue_to_script, host);
          }),
      async_method<SearchIndexState>(
          c, "prepareSearch", ParamNames<>{}, "Reading the subtitles stopped: ",
          []() -> winlayer::Result<Job<SearchIndexState>, S> {
            auto library = current_library();
            if (!library) return err(S(archive::kOpenArchiveFirst));
            // The subtitle cache file is resolved from the open root before the job is created.
            auto cache = root_cache_file("subtitles", archive::path_text(library->root));
            // The snapshot stays held until the job ends.
            return Job<SearchIndexState>([library, cache]() -> winlayer::Result<SearchIndexState, S> {
              // Preparation works on the open archive slot rather than on the captured library.
              auto r = archive::prepare_search(open_archive_slot(), cache);
              if (!r) return err(std::move(r.error()));
              return SearchIndexState{r.value().count, std::move(r.value().state), std::move(r.value().warnings)};
            });
          },
          encode_search_index_state),
      sync_method(c, "searchProgress", ParamNames<>{},
                  [](ScriptValueHost& host) {
                    // Reads the two atomic counters without waiting on any job, so the script can
                    // poll this while prepareSearch runs.
                    auto& state = archive::search_state();
                    SearchProgress p;
                    p.done = state.index_done.load();
                    p.total = state.index_total.load();
                    return encode_search_progress(p, host);
                  }),
      async_method<std::vector<SearchHit>, std::vector<S>, U>(
          c, "search", {"terms", "limit"}, "The search stopped: ",
          [](std::vector<S> terms, U limit) {
            // Terms and limit are copied into the job; all archive work happens in search_job on
            // the pool.
            return job<std::vector<SearchHit>>([terms, limit] { return search_job(terms, limit); });
          },
          [](std::vector<SearchHit> hits, ScriptValueHost& host) {
            return list_to_script_array(std::move(hits), encode_search_hit, host);
          }),
  };
}

// ---- SignIn ---------------------------------------------------------------------------

std::vector<el::HostClassMethod> sign_in_methods() {
  const char* c = "SignIn";
  return {
      sync_method(c, "start", ParamNames<>{},
                  [](ScriptValueHost& host) -> ValueResult {
                    // A failure to start comes back as the error text; otherwise the script gets
                    // the port number.
                    auto port = signin::start_sign_in();
                    if (!port) return err(std::move(port.error()));
                    return el::script_value_from_u32(host, port.value());
                  }),
      async_method<S, U>(
          c, "code", {"timeoutMs"}, "The sign-in stopped: ",
          [](U timeout_ms) -> winlayer::Result<Job<S>, S> {
            // The listener and its generation are taken before the job exists, so a refusal
            // settles the Promise without reaching the pool.
            auto taken = signin::take_sign_in_listener();
            if (!taken) return err(std::move(taken.error()));
            // Shared ownership lets the copyable job lambda capture the descriptor.
            auto listener = std::make_shared<winlayer::Fd>(std::move(taken.value().first));
            auto generation = taken.value().second;
            // Splits the timeout to keep sub-second precision: 2500 ms gives 2 s plus 500,000,000
            // ns.
            auto limit = std::chrono::seconds(timeout_ms / 1000) + std::chrono::nanoseconds((timeout_ms % 1000) * 1'000'000ull);
            return Job<S>([listener, generation, limit]() {
              auto r = signin::wait_for_sign_in_code(*listener, generation, limit);
              // Closed after the wait whichever way it ended, so the listening descriptor does not
              // outlive the job.
              listener->close();
              return r;
            });
          },
          encode_string),
      sync_method(
          c, "cancel", ParamNames<>{},
          [](ScriptValueHost& host) {
            // The false passed below registers this method without a result type; it returns
            // undefined.
            signin::cancel_sign_in();
            return undefined_result(host);
          },
          false),
  };
}

// ---- Download ---------------------------------------------------------------------------

std::vector<el::HostClassMethod> download_methods() {
  const char* c = "Download";
  return {
      async_method<LookedUpVideo, S, S, S>(
          c, "lookup", {"url", "ytdlp", "cookies"}, "The look up stopped: ",
          [](S url, S ytdlp, S cookies) {
            // Each argument is copied into the job, which runs lookup_video_job on the pool.
            return job<LookedUpVideo>([url, ytdlp, cookies] { return lookup_video_job(url, ytdlp, cookies); });
          },
          encode_lookup_result),
      async_method<SubtitlesMade, S, S, S>(
          c, "save", {"key", "category", "newChannel"}, "The archive stopped: ",
          [](S key, S category, S channel) {
            return job<SubtitlesMade>([key, category, channel] { return save_video_job(key, category, channel); });
          },
          encode_subtitles_made),
      async_method<SubtitlesMade>(
          c, "saveSubtitle", ParamNames<>{}, "The subtitle download stopped: ",
          [] { return job<SubtitlesMade>(save_subtitle_job); }, encode_subtitles_made),
      sync_method(c, "progress", ParamNames<>{},
                  [](ScriptValueHost& host) { return encode_download_progress(download_progress_snapshot(), host); }),
      sync_method(
          c, "cancel", ParamNames<>{},
          [](ScriptValueHost& host) {
            // Only sets the shared stop flag and returns; it does not wait for a running download
            // job to end.
            download_stop().store(true);
            return undefined_result(host);
          },
          false),
  };
}

// ---- Speech -----------------------------------------------------------------------------

std::vector<el::HostClassMethod> speech_methods() {
  const char* c = "Speech";
  return {
      async_method<SubtitlesMade, S, U, S, S, S>(
          c, "make", {"key", "index", "whisper", "model", "ffmpeg"}, "Making subtitles stopped: ",
          [](S key, U index, S whisper, S model, S ffmpeg) {
            // All five arguments are copied into the job, which runs make_subtitles on the pool.
            return job<SubtitlesMade>(
                [key, index, whisper, model, ffmpeg] { return make_subtitles(key, index, whisper, model, ffmpeg); });
          },
          encode_subtitles_made),
      sync_method(c, "progress", ParamNames<>{},
                  [](ScriptValueHost& host) {
                    // Stage and percent are copied out of the snapshot before encoding.
                    auto p = speech_progress();
                    return encode_speech_progress({std::move(p.stage), p.percent}, host);
                  }),
      sync_method(
          c, "cancel", ParamNames<>{},
          [](ScriptValueHost& host) {
            speech_cancel();
            return undefined_result(host);
          },
          false),
  };
}

// ---- Updater ----------------------------------------------------------------------------

std::vector<el::HostClassMethod> updater_methods() {
  const char* c = "Updater";
  return {
      sync_method(c, "version", ParamNames<>{},
                  [](ScriptValueHost& host) { return host.make_string(updater::app_version()); }),
      sync_method(c, "installed", ParamNames<>{},
                  [](ScriptValueHost& host) { return host.make_bool(updater::is_installed_app()); }),
      async_method<std::monostate, S, S>(
          c, "install", {"url", "sha256"}, "The update stopped: ",
          [](S url, S sha256) {
            // A successful install carries no value, so it becomes std::monostate and the encoder
            // below settles the Promise with undefined.
            return job<std::monostate>([url, sha256]() -> winlayer::Result<std::monostate, S> {
              auto r = updater::install_update(url, sha256);
              if (!r) return err(std::move(r.error()));
              return std::monostate{};
            });
          },
          [](std::monostate, ScriptValueHost& host) { return host.make_undefined(); }),
  };
}

}  // namespace

// Every parameter gets the same type text callback and the flag false; only the names tell them
// apart.
std::vector<el::HostParameter> host_parameters(const std::vector<const char*>& names) {
  std::vector<el::HostParameter> out;
  for (const char* n : names) out.push_back({n, type_text, false});
  return out;
}

// The row order here is the order in which build_app_module registers the classes.
std::vector<AppClass> app_classes() {
  return {
      {"Archive", "qev_app_qev_video_library::Archive", archive_methods()},
      {"SignIn", "qev_app_qev_video_library::SignIn", sign_in_methods()},
      {"Download", "qev_app_qev_video_library::Download", download_methods()},
      {"Speech", "qev_app_qev_video_library::Speech", speech_methods()},
      {"Updater", "qev_app_qev_video_library::Updater", updater_methods()},
  };
}

qev_core::element::UiSet build_app_module() {
  qev_core::element::UiSet set(kAppModuleName);
  // Registers each class, with its type name and method table, into the module named
  // kAppModuleName.
  for (const auto& c : app_classes()) el::register_host_module(set, c.name, c.type_name, c.methods);
  return set;
}

}  // namespace app
