/*
 * Carries a looked-up video into the archive folder. run_download derives the stem from the
 * folder's plain file names and refuses if any of the three target names is taken. It then empties
 * the scratch folder, runs yt-dlp into it while parse_ytdlp_line turns output lines into progress,
 * and fetches subtitles. The files are placed one by one through save_archive_file and place_file,
 * which copy into a hidden partial file and rename it without replacing. On a failure every path
 * recorded in the shared list is unlinked, and WorkFolderRemoval deletes the scratch folder on
 * every return after the reset.
 */
#include "download/src/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "download/src/name.h"
#include "download/src/text.h"
#include "winlayer/src/create_new.h"

namespace download {

namespace fs = std::filesystem;

namespace {

// 1 MiB is both the read size from a file and the slice taken from memory on each round.
constexpr std::size_t kCopyChunk = 1 << 20;

// lstat does not follow links, so a dangling link or an entry of any kind at the path counts as
// taken.
bool anything_at(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The scratch folder goes with everything in it on every way out of a run.
struct WorkFolderRemoval {
  // A reference: the path must outlive the guard, as the job's work_folder does in both callers.
  const fs::path& folder;
  ~WorkFolderRemoval() {
    std::error_code ec;
    // Errors are dropped because a destructor has no way to report them.
    fs::remove_all(folder, ec);
  }
};

void remove_all_of(const std::vector<fs::path>& files) {
  // Unlink failures are ignored; a renamed partial file is recorded under its final name, so that
  // name is the one removed.
  for (const auto& f : files) ::unlink(f.c_str());
}

std::optional<double> read_number(std::string_view piece) {
  // from_chars does not accept a leading '+', so it is stripped first.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // The whole piece must be a number: "12abc" or "NA" gives nothing.
  if (ec != std::errc() || end != piece.data() + piece.size()) {
    // Out-of-range values still read (as infinity or zero).
    if (ec == std::errc::result_out_of_range && end == piece.data() + piece.size()) {
      return piece.front() == '-' ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return std::nullopt;
  }
  return v;
}

std::uint64_t saturating_u64(double v) {
  // NaN and non-positive values give 0, values of 2^64 and above (infinity included) give the
  // largest value, and others truncate, so 12.9 gives 12.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  // A missing or unreadable file counts as empty, which only lowers the progress total.
  return ec ? 0 : size;
}

// Lists the names of the folder's entries that are neither folders nor links.
DownloadResult<std::vector<std::string>> plain_file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An error while opening, advancing or reading an entry's status ends the listing and fails the
  // whole call instead of giving a partial list.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status) || fs::is_symlink(status)) continue;
    // Names are decoded lossily so that a stray byte cannot break the numbering done by
    // make_file_stem.
    names.push_back(lossy_utf8(it->path().filename().native()));
  }
  if (ec) return winlayer::err(Io{folder, IoError::from_code(ec.value())});
  return names;
}

// Copies the source into the folder as `target` through a hidden file beside it, which
// takes the target's name only once it is complete; an existing target is never replaced.
DownloadResult<void> place_file(const fs::path& target, const CopySource& source, const std::atomic<bool>& stop,
                                const ChunkHandler& on_chunk, std::vector<fs::path>& written) {
  // This check fails early; rename_no_replace below still refuses a target that appears in the
  // meantime.
  if (anything_at(target)) return winlayer::err(AlreadyThere{target});
  fs::path partial;
  // The prefix and suffix give a name like ".Talk.mp4." … ".part" beside the target; the leading
  // dot keeps it hidden.
  auto fd = winlayer::create_unique_file(target.parent_path(), "." + target.filename().string() + ".",
                                         ".part", partial);
  if (!fd.ok()) return winlayer::err(Io{target, IoError::from_code(fd.error())});
  written.push_back(partial);
  auto copied = copy_into_file(source, std::move(*fd), target, stop, on_chunk);
  // A failed copy leaves the partial file on disk; only the caller removes it, through `written`.
  if (!copied.ok()) return copied;
  auto moved = winlayer::rename_no_replace(partial, target);
  if (!moved.ok()) {
    if (moved.error() == EEXIST) return winlayer::err(AlreadyThere{target});
    return winlayer::err(Io{target, IoError::from_code(moved.error())});
  }
  // The partial name no longer exists, so the list must name the file that does.
  written.back() = target;
  return {};
}

}  // namespace

std::vector<std::string> download_arguments(const std::string& output_template, std::string_view id) {
  // "--newline" puts each progress update on its own line, and the template marks it "QEV " for
  // parse_ytdlp_line; "--" keeps the address from being read as an option.
  return {"-f",
          "bv*+ba/b",
          "--merge-output-format",
          "mp4",
          "--newline",
          "--progress-template",
          "download:QEV %(progress.downloaded_bytes)s %(progress.total_bytes)s "
          "%(progress.total_bytes_estimate)s",
          "-o",
          output_template,
          "--",
          canonical_watch_address(id)};
}

void parse_ytdlp_line(LineParserState& state, std::string_view line, const ProgressHandler& on_progress) {
  // A shorter line can hold neither "QEV " nor any marker.
  if (line.size() < 4) return;
  if (line.starts_with("QEV ")) {
    auto pieces = split_white(line.substr(4));
    std::optional<double> done_value = pieces.empty() ? std::nullopt : read_number(pieces[0]);
    // The done count is required; a line without it reports nothing.
    if (!done_value) return;
    std::uint64_t done = saturating_u64(*done_value);
    std::uint64_t total = 0;
    // The exact total wins; the estimate is used only when the total does not read, and with
    // neither the total is 0.
    if (auto t = pieces.size() > 1 ? read_number(pieces[1]) : std::nullopt) {
      total = saturating_u64(*t);
    } else if (auto e = pieces.size() > 2 ? read_number(pieces[2]) : std::nullopt) {
      total = saturating_u64(*e);
    }
    // A new part begins on the first line and whenever done falls back: after 900, a line with 10
    // moves part from 1 to 2.
    if (state.part == 0 || done < state.last_done) ++state.part;
    state.last_done = done;
    on_progress(Progress{done, total, state.part, Phase::Downloading});
    return;
  }
  // Post-processing steps report the finishing phase with no byte counts; "[Fixup" matches any
  // line that starts with it.
  for (std::string_view marker : {"[Merger]", "[VideoConvertor]", "[VideoRemuxer]", "[SubtitlesConvertor]", "[Fixup"}) {
    if (line.starts_with(marker)) {
      on_progress(Progress{0, 0, state.part, Phase::Finishing});
      return;
    }
  }
}

std::string build_video_text(const VideoInfo& info) {
  std::string description;
  const std::string& d = info.description;
  // Each CR, or CR LF pair, first becomes one LF so that the second loop doubles nothing: "a\r\nb"
  // and "a\rb" both end as "a\r\nb".
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] == '\r') {
      description += '\n';
      if (i + 1 < d.size() && d[i + 1] == '\n') ++i;
    } else {
      description += d[i];
    }
  }
  std::string joined = canonical_watch_address(info.id) + "\n\n" + description;
  std::string out;
  // The extra room is only a guess at the number of added carriage returns.
  out.reserve(joined.size() + joined.size() / 16);
  for (char c : joined) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

DownloadResult<void> reset_work_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  // A missing folder is fine; any other failure to delete stops the run before yt-dlp starts.
  if (ec && ec != std::errc::no_such_file_or_directory) return winlayer::err(Io{folder, IoError::from_code(ec.value())});
  fs::create_directories(folder, ec);
  if (ec) return winlayer::err(Io{folder, IoError::from_code(ec.value())});
  return {};
}

DownloadResult<winlayer::Fd> create_new_file(const fs::path& path) {
  auto fd = winlayer::open_create_new(path);
  if (fd.ok()) return std::move(*fd);
  // EEXIST becomes AlreadyThere; every other error is an Io error for the path.
  if (fd.error() == EEXIST) return winlayer::err(AlreadyThere{path});
  return winlayer::err(Io{path, IoError::from_code(fd.error())});
}

DownloadResult<void> copy_into_file(const CopySource& source, winlayer::Fd target, const fs::path& target_path,
                                    const std::atomic<bool>& stop, const ChunkHandler& on_chunk) {
  auto io = [&](const fs::path& p, int code) { return winlayer::err(Io{p, IoError::from_code(code)}); };
  winlayer::Fd input;
  std::string_view memory;
  if (const auto* path = std::get_if<fs::path>(&source)) {
    // Close-on-exec keeps a child process started meanwhile from inheriting the descriptor.
    input = winlayer::Fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid()) return io(*path, errno);
  } else {
    memory = std::get<std::string_view>(source);
  }
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    // A stop returns before the next chunk and leaves what was already written for the caller to
    // remove.
    if (stop.load()) return winlayer::err(Stopped{});
    std::size_t got = 0;
    if (input.valid()) {
      ssize_t n;
      do {
        n = ::read(input.get(), buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return io(target_path, errno);
      got = static_cast<std::size_t>(n);
    } else {
      got = std::min(memory.size(), kCopyChunk);
      std::copy_n(memory.data(), got, buffer.data());
      memory.remove_prefix(got);
    }
    if (got == 0) {
      // Success comes only after fsync, so place_file renames a file whose bytes have reached the
      // disk.
      if (::fsync(target.get()) != 0) return io(target_path, errno);
      return {};
    }
    auto wrote = winlayer::write_fully(target.get(), std::string_view(buffer.data(), got));
    if (!wrote.ok()) return io(target_path, wrote.error());
    // Reports this chunk alone; save_archive_file keeps the running sum.
    if (on_chunk) on_chunk(got);
  }
}

DownloadResult<void> save_archive_file(const SaveContext& context, const CopySource& source,
                                       std::string_view extension, std::vector<fs::path>& written) {
  // Stem "07 Talk" with extension "mp4" gives "07 Talk.mp4" in the archive folder.
  fs::path target = context.folder / (context.stem + "." + std::string(extension));
  return place_file(target, source, context.stop,
                    [&](std::uint64_t bytes) {
                      // `running` is shared by reference across the three saves, so progress
                      // climbs toward grand_total over all of them.
                      context.running += bytes;
                      context.on_progress(Progress{context.running, context.grand_total, 0, Phase::Saving});
                    },
                    written);
}

DownloadResult<Downloaded> run_download(const DownloadJob& job, const std::atomic<bool>& stop,
                                        const ProgressHandler& on_progress) {
  auto names = plain_file_names(job.folder);
  if (!names.ok()) return winlayer::err(std::move(names).error());
  std::string stem = make_file_stem(path_text(job.folder), *names, job.info.title, job.info.id);
  // All three names are checked before any download, .srt included even if no subtitle comes, so a
  // taken name costs no download.
  for (const char* ext : {".mp4", ".srt", ".txt"}) {
    fs::path p = job.folder / (stem + ext);
    if (anything_at(p)) return winlayer::err(AlreadyThere{p});
  }

  auto reset = reset_work_folder(job.work_folder);
  if (!reset.ok()) return winlayer::err(std::move(reset).error());
  // From here on, the scratch folder is removed on every return.
  WorkFolderRemoval removal{job.work_folder};

  std::string tmpl = output_template(job.work_folder);
  LineParserState parser;
  auto run = ytdlp_command(job.ytdlp, download_arguments(tmpl, job.info.id), stop,
                           [&](std::string_view line) { parse_ytdlp_line(parser, line, on_progress); });
  if (!run.ok()) return winlayer::err(std::move(run).error());

  fs::path video = job.work_folder / "video.mp4";
  std::error_code ec;
  // yt-dlp can succeed without leaving video.mp4 under the template; that case is reported as
  // NoMp4.
  if (!fs::is_regular_file(video, ec)) return winlayer::err(NoMp4{});

  // Subtitles are fetched only after the video, with the same template; a note in place of a file
  // does not fail the run.
  auto subs = download_subtitles(job, tmpl, stop, on_progress);
  if (!subs.ok()) return winlayer::err(std::move(subs).error());
  std::optional<fs::path> subtitle;
  Downloaded result;
  result.stem = stem;
  if (auto* saved = std::get_if<SubtitleSaved>(&*subs)) subtitle = saved->path;
  if (auto* note = std::get_if<NotSaved>(&*subs)) result.subtitle_note = note->message;

  std::string text = build_video_text(job.info);
  // The total adds the scratch file sizes and the text length; a size that cannot be read counts
  // as 0.
  std::uint64_t grand_total = file_size_or_zero(video) + (subtitle ? file_size_or_zero(*subtitle) : 0) + text.size();
  std::uint64_t running = 0;
  SaveContext context{job.folder, stem, stop, running, grand_total, on_progress};

  // The order is mp4, srt, txt, each saved only if the one before succeeded, so the first failure
  // ends the chain.
  auto saved = save_archive_file(context, video, "mp4", result.files);
  if (saved.ok() && subtitle) saved = save_archive_file(context, *subtitle, "srt", result.files);
  if (saved.ok()) saved = save_archive_file(context, std::string_view(text), "txt", result.files);
  if (!saved.ok()) {
    // The whole set is removed, so the folder never keeps a video without its other files.
    remove_all_of(result.files);
    return winlayer::err(std::move(saved).error());
  }
  return result;
}

DownloadResult<SubtitleOutcome> save_subtitle(const DownloadJob& job, std::string_view stem,
                                              const std::atomic<bool>& stop, const ProgressHandler& on_progress) {
  fs::path target = job.folder / (std::string(stem) + ".srt");
  // Checked before the download so that a taken name costs nothing; place_file checks again.
  if (anything_at(target)) return winlayer::err(AlreadyThere{target});
  auto reset = reset_work_folder(job.work_folder);
  if (!reset.ok()) return winlayer::err(std::move(reset).error());
  WorkFolderRemoval removal{job.work_folder};

  auto outcome = download_subtitles(job, output_template(job.work_folder), stop, on_progress);
  // Errors and any outcome other than a saved subtitle pass back unchanged, and the archive folder
  // is not touched.
  if (!outcome.ok()) return outcome;
  auto* saved = std::get_if<SubtitleSaved>(&*outcome);
  if (!saved) return outcome;
  // One saving report with zero counts, because no chunk handler is passed.
  on_progress(Progress{0, 0, 0, Phase::Saving});
  std::vector<fs::path> written;
  auto placed = place_file(target, saved->path, stop, nullptr, written);
  if (!placed.ok()) {
    remove_all_of(written);
    return winlayer::err(std::move(placed).error());
  }
  // The result names the archive path, not the scratch path that download_subtitles returned.
  return SubtitleOutcome{SubtitleSaved{target}};
}

}  // namespace download
