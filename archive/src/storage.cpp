/*
 * Keeps the library scan and the subtitle index in JSON cache files kept outside the archive.
 * path_key gives paths a comparable text form used by same_path, PathKeyHash and same_root, while
 * cache_folder and cache_file_name choose where a root's files go. Loading gives nothing on any
 * read, decode, version or root mismatch, so open_library falls back to scan_archive. Saving
 * encodes, refuses targets that resolve inside the archive root, creates folders and writes
 * atomically; a failed save only adds a warning.
 */
#include "archive/src/storage.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "archive/src/text.h"
#include "winlayer/src/atomic_file.h"
#include "winlayer/src/os_error.h"

namespace archive {

namespace fs = std::filesystem;

// Lexical and byte-wise: runs of "/" collapse, empty and inner "." parts drop, ".." stays
// unresolved and case matters. "//a/./b//" becomes "/a/b" and "./a/." becomes "./a".
std::string path_key(const fs::path& p) {
  const std::string& s = p.native();
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back('/');
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t end = s.find('/', i);
    if (end == std::string::npos) end = s.size();
    const std::string_view part(s.data() + i, end - i);
    // A leading "." of a relative path counts; inner ones do not.
    const bool leading = first && out.empty();
    if (!part.empty() && (part != "." || leading)) {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    first = false;
    i = end + 1;
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return path_key(a) == path_key(b); }

// Hashing the very key that same_path compares gives equal paths equal hashes in unordered
// containers.
std::size_t PathKeyHash::operator()(const fs::path& p) const { return std::hash<std::string>{}(path_key(p)); }

bool same_root(const fs::path& a, const fs::path& b) {
  return path_key(fs::path(path_text(a))) == path_key(fs::path(path_text(b)));
}

fs::path cache_folder() {
  fs::path base;
  // LOCALAPPDATA, XDG_CACHE_HOME and HOME plus ".cache" are tried in that order, then the system
  // temp folder; an empty value counts as unset.
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) {
    base = v;
  } else if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = fs::path(h) / ".cache";
  } else {
    base = fs::temp_directory_path();
  }
  // The program's own folder stands one level below the data folder; the cache sits beside it.
  return base / "mirvex" / "app" / ".." / ".cache";
}

std::string cache_file_name(std::string_view name, std::string_view root_text) {
  // Surrounding white space, quotes and trailing "/" are stripped first, so "\"/data/arch/\"" and
  // "/data/arch" give the same file name.
  std::string_view t = trim_white(root_text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  t = trim_white(t);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  // A 64-bit hash over the trimmed bytes is printed as 16 lower-case hex digits, with hex holding
  // 16 plus the terminator, giving "<name>-<hex>.json".
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : t) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string(name) + "-" + hex + ".json";
}

fs::path cache_file_path(std::string_view name, std::string_view root_text, const fs::path& folder) {
  return folder / cache_file_name(name, root_text);
}

std::string CacheWriteError::text() const {
  if (const auto* e = std::get_if<InsideArchive>(&kind)) {
    return "refusing to write cache inside the archive: " + path_text(e->target);
  }
  if (const auto* e = std::get_if<Write>(&kind)) {
    return "cannot write cache " + path_text(e->target) + ": " + e->os_error;
  }
  // Encode is the case left after InsideArchive and Write.
  return "cannot encode cache: " + std::get<Encode>(kind).error;
}

namespace {

std::optional<fs::path> real_path(const fs::path& p) {
  // realpath with a null buffer allocates its result, which is freed after copying; any failure,
  // such as a missing path, gives nullopt.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  fs::path out(r);
  std::free(r);
  return out;
}

// The canonical form of a path that may not exist yet: its nearest existing ancestor made
// canonical, with the missing components appended again.
std::optional<fs::path> canonical_target(const fs::path& target) {
  if (target.empty()) return std::nullopt;
  std::error_code ec;
  fs::path cur = fs::absolute(target, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> missing;
  for (;;) {
    // Walks upward until an ancestor exists: for "/arch/new/x.json" with only "/arch" present the
    // result is realpath("/arch") plus "new/x.json".
    if (auto real = real_path(cur)) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) *real /= *it;
      return real;
    }
    const fs::path name = cur.filename();
    // An empty or ".." last component, or reaching the top, gives nullopt, since the missing part
    // cannot be appended again reliably.
    if (name.empty() || name == ".." || !cur.has_parent_path() || cur.parent_path() == cur) return std::nullopt;
    missing.push_back(name);
    cur = cur.parent_path();
  }
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // Comparison is by whole components, so "/a/bc" does not count as inside "/a/b".
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// write_atomic's messages end with the OS error's text after the last ": ".
std::string os_error_part(const std::string& message) {
  // With no ": " the whole message is kept.
  const std::size_t at = message.rfind(": ");
  return at == std::string::npos ? message : message.substr(at + 2);
}

template <class File, class Decode>
std::optional<File> load_file(const fs::path& path, std::uint32_t version, Decode decode) {
  std::string bytes, error;
  if (!read_whole_file(path, bytes, error)) return std::nullopt;
  auto file = decode(bytes);
  // A version mismatch is treated like an unreadable file, so callers see no cache at all.
  if (!file.ok() || file->version != version) return std::nullopt;
  return std::move(file).value();
}

}  // namespace

winlayer::Result<void, CacheWriteError> write_cache_file(std::string_view bytes, const fs::path& target,
                                                         const fs::path& archive_root) {
  // The inside-archive check runs only when both the archive root and the target resolve;
  // otherwise the write goes ahead.
  if (auto root = real_path(archive_root)) {
    if (auto canon = canonical_target(target); canon && starts_with_components(*canon, *root)) {
      return winlayer::err(CacheWriteError{CacheWriteError::InsideArchive{target}});
    }
  }
  if (target.has_parent_path()) {
    std::error_code ec;
    // Missing parent folders are created; a failure reports the OS text for the error code.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return winlayer::err(CacheWriteError{CacheWriteError::Write{target, winlayer::os_error_text(ec.value())}});
  }
  // Only the OS part of write_atomic's message is kept, matching the shape of the
  // create_directories error.
  if (auto w = winlayer::write_atomic(target, bytes); !w) {
    return winlayer::err(CacheWriteError{CacheWriteError::Write{target, os_error_part(w.error())}});
  }
  return {};
}

std::optional<Library> load_cache(const fs::path& cache_path, const fs::path& root) {
  auto file = load_file<CacheFile>(cache_path, kCacheVersion, decode_cache_file);
  // A readable cache whose recorded root differs from root is refused like a missing one.
  if (!file || !same_root(file->library.root, root)) return std::nullopt;
  return std::move(file->library);
}

std::optional<SubtitleIndex> load_index(const fs::path& index_path, const fs::path& root) {
  auto file = load_file<IndexFile>(index_path, kIndexVersion, decode_index_file);
  if (!file || !same_root(file->index.root, root)) return std::nullopt;
  return std::move(file->index);
}

winlayer::Result<void, CacheWriteError> save_cache(const Library& library, const fs::path& cache_path) {
  auto bytes = encode_cache_file(library);
  if (!bytes.ok()) return winlayer::err(CacheWriteError{CacheWriteError::Encode{bytes.error().message}});
  // The inside-archive check uses library.root, the root recorded in the data being saved.
  return write_cache_file(*bytes, cache_path, library.root);
}

winlayer::Result<void, CacheWriteError> save_index(const SubtitleIndex& index, const fs::path& index_path) {
  auto bytes = encode_index_file(index);
  if (!bytes.ok()) return winlayer::err(CacheWriteError{CacheWriteError::Encode{bytes.error().message}});
  return write_cache_file(*bytes, index_path, index.root);
}

winlayer::Result<OpenedLibrary, ScanError> open_library(const fs::path& root, const fs::path& cache_path,
                                                        bool rescan) {
  if (!rescan) {
    // Unless rescan is set, a usable cache is returned with the flag false; otherwise the archive
    // is scanned.
    if (auto cached = load_cache(cache_path, root)) return OpenedLibrary{std::move(*cached), false};
  }
  auto scanned = scan_archive(root);
  if (!scanned.ok()) return winlayer::err(std::move(scanned).error());
  Library lib = std::move(scanned).value();
  // A failed save does not fail the call: its text is appended to the library's warnings and the
  // scan is still returned with the flag true.
  if (auto saved = save_cache(lib, cache_path); !saved) lib.warnings.push_back(saved.error().text());
  return OpenedLibrary{std::move(lib), true};
}

}  // namespace archive
