// The commit and settle call against a stand-in for the script layer: the cycle bound and
// the budget of the list rendering.
#include <gtest/gtest.h>

#include "qev-engine/src/commit.h"

namespace {

using namespace qev_engine;
namespace core = qev_core::core;

// Renders each list by producing `ops_per_render` operations and, while `more` lasts,
// asking for the next list: a script whose lists always want more rows.
struct ListScript {
  core::CoreTree* tree = nullptr;
  std::size_t ops_per_render = 0;
  int more = 1'000'000;
  bool pending = false;
  std::vector<core::TreeOp> queued;
  std::vector<NodeId> rendered;
  int passes = 0;

  void render_list_items(std::uint32_t list, const std::vector<std::pair<std::uint32_t, std::uint32_t>>&) {
    rendered.push_back(list);
    for (std::size_t i = 0; i < ops_per_render; ++i) {
      core::TreeOp op;
      op.kind = core::TreeOpKind::Prop;
      op.node = 1;
      op.prop = 4;
      queued.push_back(std::move(op));
    }
    if (more-- > 0) {
      core::queue_list_work(*tree, core::ListRequest{list + 1, {{0, 10}}});
    }
  }
  void collect_tree_ops(std::vector<core::TreeOp>& list) {
    for (auto& op : queued) list.push_back(std::move(op));
    queued.clear();
  }
  void end_list_pass() { ++passes; }
  bool has_pending_work() const { return pending; }
  void deliver_event(std::uint32_t, std::uint8_t, EventPayload) {}
  void deliver_message(nlohmann::json) {}
  void set_theme(core::SharedThemeTokenSet) {}
  void stop_with(const std::string&) {}
};

struct Settling {
  std::shared_ptr<EngineUiHandle> ui;
  EngineState state;
  ListScript script;
  Settling() {
    state.tree = core::core_tree_new(nullptr, 800, 600);
    state.host_link = std::make_shared<HostChannel>();
    state.theme = state.tree->applied_theme;
    script.tree = state.tree.get();
  }
  void want_list(NodeId list) {
    core::queue_list_work(*state.tree, core::ListRequest{list, {{0, 10}}});
  }
};

TEST(Commit, TheListBudgetEndsRenderingOnceItsOperationsOrTimeAreSpent) {
  struct Case {
    std::size_t ops_per_render;
    std::size_t renders;  // of the first call
  } cases[] = {
      {151, 1},  // spent after the render that produced 151
      {150, 1},  // reaching 150 is enough
      {149, 2},
      {10, 15},
      {75, 2},
  };
  for (const auto& c : cases) {
    Settling s;
    s.script.ops_per_render = c.ops_per_render;
    s.want_list(100);
    (void)settle_with(s.state, &s.script);
    EXPECT_EQ(s.script.rendered.size(), c.renders) << c.ops_per_render;
    EXPECT_GT(s.state.tree->pending_list_work, 0u) << "the rest waits for the next call";
    EXPECT_EQ(s.state.turn_stats.ops, 0u) << "no recorder, no statistics";
    // The next call starts with a fresh budget and goes on where this one stopped.
    (void)settle_with(s.state, &s.script);
    ASSERT_EQ(s.script.rendered.size(), 2 * c.renders) << c.ops_per_render;
    EXPECT_EQ(s.script.rendered[c.renders], 100 + c.renders);
  }
}

TEST(Commit, ListsThatProduceNothingStillEndByTime) {
  Settling s;
  s.want_list(1);
  auto t0 = std::chrono::steady_clock::now();
  (void)settle_with(s.state, &s.script);
  EXPECT_GT(s.script.rendered.size(), 1u);
  // Each of the 8 cycles may spend its 2 ms, far below this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_GT(s.state.tree->pending_list_work, 0u);
}

TEST(Commit, ListWorkThatRunsOutEndsTheCycles) {
  Settling s;
  s.script.ops_per_render = 1;
  s.script.more = 3;
  s.want_list(1);
  auto batch = settle_with(s.state, &s.script);
  EXPECT_EQ(s.script.rendered.size(), 4u);
  EXPECT_EQ(s.state.tree->pending_list_work, 0u);
  EXPECT_TRUE(s.state.collection_wanted) << "operations were applied";
  EXPECT_LT(s.script.passes, 8);
}

TEST(Commit, AtMostEightCyclesPerCall) {
  Settling s;
  s.script.pending = true;  // the script always reports more work
  (void)settle_with(s.state, &s.script);
  EXPECT_EQ(s.script.passes, 8);
  (void)settle_with(s.state, &s.script);
  EXPECT_EQ(s.script.passes, 16);

  Settling idle;
  (void)settle_with(idle.state, &idle.script);
  EXPECT_EQ(idle.script.passes, 1);
}

}  // namespace
