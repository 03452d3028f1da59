/*
 * Owns the process's one open archive. It checks the root text the user types, loads a library
 * through the archive layer (from cache or by scanning), and publishes it in a process-wide slot
 * as an immutable shared snapshot. Every change goes through the slot's update callback, which
 * replaces the snapshot whole and, in the same callback, records or rewrites the catalogue cache
 * file, so the published library and its cache stay paired. Refreshes read the current snapshot
 * first and install their result only if that snapshot is still the one published.
 */
#include "app/src/open_archive.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "archive/src/scan.h"
#include "archive/src/storage.h"
#include "archive/src/text.h"
#include "winlayer/src/process.h"

namespace app {

namespace fs = std::filesystem;
using winlayer::err;

namespace {

// The catalogue cache file of the open archive. Read and written only under the open
// archive's write lock, so a library and its cache file always change together.
std::optional<fs::path>& cache_file_of_open_archive() {
  // Function-local static: created on first call and shared by every caller for the life of the
  // process. It is empty until open_archive records a cache file.
  static std::optional<fs::path> path;
  return path;
}

// Gives none both when no cache file is recorded and when saving succeeds. A failed save becomes
// its error text, which callers pass on as a warning rather than failing the replacement.
std::optional<std::string> write_cache(const archive::Library& library) {
  const auto& path = cache_file_of_open_archive();
  if (!path) return std::nullopt;
  if (auto saved = archive::save_cache(library, *path); !saved) return saved.error().text();
  return std::nullopt;
}

}  // namespace

std::string default_archive_root() {
  // The environment value is used only when it is set and is valid UTF-8; anything else falls back
  // to the built-in root.
  if (auto v = winlayer::environment_variable("ARCHIVE_ROOT"); v && archive::is_valid_utf8(*v)) return *v;
  return std::string(kBuiltInArchiveRoot);
}

std::string_view normalize_root_text(std::string_view text) {
  // Example: `  "/srv/videos"  ` loses its outer spaces and both quotes, leaving /srv/videos;
  // quotes in the middle of the text stay.
  text = archive::trim_white(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return archive::trim_white(text);
}

winlayer::Result<fs::path, std::string> check_archive_root(std::string_view text) {
  auto t = std::string(normalize_root_text(text));
  if (t.empty()) return err("Type the archive folder, like " + std::string(kBuiltInArchiveRoot));
  fs::path p(t);
  if (!p.is_absolute())
    return err("Type a full path, like " + std::string(kBuiltInArchiveRoot) + " (got: " + t + ")");
  // The error_code form does not throw, so a folder that cannot be checked is reported the same
  // way as a missing one.
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return err("Archive folder not found: " + t + ". Is the NAS online?");
  return p;
}

fs::path root_cache_file(std::string_view name, std::string_view root_text) {
  return archive::cache_file_path(name, root_text);
}

archive::LibrarySlot& open_archive_slot() {
  static archive::LibrarySlot slot;
  return slot;
}

std::shared_ptr<const archive::Library> current_library() { return open_archive_slot().get(); }

ArchiveOpened build_archive_opened(const archive::Library& library, bool scanned, std::vector<std::string> extra) {
  ArchiveOpened r;
  r.root = archive::path_text(library.root);
  // Clamped: a count above 4294967295 is reported as 4294967295 rather than wrapping.
  r.videos = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(archive::library_video_count(library), std::numeric_limits<std::uint32_t>::max()));
  r.source = scanned ? "scan" : "cache";
  r.warnings = library.warnings;
  r.warnings.insert(r.warnings.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return r;
}

winlayer::Result<ArchiveOpened, std::string> open_archive(std::string_view root_text, const fs::path& cache_file,
                                                          bool rescan) {
  auto root = check_archive_root(root_text);
  if (!root) return err(std::move(root.error()));
  auto opened = archive::open_library(root.value(), cache_file, rescan);
  if (!opened) return err(archive::scan_error_text(opened.error()));
  // The record is built before the library is moved into the shared pointer, because that move
  // empties opened.value().library.
  auto result = build_archive_opened(opened.value().library, opened.value().scanned, {});
  auto library = std::make_shared<const archive::Library>(std::move(opened.value().library));
  // The cache path is set inside the same update that installs the library, so the two change
  // together under the slot's lock.
  open_archive_slot().update([&](const std::shared_ptr<const archive::Library>&) {
    cache_file_of_open_archive() = cache_file;
    return library;
  });
  // Nothing ever empties the slot again, so an empty read here means its lock broke.
  if (!open_archive_slot().get()) return err(std::string(kArchiveStuck));
  return result;
}

ReplaceOutcome install_if_current(const std::shared_ptr<const archive::Library>& previous, archive::Library next) {
  ReplaceOutcome outcome;
  open_archive_slot().update([&](const std::shared_ptr<const archive::Library>& current) {
    std::shared_ptr<const archive::Library> installed;
    // Compared by pointer. If another open or refresh replaced the snapshot since previous was
    // read, nothing is installed and the outcome stays empty.
    if (!current || current != previous) return installed;
    installed = std::make_shared<const archive::Library>(std::move(next));
    outcome.warning = write_cache(*installed);
    outcome.library = installed;
    return installed;
  });
  return outcome;
}

ReplaceOutcome refresh_channel(std::string_view category, std::string_view channel) {
  ReplaceOutcome outcome;
  if (!current_library()) return outcome;  // also a broken lock
  open_archive_slot().update([&](const std::shared_ptr<const archive::Library>& current) {
    std::shared_ptr<const archive::Library> installed;
    if (!current) return installed;
    // Rescans only the one channel, against the snapshot seen inside the update. No result means
    // nothing is replaced and no cache is written.
    auto next = archive::rescan_channel(*current, category, channel);
    if (!next) return installed;
    installed = std::make_shared<const archive::Library>(std::move(*next));
    outcome.warning = write_cache(*installed);
    outcome.library = installed;
    return installed;
  });
  return outcome;
}

winlayer::Result<std::optional<ArchiveOpened>, std::string> refresh_archive() {
  auto previous = current_library();
  if (!previous) return std::optional<ArchiveOpened>();
  auto scanned = archive::scan_archive(previous->root);
  if (!scanned) return err(archive::scan_error_text(scanned.error()));
  // An unchanged scan is not installed, so the cache is not rewritten and the caller sees none.
  if (scanned.value() == *previous) return std::optional<ArchiveOpened>();
  auto outcome = install_if_current(previous, std::move(scanned.value()));
  // A null library here means a newer snapshot arrived during the scan, and this scan's result is
  // dropped.
  if (!outcome.library) return std::optional<ArchiveOpened>();
  std::vector<std::string> extra;
  // A cache write failure is added after the library's own warnings.
  if (outcome.warning) extra.push_back(std::move(*outcome.warning));
  return std::optional<ArchiveOpened>(build_archive_opened(*outcome.library, true, std::move(extra)));
}

}  // namespace app
