// The component update queue, node-id sets, the resolved-rule cache's bound and key
// reduction, and the small engine helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qev-core/src/core/rule_cache.h"
#include "qev-core/src/core/update_queue.h"
#include "qev-core/src/reactive/engine_utility.h"

namespace qev_core::core {
namespace {

// A node is queued only when it has a component entry whose queued flag is clear. Queuing sets the
// flag, so repeats are dropped until the update pass clears it.
TEST(UpdateQueue, AComponentIsQueuedOnceUntilTheQueueIsTaken) {
  ComponentUpdateQueue q;
  queue_node_update_once(q, 5);  // empty map: nothing
  EXPECT_TRUE(q.pending.empty());
  q.components[5];
  q.components[8];
  queue_node_update_once(q, 5);
  queue_node_update_once(q, 5);
  queue_node_update_once(q, 9);  // no native component
  queue_node_update_once(q, 8);
  EXPECT_EQ(q.pending, (std::vector<NodeId>{5, 8}));
  // The update pass takes the list and clears the flags; then the node can ask again.
  q.pending.clear();
  q.components[5].queued = false;
  queue_node_update_once(q, 5);
  EXPECT_EQ(q.pending, std::vector<NodeId>{5});
}

TEST(NodeIdSet, Membership) {
  EXPECT_FALSE(core_node_set_contains({}, 1));
  EXPECT_TRUE(core_node_set_contains({1, 2}, 2));
  EXPECT_FALSE(core_node_set_contains({1, 2}, 3));
}

// Stands in for a resolved record; made_from is the first entry of the key it came from, or -1 for
// an empty key.
struct Resolved {
  int made_from;
};

struct FakeStyle {
  static inline int resolves = 0;
  // Folds entries with factor 131 and extras with 137 into the first word, and the second word is
  // always 1. For entries {3, 4} and extra {9}: 3, then 3 × 131 + 4 = 397, then 397 × 137 + 9 =
  // 54398.
  static Summary128 summary(const StyleKey<int>& k) {
    std::uint64_t s = 0;
    for (int e : k.entries) s = s * 131 + std::uint64_t(e);
    for (int e : k.extra) s = s * 137 + std::uint64_t(e);
    return {s, 1};
  }
  static bool entries_eq(const std::vector<int>& a, const std::vector<int>& b) { return a == b; }
  static Resolved resolve(const StyleKey<int>& k) {
    // Counts resolves so that tests can tell hits from misses.
    ++resolves;
    return Resolved{k.entries.empty() ? -1 : k.entries[0]};
  }
};

using Cache = ResolvedRulesCache<int, Resolved, FakeStyle>;

// Builds a key whose summary is (n, 0) and whose single entry is n, with no extras, so every n
// gives a distinct key.
StyleKey<int> key(int n) { return StyleKey<int>{{std::uint64_t(n), 0}, {n}, {}}; }

// The cache holds at most 4096 records. A hit never evicts, but a miss past the bound clears
// everything and stores only the new record.
TEST(ResolvedRulesCache, HitsShareTheRecordAndTheNextKeyPastTheBoundEmptiesIt) {
  Cache cache;
  FakeStyle::resolves = 0;
  auto first = cache.get(key(0));
  EXPECT_EQ(cache.get(key(0)), first);
  EXPECT_EQ(FakeStyle::resolves, 1);
  for (int i = 1; i < 4096; ++i) cache.get(key(i));
  EXPECT_EQ(cache.size(), 4096u);
  cache.get(key(17));  // a hit does not empty it
  EXPECT_EQ(cache.size(), 4096u);
  cache.get(key(4096));  // the 4,097th distinct key
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(key(4096)));
  // Records are shared pointers, so the first record stays alive through the caller's copy after
  // eviction.
  EXPECT_EQ(first.use_count(), 1);  // the caller's reference outlives the cache entry
}

// A key with extras is stored under its reduced form: the full key's summary, the same entries and
// no extras. A later get of the full key finds that entry, so nothing new is stored.
TEST(ResolvedRulesCache, AKeyWithExtraEntriesIsStoredUnderItsReducedForm) {
  Cache cache;
  StyleKey<int> full{{0, 0}, {3, 4}, {9}};
  auto record = cache.get(full);
  EXPECT_EQ(record->made_from, 3);
  EXPECT_FALSE(cache.contains(full));
  StyleKey<int> reduced{FakeStyle::summary(full), {3, 4}, {}};
  EXPECT_TRUE(cache.contains(reduced));
  EXPECT_EQ(cache.get(full), record);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace qev_core::core

namespace qev_core::reactive {
namespace {

TEST(EaseOutCubic, ClampsAndEases) {
  struct Case {
    double in;
    float out;
  };
  std::vector<Case> cases = {{-1, 0}, {0, 0}, {0.5, 0.875f}, {1, 1}, {2, 1},
                             {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (auto& c : cases) EXPECT_EQ(ease_out_cubic(c.in), c.out) << c.in;
  EXPECT_GT(ease_out_cubic(0.1) - ease_out_cubic(0.0), ease_out_cubic(1.0) - ease_out_cubic(0.9));
}

// Entries keep the order top, right, bottom, left, and their values come out as doubles.
TEST(InsetsValueObject, FourEntriesInOrder) {
  ValueObject v = insets_to_value_object(1.5f, 0, 0, 2);
  ASSERT_EQ(v.size(), 4u);
  std::vector<std::string_view> keys;
  for (auto& [k, val] : v) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"top", "right", "bottom", "left"}));
  EXPECT_EQ(v[0].second.get<double>(), 1.5);
  EXPECT_EQ(v[3].second.get<double>(), 2.0);
}

// Only the content is set, to kind 7 with the count, over the full u32 range including 0 and the
// maximum.
TEST(CoreNodeRecordKind7, DefaultRecordWithCountedContent) {
  for (std::uint32_t count : {0u, 3u, 0xFFFFFFFFu}) {
    core::CoreNode node = core_node_record_kind7(count);
    EXPECT_EQ(node.content, (core::NodeContent{7, count}));
    // Everything else stays as a fresh record has it.
    core::CoreNode fresh;
    EXPECT_EQ(node.id, fresh.id);
    EXPECT_EQ(node.kind, fresh.kind);
    EXPECT_EQ(node.parent, core::kNoSlot);
    EXPECT_TRUE(node.children.empty());
    EXPECT_TRUE(node.props.empty());
    EXPECT_FALSE(node.vacant);
  }
}

}  // namespace
}  // namespace qev_core::reactive
