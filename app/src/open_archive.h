// The one open archive of the process: the archive root the user names, where its cache
// files live, and the published library snapshot with the catalogue cache file it is
// written back to. A published library is never changed; it is replaced whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/results.h"
#include "archive/src/catalogue.h"
#include "archive/src/index.h"
#include "winlayer/src/result.h"

namespace app {

// Proposed when ARCHIVE_ROOT gives none; the example in the path messages.
inline constexpr std::string_view kBuiltInArchiveRoot = "/srv/videos";
inline constexpr std::string_view kArchiveStuck = "The archive is stuck. Restart the app.";

std::string default_archive_root();
// Surrounding white space, then surrounding double quotes, then white space again, dropped.
std::string_view normalize_root_text(std::string_view text);
winlayer::Result<std::filesystem::path, std::string> check_archive_root(std::string_view text);
// "library" or "subtitles": the per-root cache file.
std::filesystem::path root_cache_file(std::string_view name, std::string_view root_text);

// The process-wide open archive.
archive::LibrarySlot& open_archive_slot();
// A reference to the current snapshot; none when nothing is open or the lock is broken.
std::shared_ptr<const archive::Library> current_library();

struct ReplaceOutcome {
  std::shared_ptr<const archive::Library> library;  // null: not replaced
  std::optional<std::string> warning;
};

ArchiveOpened build_archive_opened(const archive::Library& library, bool scanned,
                                   std::vector<std::string> extra);

winlayer::Result<ArchiveOpened, std::string> open_archive(std::string_view root_text,
                                                          const std::filesystem::path& cache_file, bool rescan);
// None when nothing changed, nothing is open, or a newer archive arrived meanwhile.
winlayer::Result<std::optional<ArchiveOpened>, std::string> refresh_archive();
ReplaceOutcome install_if_current(const std::shared_ptr<const archive::Library>& previous, archive::Library next);
ReplaceOutcome refresh_channel(std::string_view category, std::string_view channel);

}  // namespace app
