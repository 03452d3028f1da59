// What one archive file name says: its kind, the title it belongs to, the key it is grouped
// under, and how much its language and origin are preferred.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace archive {

enum class FileKind { Video, Text, Subtitle };

struct ArchiveName {
  std::string stem;
  std::string base_name;
  std::string match_key;
  FileKind kind = FileKind::Video;
  std::uint8_t language_rank = 0;
  bool operator==(const ArchiveName&) const = default;
};

// The suffix that the subtitle download site puts behind its file names: blank, "[", the
// site's domain, "]"; 14 bytes in all.
inline constexpr std::string_view kSubtitleSiteSuffix = " [subkite.com]";
static_assert(kSubtitleSiteSuffix.size() == 14);

// The prefix of files made by the transcript service.
inline constexpr std::string_view kTranscriptPrefix = "NoteGPT_";

// Language codes of dotted tags, in the order they are tried.
inline constexpr std::string_view kLanguageCodes[] = {"en", "zh", "ja", "ko", "es", "fr",
                                                      "de", "pt", "ru", "it", "vi"};

// Nothing when the name is not an archive file (no stem, no or an unknown extension).
std::optional<ArchiveName> classify_archive_name(const std::filesystem::path& path);

// The file name split at its last dot; false when it has no extension (no dot, or only a
// leading one) or is "..".
bool split_extension(std::string_view file_name, std::string_view& stem, std::string_view& ext);

// Hidden entries and NAS housekeeping folders, which the archive never shows.
bool is_skipped_name(std::string_view name);

}  // namespace archive
