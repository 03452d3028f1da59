// Preparing the subtitle index of the open archive for the search: reusing the index in
// memory or on disk, reading only the subtitle files neither covers, with progress counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/src/catalogue.h"
#include "archive/src/search.h"
#include "archive/src/srt.h"
#include "archive/src/subtitles.h"
#include "winlayer/src/poison_lock.h"
#include "winlayer/src/result.h"

namespace archive {

// The open archive: a shared library instance behind a reader-writer lock. Instance
// identity matters: an index is prepared for one instance.
class LibrarySlot {
 public:
  // The current instance; none when empty or when the lock is broken.
  std::shared_ptr<const Library> get() const;
  void install(std::shared_ptr<const Library> library);
  // Under the write lock: `change(current)` returns the instance to install, or null to
  // keep the current one. A failure that escapes it breaks the slot.
  template <class F>
  void update(F&& change) {
    auto guard = lock_.lock();
    if (auto next = change(library_)) library_ = std::move(next);
  }

 private:
  mutable winlayer::PoisonSharedMutex lock_;
  std::shared_ptr<const Library> library_;
};

struct PreparedIndex {
  SubtitleIndex index;
  std::shared_ptr<const Library> library;
  LoweredIndex lowered;  // for search_subtitles
};

// Process-wide search state: one preparation at a time, the prepared index, the progress.
struct SearchState {
  winlayer::PoisonMutex prepare_lock;
  winlayer::PoisonSharedMutex prepared_lock;
  std::shared_ptr<const PreparedIndex> prepared;
  std::atomic<std::uint32_t> index_done{0};
  std::atomic<std::uint32_t> index_total{0};
  // How the reader threads read one subtitle file.
  std::function<winlayer::Result<std::vector<Cue>, std::string>(const std::filesystem::path&)> read = read_srt;
};
SearchState& search_state();

// The prepared index when it belongs to this very library instance, else none.
std::shared_ptr<const PreparedIndex> prepared_index_for(SearchState& state, const std::shared_ptr<const Library>& library);

struct PrepareResult {
  std::string state;  // "ready", "built" or "cache"
  std::vector<std::string> warnings;
  std::uint32_t count = 0;
};

inline constexpr const char* kOpenArchiveFirst = "Open an archive first.";
inline constexpr const char* kSearchStuck = "The search is stuck. Restart the app.";
inline constexpr unsigned kMaxIndexReaders = 8;

// A preparation that ended abnormally (a reader thread failed or could not start). It
// leaves the state's preparation lock broken.
class PreparationAborted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer, or one of the two messages above. Throws `PreparationAborted`.
winlayer::Result<PrepareResult, std::string> prepare_search(const LibrarySlot& open_library,
                                                            const std::filesystem::path& index_path,
                                                            SearchState& state = search_state());

}  // namespace archive
