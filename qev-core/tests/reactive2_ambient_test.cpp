// The core-held slots: environment memos per field group, theme tokens, keyed signals,
// instances, the scope table, storage on first use, the element environment and release.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qev-core/src/element/ambient.h"
#include "qev-core/src/reactive/scope.h"
#include "qev-core/src/reactive/signal.h"
#include "qev-core/src/reactive/slots.h"
#include "qev-core/src/runtime/storage.h"
#include "qev-core/tests/reactive2_support.h"

namespace qev_core::element {
namespace {

using namespace qev_core::reactive;
using testing2::fatal_message;
using AmbientTest = testing2::SlotsTest;

// Effects that read memo I; counts their re-runs.
struct PieceReaders {
  // One run counter per environment memo, indexed by memo number.
  std::array<int, 14> runs{};
  template <std::size_t... I>
  void watch(std::index_sequence<I...>) {
    (create_effect([this] {
       environment_piece<I>();
       ++runs[I];
     }),
     ...);
  }
  void reset() { runs.fill(0); }
};

// The environment is split into fourteen memos. A set recomputes each memo, and only the readers
// whose memo value changed re-run.
TEST_F(AmbientTest, EachEnvironmentChangeNotifiesOnlyTheReadersOfItsGroup) {
  Environment env = environment_default();
  set_environment(rt(), env);
  PieceReaders readers;
  readers.watch(std::make_index_sequence<14>{});
  int apple_runs = 0;
  create_effect([&] {
    environment_is_apple_platform();
    ++apple_runs;
  });

  readers.reset();
  // Setting an identical environment changes no memo, so no reader runs.
  set_environment(rt(), env);
  EXPECT_EQ(readers.runs, (std::array<int, 14>{}));

  struct Case {
    const char* name;
    std::function<void(Environment&)> change;
    int memo;  // -1: no memo reads the field
  };
  std::vector<Case> cases = {
      {"window size", [](Environment& e) { e.window_size[1] = 600; }, 0},
      {"safe area", [](Environment& e) { e.safe_area_insets[2] = 4; }, 1},
      {"title bar", [](Environment& e) { e.title_bar_area[0] = 30; }, 2},
      {"keyboard height", [](Environment& e) { e.keyboard_height = 200; }, 3},
      {"keyboard duration", [](Environment& e) { e.keyboard_duration = 100; }, 4},
      {"dark", [](Environment& e) { e.dark = true; }, 5},
      {"text scale", [](Environment& e) { e.text_scale = 1.25f; }, 6},
      {"right to left", [](Environment& e) { e.right_to_left = true; }, 7},
      {"reduce motion", [](Environment& e) { e.reduce_motion = true; }, 8},
      {"screen reader", [](Environment& e) { e.screen_reader = true; }, 9},
      {"pixel scale", [](Environment& e) { e.pixel_scale = 2; }, 10},
      {"locale", [](Environment& e) { e.locale = Locale::from("de-CH"); }, 11},
      {"app state", [](Environment& e) { e.app_state = 2; }, 12},
      {"screen colour picking", [](Environment& e) { e.screen_color_picking = true; }, 13},
      {"platform", [](Environment& e) { e.platform = Platform::Macos; }, -1},
  };
  // Changes accumulate in env, yet each set wakes only the group of the field it just changed,
  // because the earlier fields already hold their new values.
  for (auto& c : cases) {
    readers.reset();
    c.change(env);
    set_environment(rt(), env);
    std::array<int, 14> expected{};
    if (c.memo >= 0) expected[c.memo] = 1;
    EXPECT_EQ(readers.runs, expected) << c.name;
  }
  EXPECT_EQ(apple_runs, 1);  // the platform query records no dependency
  EXPECT_TRUE(environment_is_apple_platform());
  // The locale from the accumulated changes is still in place at the end.
  EXPECT_EQ(environment_piece<11>(false).text(), "de-CH");
}

// With a NaN pixel scale, group 10 never equals its previous value, so any set wakes its readers:
// runs counts the creation run plus one.
TEST_F(AmbientTest, ANaNGroupNeverComparesEqual) {
  Environment env = environment_default();
  env.pixel_scale = std::numeric_limits<float>::quiet_NaN();
  set_environment(rt(), env);
  int runs = 0;
  create_effect([&] {
    environment_piece<10>();
    ++runs;
  });
  env.dark = true;  // a fresh record: the NaN group recomputes and differs
  set_environment(rt(), env);
  EXPECT_EQ(runs, 2);
}

// Per the table, Apple platforms are iOS, macOS and the web case with variant 1 and the command
// key. environment_test_kind holds for macOS, Windows, Linux and the web case with variant 4.
TEST_F(AmbientTest, PlatformQueries) {
  struct Case {
    Platform platform;
    std::uint8_t variant;
    bool command_key;
    bool apple, test_kind;
  };
  std::vector<Case> cases = {
      {Platform::Ios, 0, false, true, false},     {Platform::Android, 0, false, false, false},
      {Platform::Macos, 0, false, true, true},    {Platform::Windows, 0, false, false, true},
      {Platform::Linux, 0, false, false, true},   {Platform::Web, 4, false, false, true},
      {Platform::Web, 1, true, true, false},
  };
  for (auto& c : cases) {
    Environment env = environment_default();
    env.platform = c.platform;
    env.platform_variant = c.variant;
    env.web_command_key = c.command_key;
    set_environment(rt(), env);
    EXPECT_EQ(environment_is_apple_platform(), c.apple) << int(c.platform);
    EXPECT_EQ(environment_test_kind(), c.test_kind) << int(c.platform);
  }
}

// Until the core fills a slot, each accessor for it stops with that slot's message; both spawn
// paths share the executor's message.
TEST_F(AmbientTest, EmptySlotsStopWithTheCoreMessages) {
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  std::vector<Case> cases = {
      {[] { environment_is_apple_platform(); }, "the core sets the environment"},
      {[] { environment_piece<5>(); }, "the core sets the environment before components run"},
      {[] { theme_tokens_get(); }, "the core sets the tokens"},
      {[] { text_engine_get(); }, "the core sets the text engine"},
      {[] { executor_spawn([] {}); }, "the core sets the executor"},
      {[] { spawn_element_task([] { return Value::of(1); }); }, "the core sets the executor"},
  };
  for (auto& c : cases) EXPECT_EQ(fatal_message(c.call), c.message);
}

// The setters take the runtime as an argument and install it only while they run. With no current
// runtime they still store their values, and the thread's slot is empty again afterwards.
TEST_F(AmbientTest, SettersInstallTheirRuntimeForTheCallOnly) {
  ReactiveRuntime* mine = reactive_runtime_swap_current(nullptr);
  set_environment(rt(), environment_default());
  set_theme_tokens(rt(), std::make_shared<const qev_core::core::ThemeTokenSet>());
  EXPECT_EQ(reactive_runtime_tls_slot(), nullptr);
  // Restores the fixture's runtime so that core_slots and later tests see it.
  reactive_runtime_set_current(mine);
  EXPECT_TRUE(core_slots(rt()).environment.has_value());
}

// Tokens notify on every set, even when the same shared pointer is set again: runs counts the
// creation run plus one.
TEST_F(AmbientTest, ThemeTokensNotifyOnEverySet) {
  qev_core::core::ThemeTokenSet set;
  set.numbers["gap"] = 4;
  auto tokens = std::make_shared<const qev_core::core::ThemeTokenSet>(std::move(set));
  set_theme_tokens(rt(), tokens);
  int runs = 0;
  create_effect([&] {
    theme_tokens_get();
    ++runs;
  });
  set_theme_tokens(rt(), tokens);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(theme_tokens_get(), tokens);
}

// Setting a key that was never registered is ignored and creates no entry.
TEST_F(AmbientTest, KeyedSignalsInstancesAndScopeEntries) {
  KeyedValue v{};
  set_keyed_signal(rt(), 9, v);  // no entry: nothing happens
  EXPECT_TRUE(keyed_signal_entries(rt()).empty());
  // Registering creates a signal node, and later sets write through to that node's value.
  NodeHandle h = register_keyed_signal(rt(), 4, v);
  v[0] = 1;
  set_keyed_signal(rt(), 4, v);
  EXPECT_EQ((*rt().nodes[h.index].value.get<KeyedValue>())[0], 1);
  EXPECT_EQ(keyed_signal_entries(rt()), std::vector<std::uint32_t>{4});
  // Disposing the node leaves the key's entry in place, so a set reaches the dead node and stops.
  // Only remove_keyed_signal drops the entry.
  dispose_node(h.index);
  EXPECT_EQ(fatal_message([&] { set_keyed_signal(rt(), 4, v); }),
            "a signal read or written after its owner was disposed");
  remove_keyed_signal(rt(), 4);
  EXPECT_TRUE(keyed_signal_entries(rt()).empty());

  struct Counter : ComponentInstance {
    int n = 0;
  };
  auto instance = std::make_shared<Counter>();
  register_instance(rt(), 1, instance);
  bool called = false;
  // An unknown instance id returns no value and never calls the callback.
  EXPECT_FALSE(with_registered_instance(2, [&](std::shared_ptr<ComponentInstance>&) {
                 called = true;
                 return 0;
               }).has_value());
  EXPECT_FALSE(called);
  // While the callback runs, the registered instance shows a use count of three.
  EXPECT_EQ(with_registered_instance(1, [&](std::shared_ptr<ComponentInstance>& i) {
              return static_cast<int>(i.use_count());
            }),
            3);

  // The nearest entry up the owner chain; the node's own entry first; the disposed marker ends it.
  Scoped<OptionalHandle> outer = build_under_scope([] {
    // The inner scope is built inside the outer one, and its handle becomes outer.value.
    return build_under_scope([] { return reactive_current_owner(); }).scope;
  });
  OptionalHandle inner = outer.value;
  set_scope_entry(rt(), outer.scope, 11);
  // The inner scope has no entry of its own, so the search climbs to the outer scope's 11.
  EXPECT_EQ(find_owner_entry(inner), 11u);
  set_scope_entry(rt(), inner, 22);
  EXPECT_EQ(find_owner_entry(inner), 22u);
  EXPECT_FALSE(find_owner_entry(std::nullopt).has_value());
  dispose_scope_handle(outer.scope);
  // After disposal the chain meets the disposed marker and finds nothing.
  EXPECT_FALSE(find_owner_entry(outer.scope).has_value());
}

// The service factory is called lazily and only once, and every later storage call reuses the
// storage it returned.
TEST_F(AmbientTest, StorageIsObtainedOnceOnFirstUse) {
  int handed_out = 0;
  runtime::storage::set_storage_service([&] {
    ++handed_out;
    return std::make_shared<runtime::storage::Storage>();
  });
  EXPECT_FALSE(storage_get_item("a").has_value());
  storage_set_item("b", "2");
  storage_set_item("a", "1");
  // Keys come back as a, then b, although b was stored first.
  EXPECT_EQ(storage_keys(), (std::vector<std::string>{"a", "b"}));
  storage_remove_item("a");
  EXPECT_EQ(storage_get_item("b"), "2");
  storage_clear();
  EXPECT_TRUE(storage_keys().empty());
  EXPECT_EQ(handed_out, 1);
  // Clears the service, because its factory captures a local of this test by reference.
  runtime::storage::set_storage_service(nullptr);
}

// A new element environment fills the window size memo from its arguments, defaults the locale to
// en-US and the keyboard duration to 250, and installs an empty token set.
TEST(ElementEnvironment, ANewWindowCarriesItsSizeExecutorAndTokens) {
  ElementEnvironment env = element_environment_new(800, 600);
  InstalledRuntime installed(*env.runtime);
  EXPECT_EQ(environment_piece<0>(), (std::array<float, 2>{800, 600}));
  EXPECT_EQ(environment_piece<11>().text(), "en-US");
  EXPECT_EQ(environment_piece<4>(), 250.0f);
  ASSERT_TRUE(theme_tokens_get());
  EXPECT_TRUE(theme_tokens_get()->colors.empty() && theme_tokens_get()->numbers.empty() &&
              theme_tokens_get()->strings.empty());
  // Spawned tasks only queue. The result stays empty until run_queued runs the one queued task,
  // which stores 5.
  auto task = spawn_element_task([] { return Value::of(5); });
  EXPECT_FALSE(task->result.has_value());
  EXPECT_EQ(static_cast<QueuedExecutor&>(*env.executor).run_queued(), 1u);
  EXPECT_EQ(*task->result->get<int>(), 5);
}

// Releasing frees what the runtime holds without running any registered cleanup, whether a scope
// or an effect registered it.
TEST(RuntimeRelease, ReleasingARuntimeNeverRunsItsCleanups) {
  auto rt = reactive_runtime_new();
  int cleanups = 0;
  auto held = std::make_shared<int>(1);
  {
    InstalledRuntime installed(*rt);
    build_under_scope([&] {
      create_signal(held);
      on_cleanup([&] { ++cleanups; });
      create_effect([&] { on_cleanup([&] { ++cleanups; }); });
      return 0;
    });
  }
  // The signal holds a second reference to held until the release drops it.
  EXPECT_EQ(held.use_count(), 2);
  reactive_runtime_release(std::move(rt));
  EXPECT_EQ(cleanups, 0);
  EXPECT_EQ(held.use_count(), 1);
  // Release also leaves no runtime installed on the thread.
  EXPECT_EQ(reactive_runtime_tls_slot(), nullptr);
}

}  // namespace
}  // namespace qev_core::element
