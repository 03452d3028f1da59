/*
 * Walks an archive root into a Library. The root's folders are categories and theirs are channels.
 * A channel's folders, at any depth, are playlists named by their path below the channel. Files at
 * channel or playlist level are grouped into videos. Each level reads its folder through
 * list_folder, and below the root a folder that cannot be read only adds a warning and counts as
 * empty. rescan_channel redoes one channel on a copy, keeping the lower-cased channel order that
 * the full scan gives.
 */
#include "archive/src/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "archive/src/group.h"
#include "archive/src/names.h"
#include "archive/src/text.h"
#include "winlayer/src/os_error.h"

namespace archive {

namespace fs = std::filesystem;

namespace {

// Stable, so names that are equal once lower-cased keep their readdir order; each key is computed
// once rather than in every comparison.
void sort_by_lower_name(std::vector<fs::path>& folders) {
  struct Keyed {
    std::string key;
    fs::path path;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(folders.size());
  for (auto& p : folders) keyed.push_back({to_lower(file_name_text(p)), std::move(p)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  folders.clear();
  for (auto& k : keyed) folders.push_back(std::move(k.path));
}

std::optional<std::uint64_t> millis_since_epoch(const struct timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  const auto secs = static_cast<std::uint64_t>(t.tv_sec);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t sub = static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
  // secs * 1000 + sub fits in 64 bits exactly when secs is at most (max - sub) / 1000. Example: 1
  // s and 500000000 ns give 1500.
  if (secs > (kMax - sub) / 1000) return std::nullopt;
  return secs * 1000 + sub;
}

// Each video takes the write time of the first of its mp4, txt and srt that is present and
// recorded in the listing; a video with none keeps its added value.
void set_added(std::vector<Video>& videos, const FolderListing& listing) {
  for (auto& v : videos) {
    for (const auto* p : {&v.mp4, &v.txt, &v.srt}) {
      if (!*p) continue;
      auto it = listing.write_times.find((*p)->native());
      if (it != listing.write_times.end()) {
        v.added = it->second;
        break;
      }
    }
  }
}

void scan_playlist_folder(const fs::path& folder, const std::string& name, std::vector<Playlist>& list,
                          std::vector<std::string>& warnings) {
  FolderListing listing = list_folder_or_warn(folder, warnings);
  std::vector<Video> videos = group_videos(listing.file_paths);
  set_added(videos, listing);
  // A nested folder without videos is dropped, though its subfolders are still scanned, while a
  // first-level playlist is kept even when empty. Parents come before their children, e.g. "Talks"
  // then "Talks/2020".
  if (!videos.empty() || name.find('/') == std::string::npos) list.push_back(Playlist{name, std::move(videos)});
  for (const auto& sub : listing.folder_paths) {
    scan_playlist_folder(sub, name + "/" + file_name_text(sub), list, warnings);
  }
}

Channel scan_channel(const fs::path& folder, std::vector<std::string>& warnings) {
  FolderListing listing = list_folder_or_warn(folder, warnings);
  Channel ch;
  ch.name = file_name_text(folder);
  for (const auto& sub : listing.folder_paths) {
    scan_playlist_folder(sub, file_name_text(sub), ch.playlists, warnings);
  }
  // Playlists are reordered by lower-cased full name, so nested ones sort among the rest by their
  // path text.
  struct Keyed {
    std::string key;
    Playlist playlist;
  };
  std::vector<Keyed> keyed;
  for (auto& p : ch.playlists) {
    std::string key = to_lower(p.name);
    keyed.push_back({std::move(key), std::move(p)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  ch.playlists.clear();
  for (auto& k : keyed) ch.playlists.push_back(std::move(k.playlist));
  ch.videos = group_videos(listing.file_paths);
  set_added(ch.videos, listing);
  return ch;
}

Category scan_category(const fs::path& folder, std::vector<std::string>& warnings) {
  FolderListing listing = list_folder_or_warn(folder, warnings);
  Category cat;
  cat.name = file_name_text(folder);
  for (const auto& sub : listing.folder_paths) cat.channels.push_back(scan_channel(sub, warnings));
  return cat;
}

// stat follows links, so a root or channel given as a link to a folder is accepted, unlike the
// entries met while listing.
bool is_existing_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string scan_error_text(const ScanError& e) {
  if (const auto* nf = std::get_if<RootNotFound>(&e)) {
    return "archive folder not found: " + path_text(nf->root) + " (is the NAS online?)";
  }
  const auto& ru = std::get<RootUnreadable>(e);
  return "cannot read " + path_text(ru.root) + ": " + ru.os_error;
}

winlayer::Result<FolderListing, std::string> list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return winlayer::err(winlayer::last_os_error_text());
  const int dfd = ::dirfd(dir);
  FolderListing out;
  for (;;) {
    // readdir returns null both at the end and on error, and clearing errno first is what tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) {
        out.warnings.push_back("cannot read an entry in " + path_text(folder) + ": " +
                               winlayer::last_os_error_text());
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = folder / std::string(name);
    if (!is_valid_utf8(name)) {
      out.warnings.push_back("skipped a name that is not valid Unicode: " + path_text(path));
      continue;
    }
    if (is_skipped_name(name)) continue;
    struct stat st {};
    // Checked relative to the open directory without following links, so a link shows as a link
    // and is skipped below.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.warnings.push_back("cannot read an entry in " + path_text(folder) + ": " +
                             winlayer::last_os_error_text());
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      out.folder_paths.push_back(std::move(path));
      continue;
    }
    // Anything that is neither a link nor a folder is taken as a file. A time that cannot be given
    // in milliseconds leaves only the write_times entry out, not the file. Only folders are sorted
    // afterwards.
    if (auto ms = millis_since_epoch(st.st_mtim)) out.write_times.emplace(path.native(), *ms);
    out.file_paths.push_back(std::move(path));
  }
  ::closedir(dir);
  sort_by_lower_name(out.folder_paths);
  return out;
}

FolderListing list_folder_or_warn(const fs::path& folder, std::vector<std::string>& warnings) {
  auto listing = list_folder(folder);
  if (!listing.ok()) {
    warnings.push_back("cannot read " + path_text(folder) + ": " + listing.error());
    return {};
  }
  for (auto& w : listing->warnings) warnings.push_back(std::move(w));
  listing->warnings.clear();
  return std::move(listing).value();
}

winlayer::Result<Library, ScanError> scan_archive(const fs::path& root) {
  // Only failures at the root itself are errors; below it they become warnings.
  if (!is_existing_folder(root)) return winlayer::err(ScanError{RootNotFound{root}});
  auto listing = list_folder(root);
  if (!listing.ok()) return winlayer::err(ScanError{RootUnreadable{root, listing.error()}});
  Library lib;
  lib.root = root;
  for (const auto& folder : listing->folder_paths) lib.categories.push_back(scan_category(folder, lib.warnings));
  return lib;
}

std::optional<Library> rescan_channel(const Library& library, std::string_view category,
                                      std::string_view channel) {
  const Category* cat = find_category(library, category);
  if (!cat || !is_plain_component(channel) || is_skipped_name(channel)) return std::nullopt;
  const fs::path folder = library.root / std::string(category) / std::string(channel);
  if (!is_existing_folder(folder)) return std::nullopt;
  std::vector<std::string> warnings;
  Channel fresh = scan_channel(folder, warnings);

  Library copy = library;
  // The copy's categories line up with the original's, so cat's offset in the original picks the
  // same category in the copy.
  Category& target = copy.categories[static_cast<std::size_t>(cat - library.categories.data())];
  auto same = std::find_if(target.channels.begin(), target.channels.end(),
                           [&](const Channel& c) { return c.name == fresh.name; });
  if (same != target.channels.end()) {
    *same = std::move(fresh);
  } else {
    const std::string key = to_lower(fresh.name);
    // A new channel goes before the first one whose lower-cased name is not less than its own,
    // keeping the lower-cased order.
    auto at = std::find_if(target.channels.begin(), target.channels.end(),
                           [&](const Channel& c) { return !(to_lower(c.name) < key); });
    target.channels.insert(at, std::move(fresh));
  }
  // Warnings the library already holds are not added twice.
  for (auto& w : warnings) {
    if (std::find(copy.warnings.begin(), copy.warnings.end(), w) == copy.warnings.end()) {
      copy.warnings.push_back(std::move(w));
    }
  }
  return copy;
}

}  // namespace archive

