/*
 * Keeps the open library and the prepared subtitle index behind poisonable locks, and builds that
 * index. prepare_search runs one preparation at a time and reuses the prepared index in memory or
 * the one on disk for the same root. It reads the files neither covers on a pool of threads and
 * assembles documents in the library's file order. It saves the index when it changed, then
 * publishes a PreparedIndex tied to the exact Library instance, which prepared_index_for hands out
 * only for that instance.
 */
#include "archive/src/index.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "archive/src/storage.h"
#include "archive/src/text.h"
#include "winlayer/src/thread.h"

namespace archive {

namespace fs = std::filesystem;

std::shared_ptr<const Library> LibrarySlot::get() const {
  // The copy is taken under the shared lock, so a concurrent install cannot swap the pointer
  // mid-copy.
  auto read = lock_.lock_shared();
  if (lock_.broken()) return nullptr;
  return library_;
}

void LibrarySlot::install(std::shared_ptr<const Library> library) {
  auto guard = lock_.lock();
  library_ = std::move(library);
}

SearchState& search_state() {
  // A function-local static, built on first call and shared by every caller for the life of the
  // process.
  static SearchState state;
  return state;
}

namespace {

// Counts are 32-bit; larger sizes saturate at the maximum instead of wrapping.
std::uint32_t clamp32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::shared_ptr<const PreparedIndex> read_prepared(SearchState& state) {
  auto read = state.prepared_lock.lock_shared();
  if (state.prepared_lock.broken()) return nullptr;
  return state.prepared;
}

using PassageTable = std::unordered_map<fs::path, std::vector<Passage>, PathKeyHash, PathKeyEqual>;
// A file's passages (grouped on the reader thread; the grouping is a pure function of the
// cues, so where it runs changes nothing) or the OS error of reading it.
using Outcome = std::optional<winlayer::Result<std::vector<Passage>, std::string>>;

// What the reader threads share.
struct ReadWork {
  const std::vector<const fs::path*>& todo;
  std::vector<Outcome>& outcomes;
  std::mutex& outcomes_lock;
  std::atomic<std::size_t>& next;
  std::atomic<std::size_t>& finished;
  SearchState& state;
};

void index_read_worker(ReadWork& work) {
  const std::size_t total = work.todo.size();
  for (;;) {
    // fetch_add hands out each index once across all threads. An index past the end means no work
    // is left, including after next was pushed to the end to stop.
    const std::size_t at = work.next.fetch_add(1);
    if (at >= total) return;
    // A read error becomes an outcome, not an exception; only exceptions escaping read or
    // group_passages end the worker.
    auto cues = work.state.read(*work.todo[at]);
    Outcome result;
    if (cues.ok()) result.emplace(group_passages(cues.value()));
    else result.emplace(winlayer::err(std::move(cues).error()));
    {
      std::lock_guard<std::mutex> lock(work.outcomes_lock);
      work.outcomes[at] = std::move(result);
    }
    const std::size_t done = work.finished.fetch_add(1) + 1;
    work.state.index_done.store(clamp32(done));
    work.state.index_total.store(clamp32(total));
  }
}

// Reads every to-do file on up to kMaxIndexReaders threads; throws PreparationAborted when
// a thread fails or cannot be started, after the running ones have ended.
std::vector<Outcome> read_all(const std::vector<const fs::path*>& todo, SearchState& state) {
  std::vector<Outcome> outcomes(todo.size());
  std::mutex outcomes_lock;
  std::atomic<std::size_t> next{0}, finished{0};
  ReadWork work{todo, outcomes, outcomes_lock, next, finished, state};
  // No more threads than files, so an empty to-do list starts none and returns no outcomes.
  const std::size_t n = std::min<std::size_t>(todo.size(), kMaxIndexReaders);
  std::vector<winlayer::NamedThread> threads;
  std::vector<std::exception_ptr> failures(n);
  std::string start_error;
  for (std::size_t k = 0; k < n; ++k) {
    auto t = winlayer::NamedThread::spawn("qev-srt-read", winlayer::kDefaultStack, [&work, &failures, k] {
      try {
        index_read_worker(work);
      } catch (...) {
        failures[k] = std::current_exception();
        // The remaining files are not handed out any more.
        work.next.store(work.todo.size());
      }
    });
    if (!t.ok()) {
      start_error = t.error();
      // Threads already started stop taking new files but finish their current one before the join
      // below.
      next.store(todo.size());
      break;
    }
    threads.push_back(std::move(t).value());
  }
  // Every started thread is joined before anything is thrown, because the workers refer to locals
  // of this frame.
  for (auto& t : threads) t.join();
  if (!start_error.empty()) throw PreparationAborted("a reader thread could not start: " + start_error);
  for (const auto& f : failures) {
    if (!f) continue;
    try {
      std::rethrow_exception(f);
    } catch (const std::exception& e) {
      throw PreparationAborted(std::string("a reader thread failed: ") + e.what());
    } catch (...) {
      throw PreparationAborted("a reader thread failed");
    }
  }
  return outcomes;
}

}  // namespace

std::shared_ptr<const PreparedIndex> prepared_index_for(SearchState& state,
                                                        const std::shared_ptr<const Library>& library) {
  auto prepared = read_prepared(state);
  // The comparison is by pointer identity, so an equal library loaded anew does not match.
  if (!prepared || !library || prepared->library != library) return nullptr;
  return prepared;
}

winlayer::Result<PrepareResult, std::string> prepare_search(const LibrarySlot& open_library,
                                                            const fs::path& index_path, SearchState& state) {
  const std::shared_ptr<const Library> library = open_library.get();
  if (!library) return winlayer::err(std::string(kOpenArchiveFirst));

  // A lock broken by an earlier aborted run makes every later call fail with the stuck message.
  auto guard = state.prepare_lock.lock();
  if (guard.broken()) return winlayer::err(std::string(kSearchStuck));

  std::string provisional;
  std::optional<SubtitleIndex> owned_base;  // from the file: passages may be moved out
  std::shared_ptr<const PreparedIndex> memory_base;
  {
    auto prepared = read_prepared(state);
    if (prepared && prepared->library == library) {
      return PrepareResult{"ready", {}, clamp32(prepared->index.docs.size())};
    }
    // Same root but another instance: the in-memory index becomes the reuse base, and the state
    // stays "ready" unless files must be read.
    if (prepared && same_path(prepared->library->root, library->root)) {
      memory_base = std::move(prepared);
      provisional = "ready";
    }
  }
  if (!memory_base) {
    owned_base = load_index(index_path, library->root);
    provisional = owned_base ? "cache" : "built";
  }
  const SubtitleIndex* base = memory_base ? &memory_base->index : owned_base ? &*owned_base : nullptr;

  // Reused passages by path; a later document of an equal path wins.
  std::unordered_map<fs::path, std::size_t, PathKeyHash, PathKeyEqual> reuse;
  // Reuse happens only when the roots match; otherwise every subtitle file is read again.
  if (base && same_root(base->root, library->root)) {
    for (std::size_t d = 0; d < base->docs.size(); ++d) reuse[base->docs[d].srt] = d;
  }
  const std::size_t base_docs = base ? base->docs.size() : 0;

  const std::vector<const fs::path*> files = subtitle_files(*library);
  std::vector<const fs::path*> todo;
  for (const auto* p : files) {
    if (!reuse.count(*p)) todo.push_back(p);
  }

  state.index_done.store(0);
  state.index_total.store(clamp32(todo.size()));
  std::vector<Outcome> outcomes = read_all(todo, state);

  PrepareResult answer;
  PassageTable fresh;
  // A failed or unrun read becomes a warning and the file is left out, so it is not in any base
  // next time and is read again.
  for (std::size_t k = 0; k < todo.size(); ++k) {
    auto& outcome = outcomes[k];
    if (!outcome || !outcome->ok()) {
      const std::string why = outcome ? outcome->error() : std::string("the read stopped");
      answer.warnings.push_back("cannot read " + path_text(*todo[k]) + ": " + why);
      continue;
    }
    fresh[*todo[k]] = std::move(outcome->value());
  }
  outcomes.clear();

  SubtitleIndex index;
  index.root = library->root;
  // Walking files gives the library's order and drops documents of files no longer listed.
  for (const auto* p : files) {
    if (auto it = reuse.find(*p); it != reuse.end()) {
      // An index read from the file is ours to take apart; the one in memory is shared.
      if (owned_base) {
        index.docs.push_back(Doc{*p, std::move(owned_base->docs[it->second].passages)});
      } else {
        index.docs.push_back(Doc{*p, base->docs[it->second].passages});
      }
      // Erasing means a duplicate path in files yields only one document.
      reuse.erase(it);
    } else if (auto nt = fresh.find(*p); nt != fresh.end()) {
      index.docs.push_back(Doc{*p, std::move(nt->second)});
      fresh.erase(nt);
    }
  }
  fresh.clear();

  // For example, a memory base plus new files gives "cache", a disk base gives "cache", and no
  // base gives "built".
  answer.state = provisional == "ready" && !todo.empty() ? "cache" : provisional;
  // Saving is skipped only when nothing was read and every base document was kept; a save failure
  // is a warning, not an error.
  if (!(todo.empty() && base && index.docs.size() == base_docs)) {
    if (auto saved = save_index(index, index_path); !saved) answer.warnings.push_back(saved.error().text());
  }
  answer.count = clamp32(index.docs.size());
  memory_base.reset();
  owned_base.reset();

  LoweredIndex lowered = lower_index(index);
  auto publish = std::make_shared<const PreparedIndex>(PreparedIndex{std::move(index), library, std::move(lowered)});
  {
    // Readers still holding the old PreparedIndex keep it alive through their shared_ptr.
    auto write = state.prepared_lock.lock();
    if (write.broken()) return winlayer::err(std::string(kSearchStuck));
    state.prepared = std::move(publish);
  }
  return answer;
}

}  // namespace archive
