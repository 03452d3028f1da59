// The core tree's operations the engine drives: theme application, component removal,
// queued commands, open-URL answers, the two scans and the layout-animation record.
#include <gtest/gtest.h>

#include "qev-core/src/core/tree.h"
#include "qev-core/src/reactive/signal.h"
#include "qev-core/src/reactive/slots.h"

namespace {

using namespace qev_core::core;

TreeOp create(NodeId id, std::uint8_t kind = 0) {
  TreeOp op;
  op.kind = TreeOpKind::Create;
  op.node = id;
  op.node_kind = kind;
  return op;
}

TreeOp insert(NodeId child, NodeId parent) {
  TreeOp op;
  op.kind = TreeOpKind::Insert;
  op.node = child;
  op.parent = parent;
  return op;
}

ThemeTokenSet tokens(std::map<std::string, std::string> vars) {
  ThemeTokenSet t;
  for (auto& [name, value] : vars) t.strings[name] = std::make_shared<const std::string>(std::move(value));
  return t;
}

std::size_t token_requests(const CoreTree& t) {
  std::size_t n = 0;
  for (const auto& r : t.platform_requests) n += std::holds_alternative<TokensRequest>(r.request);
  return n;
}

TEST(Theme, EqualThemesChangeNothingButTheRecord) {
  namespace reactive = qev_core::reactive;
  auto t = core_tree_new(nullptr, 100, 100);
  int runs = 0;
  SharedThemeTokenSet seen;
  {
    reactive::InstalledRuntime installed(*t->runtime);
    reactive::create_effect([&] {
      seen = reactive::theme_tokens_get();
      ++runs;
    });
  }
  ASSERT_EQ(runs, 1) << "components read the empty theme before one is applied";
  core_tree_set_base_theme(*t, tokens({{"a", "1"}}));
  ASSERT_EQ(token_requests(*t), 1u);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(seen, t->applied_theme) << "the runtime's tokens are the applied theme";
  core_tree_set_theme_override(*t, tokens({{"a", "1"}}));
  EXPECT_EQ(token_requests(*t), 1u);
  EXPECT_EQ(runs, 2);
}

TEST(Theme, FontFamilyChangesQueueTheFontDependentsAndTextNodes) {
  auto t = core_tree_new(nullptr, 100, 100);
  ASSERT_TRUE(apply_op(*t, create(2, kNodeText)).ok());
  ASSERT_TRUE(apply_op(*t, insert(2, 1)).ok());
  auto* n = node_by_id(*t, 2);
  n->class_state.emplace();
  n->class_state->depends_on_font = true;
  core_tree_set_base_theme(*t, tokens({{"font-sans", "Inter"}}));
  ASSERT_TRUE(t->default_font_family);
  EXPECT_EQ(t->class_reresolve.size(), 1u);
  EXPECT_TRUE(node_by_id(*t, 2)->measure_again);

  t->class_reresolve.clear();
  core_tree_set_theme_override(*t, tokens({{"font-sans", "Serif"}}));
  EXPECT_EQ(t->class_reresolve.size(), 1u) << "a new family";
  t->class_reresolve.clear();
  core_tree_set_theme_override(*t, std::nullopt);
  core_tree_set_base_theme(*t, tokens({{"other", "x"}}));
  EXPECT_FALSE(t->default_font_family) << "a theme without font-sans clears it";
  EXPECT_FALSE(t->class_reresolve.empty());
}

TEST(Theme, TheClassCacheReportsWhatAChangeAffects) {
  ClassCache cache;
  auto a = std::make_shared<const ThemeTokenSet>(tokens({{"x", "1"}}));
  auto values = std::make_shared<const ThemeTokenSet>(tokens({{"x", "2"}}));
  auto names = std::make_shared<const ThemeTokenSet>(tokens({{"x", "2"}, {"y", "3"}}));
  EXPECT_EQ(cache.set_theme(a), kDependsOnEverything);
  EXPECT_EQ(cache.set_theme(a), std::nullopt);
  cache.resolve("var-x p-2");
  cache.resolve("p-2");
  EXPECT_EQ(cache.set_theme(values), kDependsOnThemeValues);
  EXPECT_EQ(cache.cached(), 1u) << "only strings reading theme values are forgotten";
  EXPECT_EQ(cache.set_theme(names), kDependsOnEverything);
  EXPECT_EQ(cache.cached(), 0u);
}

TEST(Theme, ClassEntriesOfRemovedNodesAreSkipped) {
  auto t = core_tree_new(nullptr, 100, 100);
  ASSERT_TRUE(apply_op(*t, create(2)).ok());
  node_by_id(*t, 2)->class_state.emplace();
  t->class_entries[2] = ClassEntry{"var-x", nullptr, nullptr};
  t->class_entries[9] = ClassEntry{"var-x", nullptr, nullptr};  // no such node
  core_tree_set_base_theme(*t, tokens({{"x", "1"}}));
  ASSERT_TRUE(node_by_id(*t, 2)->class_state->set);
  EXPECT_EQ(node_by_id(*t, 2)->class_state->set->rules, std::vector<std::string>{"var-x"});
}

TEST(Environment, TheTreesRecordReachesItsEnvironmentValues) {
  namespace element = qev_core::element;
  auto t = core_tree_new(nullptr, 100, 100);
  auto env = element::environment_default();
  env.window_size = {640, 480};
  env.dark = true;
  env.locale = element::Locale::from("fr-CA");
  set_environment(*t, env);
  EXPECT_EQ(t->environment, env);
  {
    qev_core::reactive::InstalledRuntime installed(*t->runtime);
    EXPECT_EQ(element::environment_untracked(), env);
    EXPECT_TRUE(element::environment_piece<5>(false)) << "the dark flag";
  }
  env.dark = false;
  set_environment(*t, env);
  qev_core::reactive::InstalledRuntime installed(*t->runtime);
  EXPECT_FALSE(element::environment_piece<5>(false)) << "a later record replaces the first";
}

// The reader's theme becomes the base theme; no reader or a reader's error leaves the theme
// alone. The hooks run inside the tree's runtime in every case.
TEST(UiSetInstall, ReaderThemeAndHooksRunInTheTreesRuntime) {
  using Reader = qev_core::element::ThemeReader;
  using Answer = winlayer::Result<std::shared_ptr<const ThemeTokenSet>, std::string>;
  struct Case {
    const char* name;
    Reader reader;
    std::optional<std::string> sans;
  } cases[] = {
      {"theme",
       [](const std::optional<std::string>&) -> Answer {
         return std::make_shared<const ThemeTokenSet>(tokens({{"font-sans", "Inter"}}));
       },
       "Inter"},
      {"error", [](const std::optional<std::string>&) -> Answer { return winlayer::err(std::string("no theme")); },
       std::nullopt},
      {"none", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = core_tree_new(nullptr, 10, 10);
    auto before = t->applied_theme;
    qev_core::element::UiSet set("test/set");
    bool hook_saw_runtime = false;
    auto* rt = t->runtime.get();
    set.add_install_hook(std::make_shared<const std::function<void()>>(
        [&] { hook_saw_runtime = qev_core::reactive::reactive_runtime_tls_slot() == rt; }));
    if (c.reader) set.set_theme_reader(c.reader);
    core_tree_install_ui_set(*t, set);
    EXPECT_TRUE(hook_saw_runtime) << c.name;
    EXPECT_EQ(theme_tokens_get_var(*t->applied_theme, "font-sans"), c.sans) << c.name;
    EXPECT_TRUE(c.sans || t->applied_theme == before) << c.name << ": the theme is untouched";
    EXPECT_EQ(token_requests(*t), c.sans ? 1u : 0u) << c.name;
    EXPECT_EQ(t->ui_set.specifier(), "test/set");
  }
}

TEST(Components, RemovalForgetsTheComponentInEveryTable) {
  auto t = core_tree_new(nullptr, 10, 10);
  for (NodeId id : {2u, 3u}) ASSERT_TRUE(apply_op(*t, create(id)).ok());
  auto executor = t->tasks;
  executor->wake(42);
  executor->promote_ready();
  ViewRecord record;
  record.first = {0, 2};
  record.second = {3};
  record.task = TaskHandle{executor, 42, false};
  t->view_records[7] = std::move(record);
  t->host_handles[7] = std::make_shared<int>(1);
  t->containers[7] = 8;
  t->components[8].hosted = {7, 5, 7};
  t->component_objects[7] = std::make_shared<int>(2);
  t->component_props[7] = 1;
  core_tree_remove_component(*t, 7);
  EXPECT_FALSE(node_slot(*t, 2));
  EXPECT_FALSE(node_slot(*t, 3));
  EXPECT_FALSE(executor->has_ready()) << "the task was cancelled";
  EXPECT_EQ(t->components[8].hosted, std::vector<std::uint32_t>{5});
  EXPECT_EQ(t->pending_component_updates, std::vector<std::uint32_t>{8});
  EXPECT_TRUE(t->view_records.empty() && t->host_handles.empty() && t->containers.empty() &&
              t->component_objects.empty() && t->component_props.empty());
  core_tree_remove_component(*t, 7);  // idempotent
  EXPECT_EQ(t->pending_component_updates.size(), 1u);
}

// The container is left alone without a host handle, and queued for update with one even
// when it is no longer an instance; a detached task is not cancelled.
TEST(Components, RemovalReachesTheContainerOnlyThroughAHostHandle) {
  struct Case {
    bool handle, container_known;
    std::vector<std::uint32_t> hosted, queued;
  } cases[] = {{false, true, {7}, {}}, {true, true, {}, {8}}, {true, false, {}, {8}}};
  for (const auto& c : cases) {
    auto t = core_tree_new(nullptr, 10, 10);
    if (c.handle) t->host_handles[7] = std::make_shared<int>(1);
    t->containers[7] = 8;
    if (c.container_known) t->components[8].hosted = {7};
    core_tree_remove_component(*t, 7);
    EXPECT_EQ(t->components.count(8) ? t->components[8].hosted : std::vector<std::uint32_t>{}, c.hosted)
        << c.handle << c.container_known;
    EXPECT_EQ(t->pending_component_updates, c.queued) << c.handle << c.container_known;
  }

  auto t = core_tree_new(nullptr, 10, 10);
  auto executor = t->tasks;
  executor->wake(42);
  executor->promote_ready();
  ViewRecord record;
  record.task = TaskHandle{executor, 42, true};
  t->view_records[7] = std::move(record);
  core_tree_remove_component(*t, 7);
  EXPECT_TRUE(executor->has_ready()) << "a detached task runs on";
  EXPECT_TRUE(t->view_records.empty());
}

TEST(Components, QueuedCommandsRunUntilNoneAreLeft) {
  auto t = core_tree_new(nullptr, 10, 10);
  std::vector<NodeId> ran;
  queue_runtime_command(*t, 1, [&](CoreTree& tree, NodeId n) {
    ran.push_back(n);
    queue_runtime_command(tree, 1, [&](CoreTree&, NodeId m) { ran.push_back(m + 100); });
  });
  queue_runtime_command(*t, 5, [&](CoreTree&, NodeId n) { ran.push_back(n); });  // no node 5
  core_tree_run_queued_commands(*t);
  EXPECT_EQ(ran, (std::vector<NodeId>{1, 101}));
  EXPECT_TRUE(t->runtime->commands.empty());
}

TEST(Components, OpenUrlAnswers) {
  auto t = core_tree_new(nullptr, 10, 10);
  bool woken = false;
  auto id = core_tree_request_open_url(*t, "https://a.example/", [&] { woken = true; });
  core_tree_forward_open_url(*t, 99, "https://b.example/");
  EXPECT_TRUE(t->platform_requests.empty()) << "unknown id";
  core_tree_forward_open_url(*t, id, "https://a.example/");
  ASSERT_EQ(t->platform_requests.size(), 1u);
  EXPECT_EQ(t->platform_requests[0].target, 1u);
  core_tree_answer_open_url(*t, id, 1);
  EXPECT_TRUE(woken);
  EXPECT_TRUE(t->open_url_answers.empty());
}

TEST(TreeOps, ErrorsNameTheVariantAndValue) {
  auto t = core_tree_new(nullptr, 10, 10);
  struct Case {
    TreeOp op;
    std::string error;
  };
  TreeOp unknown;
  unknown.node = 4;
  TreeOp range = create(0);
  TreeOp cycle = insert(1, 1);
  std::vector<Case> cases{{unknown, "UnknownNode(4)"}, {range, "IdOutOfRange(0)"}, {create(1), "DuplicateNode(1)"},
                          {cycle, "Cycle(1)"}};
  for (auto& c : cases) {
    auto r = apply_op(*t, c.op);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(debug_text(r.error()), c.error);
  }
  t->node_limit = 1;
  auto r = apply_op(*t, create(2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(debug_text(r.error()), "TooManyNodes(1)");
}

// A released node is freed once it is out of the tree; its children are only set loose,
// since the script may still hold them.
TEST(TreeOps, ReleaseFreesOnlyNodesOutOfTheTree) {
  auto t = core_tree_new(nullptr, 10, 10);
  for (NodeId id : {2u, 3u, 4u}) ASSERT_TRUE(apply_op(*t, create(id)).ok());
  ASSERT_TRUE(apply_op(*t, insert(2, 1)).ok());
  ASSERT_TRUE(apply_op(*t, insert(4, 3)).ok());
  auto release = [&](NodeId id) {
    TreeOp op;
    op.kind = TreeOpKind::Release;
    op.node = id;
    EXPECT_TRUE(apply_op(*t, op).ok());
  };
  release(2);  // attached: stays
  release(1);  // the root: stays
  release(99);  // never existed: nothing
  EXPECT_NE(node_by_id(*t, 2), nullptr);
  EXPECT_NE(node_by_id(*t, 1), nullptr);
  release(3);  // detached: freed, its child kept loose
  EXPECT_EQ(node_by_id(*t, 3), nullptr);
  ASSERT_NE(node_by_id(*t, 4), nullptr);
  EXPECT_EQ(node_by_id(*t, 4)->parent, kNoSlot);
  insert(4, 2);  // the loose child can be placed again
}

TEST(Scans, EnvironmentEntriesAndTooltips) {
  auto t = core_tree_new(nullptr, 10, 10);
  EXPECT_TRUE(core_tree_list_env_entries(*t).empty());
  for (NodeId id : {2u, 3u, 4u, 5u}) ASSERT_TRUE(apply_op(*t, create(id, id == 3 ? kNodeTooltip : 0)).ok());
  auto* n = node_by_id(*t, 2);
  n->class_state.emplace();
  n->class_state->env_entries = {4, 1, 9};
  auto slot = *node_slot(*t, 2);
  EXPECT_EQ(core_tree_list_env_entries(*t), (std::vector<EnvWorkItem>{{slot, 4}, {slot, 1}, {slot, 9}}));

  node_by_id(*t, 3)->overlay = OverlayRecord{0};
  node_by_id(*t, 4)->overlay_flag = true;
  node_by_id(*t, 4)->overlay = OverlayRecord{0xFFFFFFFF};  // no placement
  node_by_id(*t, 5)->overlay_flag = true;                  // no overlay record
  t->overlays[10] = {1, 3, 0};
  t->overlays[11] = {1, 3, 3};   // shown already
  t->overlays[12] = {1, 4, 0};
  t->overlays[13] = {1, 5, 0};
  t->overlays[14] = {1, 77, 0};  // removed content
  t->overlays[15] = {0, 3, 0};   // no content element
  EXPECT_EQ(core_tree_list_tooltips_to_place(*t), (std::vector<TooltipWorkItem>{{10, 1, 3, 0}}));
}

TEST(LayoutAnimationText, StructuredDebugForm) {
  LayoutAnimation none;
  EXPECT_EQ(debug_text(none), "LayoutAnimation { create: None, update: None, delete: None }");
  LayoutAnimation a;
  a.create = LayoutTransition{Spring{0.5f}, LayoutProperty::Scale, 300, 0};
  a.delete_ = LayoutTransition{EaseInEaseOut{}, LayoutProperty::Opacity, 120.5f, 10};
  EXPECT_EQ(debug_text(a),
            "LayoutAnimation { create: Some(LayoutTransition { curve: Spring { damping: 0.5 }, property: Scale, "
            "duration_ms: 300.0, delay_ms: 0.0 }), update: None, delete: Some(LayoutTransition { curve: "
            "EaseInEaseOut, property: Opacity, duration_ms: 120.5, delay_ms: 10.0 }) }");
}

TEST(LayoutAnimationText, CurvesAndPropertiesByName) {
  struct Case {
    LayoutCurve curve;
    const char* text;
  } curves[] = {{Linear{}, "Linear"},
                {EaseIn{}, "EaseIn"},
                {EaseOut{}, "EaseOut"},
                {EaseInEaseOut{}, "EaseInEaseOut"},
                {Spring{0.7f}, "Spring { damping: 0.7 }"},
                {Keyboard{}, "Keyboard"}};
  for (const auto& c : curves) EXPECT_EQ(debug_text(c.curve), c.text);
  EXPECT_EQ(debug_text(LayoutProperty::Opacity), "Opacity");
  EXPECT_EQ(debug_text(LayoutProperty::Scale), "Scale");
}

// Lists keep the rows that show the named nodes: only the innermost list counts, rows come
// sorted without duplicates, and a list named no more loses its kept rows.
TEST(KeptRows, TheInnermostListKeepsTheRowsOfTheNamedNodes) {
  auto t = core_tree_new(nullptr, 10, 10);
  auto add = [&](NodeId id, NodeId parent) {
    ASSERT_TRUE(apply_op(*t, create(id)).ok());
    ASSERT_TRUE(apply_op(*t, insert(id, parent)).ok());
  };
  // Outer list 2 shows cell 3 as row 5; inside cell 3, inner list 4 shows cells 6 (row 3),
  // 7 (row 1) and 8 (no row); 9 sits inside cell 6; 10 sits in the outer list's cell 3.
  add(2, 1);
  add(3, 2);
  add(4, 3);
  add(6, 4);
  add(7, 4);
  add(8, 4);
  add(9, 6);
  add(10, 3);
  auto slot = [&](NodeId id) { return *node_slot(*t, id); };
  auto& outer = node_by_id(*t, 2)->list = std::make_unique<ListRecord>();
  outer->rows = {{5u, {}, slot(3)}};
  auto& inner = node_by_id(*t, 4)->list = std::make_unique<ListRecord>();
  inner->rows = {{3u, {}, slot(6)}, {1u, {}, slot(7)}, {std::nullopt, {}, slot(8)}};

  struct Case {
    const char* name;
    std::vector<NodeId> ids;
    std::vector<std::uint32_t> outer_rows, inner_rows;
    std::vector<NodeId> lists;
  } cases[] = {
      {"rows 3 and 1 come sorted", {9, 7, 6}, {}, {1, 3}, {4}},
      {"a cell without a row reaches the outer list", {8}, {5}, {}, {2}},
      {"both lists", {10, 7}, {5}, {1}, {2, 4}},
      {"unknown ids and nodes in no row", {99, 1, 2}, {}, {}, {}},
      {"none", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    core_tree_keep_rows(*t, c.ids);
    EXPECT_EQ(outer->kept_rows, c.outer_rows) << c.name;
    EXPECT_EQ(inner->kept_rows, c.inner_rows) << c.name;
    std::vector<std::uint32_t> lists;
    for (NodeId id : c.lists) lists.push_back(slot(id));
    EXPECT_EQ(t->kept_row_lists, lists) << c.name;
  }

  // An equal set leaves the record unchanged.
  core_tree_keep_rows(*t, {7});
  inner->changed = false;
  core_tree_keep_rows(*t, {7, 7});
  EXPECT_FALSE(inner->changed);
  core_tree_keep_rows(*t, {6});
  EXPECT_TRUE(inner->changed);
}

TEST(Interaction, TheFocusBitDecidesTheTreesFocusedNode) {
  auto t = core_tree_new(nullptr, 10, 10);
  for (NodeId id : {2u, 3u}) {
    ASSERT_TRUE(apply_op(*t, create(id)).ok());
    ASSERT_TRUE(apply_op(*t, insert(id, 1)).ok());
  }
  // Steps in order on one tree: (node, state) and what the tree records after it.
  struct Case {
    const char* name;
    NodeId node;
    std::uint8_t state;
    std::optional<NodeId> focused;
    bool changed;
  } cases[] = {
      {"hover alone is no focus", 2, 1, std::nullopt, false},
      {"focus set", 2, 1 | 4, 2, true},
      {"the same bits again", 2, 4 | 1, 2, false},
      {"only the high bits differ", 2, 0xF8 | 5, 2, false},
      {"another node takes the focus", 3, 4, 3, true},
      {"the earlier node losing its bit keeps the record", 2, 0, 3, false},
      {"the focused node loses it", 3, 2, std::nullopt, true},
  };
  for (const auto& c : cases) {
    t->focus_changed = false;
    set_interaction(*t, *node_slot(*t, c.node), c.state);
    EXPECT_EQ(t->focused, c.focused) << c.name;
    EXPECT_EQ(t->focus_changed, c.changed) << c.name;
    EXPECT_EQ(node_by_id(*t, c.node)->interaction, c.state & 7) << c.name;
  }
}

}  // namespace
