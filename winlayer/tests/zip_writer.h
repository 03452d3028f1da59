// Writes small zip files for tests: regular files, folders and links, with modes.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace winlayer::testing {

// Kind decides how write_zip uses content: file bytes for File, nothing for Folder, the link
// target for Symlink.
struct ZipEntry {
  enum Kind { File, Folder, Symlink } kind = File;
  std::string name;
  std::string content;  // the bytes of a file, or the target of a link
  // Permission bits handed to archive_entry_set_perm.
  unsigned mode = 0644;
};

// Returns false when the open, any header, any data write or the close fails; after the first
// failure the remaining entries are skipped, but the archive is still closed and freed.
inline bool write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const auto& e : entries) {
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case ZipEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header before the data, so it must equal the bytes written below.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ZipEntry::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
    }
    ok = archive_write_header(a, entry) == ARCHIVE_OK;
    // Empty files and every non-file entry write a header only.
    if (ok && e.kind == ZipEntry::File && !e.content.empty())
      ok = archive_write_data(a, e.content.data(), e.content.size()) ==
           static_cast<la_ssize_t>(e.content.size());
    archive_entry_free(entry);
  }
  // The close is evaluated first, so it runs even when ok is already false.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace winlayer::testing
