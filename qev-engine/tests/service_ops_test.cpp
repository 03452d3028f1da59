/*
 * Tests small engine services: trimming frame samples to the last second and computing their
 * intervals, lossy UTF-8 repair of header text, the store registry and its pruning, and the
 * storage thread that runs store jobs and reports faults at the join. Each store test gets its own
 * folder under the temp directory, named by process id and test name, and the folder is removed
 * before and after the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "qev-engine/src/frame_stats.h"
#include "qev-engine/src/net.h"
#include "qev-engine/src/store.h"
#include "winlayer/src/thread.h"

namespace qev_engine {
namespace {

using qev_core::Duration;
using qev_core::Instant;

// Wraps instants as frame samples with zero durations, for the sample functions that take a deque.
std::deque<FrameSample> at(std::vector<Instant> instants) {
  std::deque<FrameSample> q;
  for (auto i : instants) q.push_back(FrameSample{i, Duration{}});
  return q;
}

TEST(FrameSamples, WithinTheLastSecond) {
  // Instants are written as {seconds, nanoseconds}. With now at {10, 0}, {8, 999999999} is more
  // than a second old and is dropped, while {9, 0}, exactly one second old, is kept.
  auto q = at({{8, 999'999'999}, {9, 0}, {9, 500}, {10, 0}, {10, 5}});
  auto kept = samples_within_last_second(q, Instant{10, 0});
  EXPECT_EQ(kept, (std::vector<Instant>{{9, 0}, {9, 500}, {10, 0}, {10, 5}}));
}

TEST(FrameSamples, Intervals) {
  EXPECT_TRUE(frame_intervals({}).empty());
  EXPECT_TRUE(frame_intervals(at({{1, 0}})).empty());
  // Intervals are the differences between neighbouring samples, with a backwards step clamped to
  // zero. From {1, 16ms} to {1, 16ms} is 0, and from {1, 16ms} to {1, 10} is also 0, not negative.
  auto q = at({{1, 0}, {1, 16'000'000}, {1, 16'000'000}, {1, 10}});
  EXPECT_EQ(frame_intervals(q), (std::vector<Duration>{{0, 16'000'000}, {0, 0}, {0, 0}}));
}

// utf8_lossy keeps valid UTF-8 and replaces invalid bytes with the replacement character.
// header_text_pairs applies it to each value and keeps duplicate names in their order.
TEST(HeaderText, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                 // a cut sequence is one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not text
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
  auto pairs = header_text_pairs({{"X-Name", "v\xFF"}, {"X-Name", "w"}});
  EXPECT_EQ(pairs, (HeaderList{{"X-Name", "v\xEF\xBF\xBD"}, {"X-Name", "w"}}));
}

struct StoreFolder : ::testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    // The path joins the process id and the test name, so parallel runs and separate tests never
    // share a folder.
    dir = std::filesystem::temp_directory_path() /
          ("qev-store-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

// Opening one folder twice gives the same shared store while either handle is held. Once all
// holders drop it the store ends, and a later open makes a new one.
TEST_F(StoreFolder, RegistryGivesTheLiveStoreAndReopensReleasedOnes) {
  auto a = open_store(dir);
  auto b = open_store(dir);
  EXPECT_EQ(a, b);
  std::weak_ptr<Store> old = a;
  a.reset();
  b.reset();
  EXPECT_TRUE(old.expired());  // the store ended and waited for its thread
  auto c = open_store(dir);
  EXPECT_TRUE(c);

  // prune_store_registry removes entries whose weak pointer has expired and keeps the rest in
  // their order.
  std::vector<StoreRegistryEntry<int>> entries;
  auto live = std::make_shared<int>(1);
  auto gone = std::make_shared<int>(2);
  entries.push_back({"a", live});
  entries.push_back({"b", gone});
  entries.push_back({"c", live});
  gone.reset();
  prune_store_registry(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "a");
  EXPECT_EQ(entries[1].path, "c");
}

// A submitted job runs on the thread named qev-storage. After the store's scope ends, the file
// holds both the old key and the new one.
TEST_F(StoreFolder, JobsRunOnTheStorageThreadAndSave) {
  std::ofstream(dir / "storage.json") << R"({"k":1})";
  std::promise<std::pair<std::string, nlohmann::json>> seen;
  {
    Store store(StoreFileSettings{dir / "storage.json"});
    store.submit([&](StoreFile& f) {
      f.data["n"] = 2;
      (void)f.save();
      seen.set_value({winlayer::current_thread_name(), f.data});
    });
  }
  auto [thread, data] = seen.get_future().get();
  EXPECT_EQ(thread, "qev-storage");
  EXPECT_EQ(data, (nlohmann::json{{"k", 1}, {"n", 2}}));
  std::ifstream in(dir / "storage.json");
  EXPECT_EQ(nlohmann::json::parse(in), data);
}

// A job that throws ends the storage thread, and join returns a non-null fault. A spawner that
// refuses to start the thread makes spawn_storage_thread return its error text.
TEST_F(StoreFolder, StorageThreadFaultIsHandedToTheJoin) {
  auto [tx, rx] = winlayer::channel<StoreJob>();
  auto join = spawn_storage_thread(std::move(rx), StoreFileSettings{dir / "storage.json"});
  ASSERT_TRUE(join);
  (void)tx.send([](StoreFile&) { throw std::runtime_error("boom"); });
  EXPECT_TRUE(join->join() != nullptr);

  auto [tx2, rx2] = winlayer::channel<StoreJob>();
  auto refused = spawn_storage_thread(std::move(rx2), StoreFileSettings{dir / "storage.json"},
                                      [](std::string, std::function<void()>) -> winlayer::Result<WorkerJoin, std::string> {
                                        return winlayer::err(std::string("no threads"));
                                      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no threads");
}

}  // namespace
}  // namespace qev_engine
