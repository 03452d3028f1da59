/*
 * Tests prepare_search over a LibrarySlot and a SearchState: a first run builds and writes the
 * index file, a repeat for the same library instance is answered from memory, a new instance or
 * fresh state starts from the stored file and reads only what it lacks, and a throwing reader or
 * broken lock leaves the search stuck.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "archive/src/index.h"
#include "archive/src/scan.h"
#include "archive/src/storage.h"
#include "archive/tests/fixture.h"

namespace archive {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A subtitle file with one cue from 1 s to 2 s.
std::string srt(const std::string& text) { return "1\n00:00:01,000 --> 00:00:02,000\n" + text + "\n"; }

struct Prep : ::testing::Test {
  TempDir t;
  fs::path root = t.mkdir("archive");
  // The index file lies outside the archive root, in a folder that does not exist before the first
  // write.
  fs::path index_path = t.path() / "cache/subtitles-x.json";
  LibrarySlot slot;
  SearchState state;
  std::mutex m;
  std::vector<fs::path> reads;
  std::set<std::thread::id> threads;
  int delay_ms = 0;

  void SetUp() override {
    // Readers run on several threads, so the log is kept under the mutex; delay_ms makes reads
    // overlap so that more threads start.
    state.read = [this](const fs::path& p) {
      if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      {
        std::lock_guard<std::mutex> lock(m);
        reads.push_back(p);
        threads.insert(std::this_thread::get_id());
      }
      return read_srt(p);
    };
  }
  void add(const std::string& name, const std::string& text) {
    t.write("archive/C/Ch/" + name + ".mp4");
    t.write("archive/C/Ch/" + name + ".srt", srt(text));
  }
  void open() {
    auto lib = scan_archive(root);
    ASSERT_TRUE(lib.ok());
    // Each call installs a new Library instance, which is what makes an earlier prepared index
    // stale.
    slot.install(std::make_shared<const Library>(std::move(lib).value()));
  }
  PrepareResult prepare() {
    reads.clear();
    threads.clear();
    auto r = prepare_search(slot, index_path, state);
    // On error the expectation fails and an empty result comes back so the test can go on.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : PrepareResult{};
  }
  long long file_time() {
    struct stat st {};
    if (::stat(index_path.c_str(), &st) != 0) return -1;
    // Nanosecond last-write time, or -1 when the file is missing.
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  // Setting the time far back makes any rewrite visible even within the same second.
  void age_file() { testing::set_mtime(index_path, 1000); }
};

TEST_F(Prep, NeedsAnOpenArchive) {
  auto r = prepare_search(slot, index_path, state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Open an archive first.");
  // A slot broken by a failed update reads as no archive.
  open();
  EXPECT_THROW(slot.update([](const std::shared_ptr<const Library>&) -> std::shared_ptr<const Library> {
    throw std::runtime_error("rescan failed");
  }), std::runtime_error);
  EXPECT_FALSE(slot.get());
  r = prepare_search(slot, index_path, state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Open an archive first.");
}

TEST_F(Prep, BuildsThenAnswersReadyFromMemory) {
  add("a", "alpha");
  add("b", "beta");
  open();
  auto r = prepare();
  EXPECT_EQ(r.state, "built");
  EXPECT_EQ(r.count, 2u);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(reads.size(), 2u);
  EXPECT_EQ(state.index_done.load(), 2u);
  EXPECT_EQ(state.index_total.load(), 2u);
  ASSERT_TRUE(fs::exists(index_path));
  const auto prepared = prepared_index_for(state, slot.get());
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->index.docs[0].passages[0].text, "alpha");

  // Same library instance: answered from memory, with nothing read and the file untouched.
  age_file();
  const auto before = file_time();
  r = prepare();
  EXPECT_EQ(r.state, "ready");
  EXPECT_EQ(r.count, 2u);
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(file_time(), before);
  EXPECT_EQ(state.index_done.load(), 2u);

  // A refresh with two new files reads only those.
  add("c", "gamma");
  add("d", "delta");
  open();
  // The new instance no longer matches the prepared index, and index_total counts only the files
  // still to read.
  EXPECT_FALSE(prepared_index_for(state, slot.get()));
  r = prepare();
  EXPECT_EQ(r.state, "cache");
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(reads.size(), 2u);
  EXPECT_EQ(state.index_total.load(), 2u);
  EXPECT_EQ(state.index_done.load(), 2u);
  EXPECT_NE(file_time(), before);

  // A refresh that removed one video: nothing read, the file rewritten.
  fs::remove(root / "C/Ch/a.srt");
  open();
  age_file();
  const auto aged = file_time();
  r = prepare();
  EXPECT_EQ(r.state, "ready");
  EXPECT_EQ(r.count, 3u);
  EXPECT_TRUE(reads.empty());
  EXPECT_NE(file_time(), aged);
}

TEST_F(Prep, UsesTheIndexFileAfterARestart) {
  add("a", "alpha");
  open();
  prepare();
  SearchState restarted;
  restarted.read = state.read;
  age_file();
  const auto before = file_time();
  open();
  reads.clear();
  auto r = prepare_search(slot, index_path, restarted);
  ASSERT_TRUE(r.ok());
  // A fresh state stands for a restart: the stored file supplies every passage, so nothing is read
  // or rewritten.
  EXPECT_EQ(r->state, "cache");
  EXPECT_EQ(r->count, 1u);
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(file_time(), before);

  // A broken file is rebuilt.
  t.write("cache/subtitles-x.json", "{not json");
  SearchState again;
  again.read = state.read;
  r = prepare_search(slot, index_path, again);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->state, "built");
  EXPECT_TRUE(load_index(index_path, root));
}

TEST_F(Prep, UnreadableFilesWarnAndAreTriedAgain) {
  add("a", "alpha");
  add("b", "beta");
  open();
  const auto missing = root / "C/Ch/b.srt";
  // Renamed after the scan, so the catalogue still lists it and its read fails.
  fs::rename(missing, root / "C/Ch/b.srt.away");  // gone after the scan
  auto r = prepare();
  EXPECT_EQ(r.state, "built");
  EXPECT_EQ(r.count, 1u);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "cannot read " + (root / "C/Ch/b.srt").string() + ": No such file or directory (os error 2)");
  slot.install(std::make_shared<const Library>(*slot.get()));  // another instance, same catalogue
  r = prepare();
  // The failed file was not stored, so the next run reads just that one again and repeats the
  // warning.
  EXPECT_EQ(r.state, "cache");
  EXPECT_EQ(reads.size(), 1u);
  EXPECT_EQ(r.warnings.size(), 1u);
}

TEST_F(Prep, EmptyArchiveBuildsAnEmptyIndex) {
  open();
  auto r = prepare();
  EXPECT_EQ(r.state, "built");
  EXPECT_EQ(r.count, 0u);
  // With nothing to read no reader thread starts, yet an index file with no documents is written.
  EXPECT_TRUE(threads.empty());
  const auto stored = load_index(index_path, root);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->docs.empty());
}

TEST_F(Prep, StartsAtMostEightReaders) {
  for (int k = 0; k < 20; ++k) add("v" + std::to_string(k), "text " + std::to_string(k));
  open();
  delay_ms = 30;
  prepare();
  // Twenty slow reads start exactly eight reader threads; three files start only three.
  EXPECT_EQ(threads.size(), 8u);
  EXPECT_EQ(reads.size(), 20u);

  TempDir other;
  for (int k = 0; k < 3; ++k) other.write("C/Ch/w" + std::to_string(k) + ".srt", srt("x"));
  auto lib = scan_archive(other.path());
  slot.install(std::make_shared<const Library>(std::move(lib).value()));
  prepare();
  EXPECT_EQ(threads.size(), 3u);
}

TEST_F(Prep, AFailedReaderLeavesTheSearchStuck) {
  add("a", "alpha");
  open();
  state.read = [](const fs::path&) -> winlayer::Result<std::vector<Cue>, std::string> {
    throw std::runtime_error("disk on fire");
  };
  // A reader exception aborts the preparation without writing the file or a prepared index.
  EXPECT_THROW((void)prepare_search(slot, index_path, state), PreparationAborted);
  EXPECT_FALSE(fs::exists(index_path));
  EXPECT_FALSE(prepared_index_for(state, slot.get()));
  open();
  const auto r = prepare_search(slot, index_path, state);
  // Even with a new library installed, later calls report the stuck search.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The search is stuck. Restart the app.");
}

TEST_F(Prep, ABrokenPreparedSlotIsNotReportedAsSuccess) {
  add("a", "alpha");
  open();
  try {
    auto g = state.prepared_lock.lock();
    // Throwing while the guard is held breaks the prepared slot's lock.
    throw 1;
  } catch (int) {
  }
  const auto r = prepare_search(slot, index_path, state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The search is stuck. Restart the app.");
  EXPECT_FALSE(prepared_index_for(state, slot.get()));
}

}  // namespace
}  // namespace archive
