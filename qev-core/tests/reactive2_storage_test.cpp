// The storage map behind the script service "Storage": loaded once, in key order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qev-core/src/runtime/storage.h"
#include "qev-core/tests/reactive2_support.h"

namespace qev_core::runtime::storage {
namespace {

using reactive::testing2::RecordingLogger;

// Each call of the loader increments calls, captured by reference, and returns the same result;
// calls must outlive the loader.
std::shared_ptr<StorageLoader> counting_loader(int& calls, LoadResult result) {
  return std::make_shared<StorageLoader>([&calls, result] {
    ++calls;
    return result;
  });
}

TEST(StorageMap, EachLoaderOutcomeIsReadOnce) {
  struct Case {
    const char* name;
    LoadResult result;
    std::vector<std::string> keys;
    std::size_t bytes;
    bool logged;
  };
  // "a map" lists its keys sorted, a then b, and counts 5 bytes as "a"+"1" plus "b"+"22"; no store
  // and a failure both give an empty map, but only the failure is logged.
  std::vector<Case> cases = {
      {"a map", StorageMap{{"b", "22"}, {"a", "1"}}, {"a", "b"}, 5, false},
      {"no store", NoStore{}, {}, 0, false},
      {"a failure", LoadFailure{"permission denied"}, {}, 0, true},
  };
  for (auto& c : cases) {
    RecordingLogger logger;
    int calls = 0;
    StorageMapState state;
    state.loader = counting_loader(calls, c.result);
    EXPECT_EQ(storage_map_keys(storage_map_load_once(state)), c.keys) << c.name;
    EXPECT_EQ(state.bytes_in_use, c.bytes) << c.name;
    // A second load must not call the loader again, whatever the first outcome.
    storage_map_load_once(state);
    EXPECT_EQ(calls, 1) << c.name;
    ASSERT_EQ(logger.records.size(), c.logged ? 1u : 0u) << c.name;
    if (c.logged) {
      EXPECT_EQ(logger.records[0].level, winlayer::log::Level::Error);
      EXPECT_EQ(logger.records[0].target, "js");
  EXPECT_EQ(logger.records[0].module, "qev_core::storage");
      EXPECT_EQ(logger.records[0].message, "the app's storage could not be read: permission denied");
    }
  }
  StorageMapState without_loader;
  // With no loader the map is empty and still marked loaded.
  EXPECT_TRUE(storage_map_load_once(without_loader).empty());
  EXPECT_TRUE(without_loader.loaded);
}

TEST(StorageMap, AnUnreadableStoreServesAnEmptyMapAndIsNotReadAgain) {
  RecordingLogger logger;
  int calls = 0;
  Storage storage(counting_loader(calls, LoadFailure{"bad JSON"}));
  EXPECT_FALSE(storage.get_item("x").has_value());
  EXPECT_FALSE(storage.get_item("y").has_value());
  storage.set_item("b", "2");
  storage.set_item("a", "1");
  storage.set_item("b", "333");
  EXPECT_EQ(storage.keys(), (std::vector<std::string>{"a", "b"}));
  // Bytes are key plus value: "a1" is 2, and "b333" is 4 after overwriting "b2".
  EXPECT_EQ(storage.bytes_in_use(), 2u + 4u);
  storage.remove_item("a");
  // Removing an absent key changes nothing.
  storage.remove_item("missing");
  EXPECT_EQ(storage.bytes_in_use(), 4u);
  // The failing loader ran once and was logged once across all these calls.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(logger.records.size(), 1u);
}

}  // namespace
}  // namespace qev_core::runtime::storage
