// Props set and bound from scripts: states, sealing, refused late bindings, set by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qev-core/src/element/prop.h"
#include "qev-core/src/mobile/tab_bar.h"
#include "qev-core/src/reactive/scope.h"
#include "qev-core/tests/reactive2_support.h"

namespace qev_core::element {
namespace {

using mobile::TabBarItem;
using mobile::TabBarItems;
using reactive::create_effect;
using reactive::create_signal;
using reactive::Signal;
using reactive::testing2::fatal_message;
using reactive::testing2::RecordingLogger;
using PropTest = reactive::testing2::SlotsTest;

// Counts the runs of an effect that reads the prop (its first run excluded).
struct Reader {
  // Starts at -1 so the effect's first run, made when it is created, leaves runs at 0.
  int runs = -1;
  template <class T>
  void watch(const Prop& p) {
    // The effect captures this, so the Reader must stay in place while a change can still rerun
    // it.
    reactive::create_effect([this, p] {
      // This read subscribes the effect, so each reported change of p reruns it.
      prop_get<T>(p);
      ++runs;
    });
  }
};

TEST_F(PropTest, ValuesNotifyOnlyWhenTheyChangeByTheirTypesEquality) {
  Prop hidden = prop_new<bool>(false);
  Prop index = prop_new<std::uint32_t>(2);
  Prop items = prop_new<TabBarItems>({{"Home", std::nullopt}, {"Search", "magnifier"}});
  Reader rh, ri, rl;
  rh.watch<bool>(hidden);
  ri.watch<std::uint32_t>(index);
  rl.watch<TabBarItems>(items);

  // false onto false is no change: the call returns false and the reader does not rerun.
  EXPECT_FALSE(mobile::prop_from_value_bool(hidden, Value::of(false), "hidden").value());
  EXPECT_EQ(rh.runs, 0);
  EXPECT_TRUE(mobile::prop_from_value_bool(hidden, Value::of(true), "hidden").value());
  EXPECT_EQ(rh.runs, 1);

  // 2 onto 2 is not a change; 3 then reruns the reader once.
  EXPECT_FALSE(mobile::prop_from_value_u32(index, Value::of(std::uint32_t{2}), "selectedIndex").value());
  EXPECT_TRUE(mobile::prop_from_value_u32(index, Value::of(std::uint32_t{3}), "selectedIndex").value());
  EXPECT_EQ(ri.runs, 1);

  // Same titles and icons in a new list: unchanged. An icon that appears: changed.
  TabBarItems same = {{"Home", std::nullopt}, {"Search", "magnifier"}};
  EXPECT_FALSE(mobile::prop_from_value_items(items, Value::of(same), "items").value());
  TabBarItems more = {{"Home", "house"}, {"Search", "magnifier"}};
  EXPECT_TRUE(mobile::prop_from_value_items(items, Value::of(more), "items").value());
  EXPECT_EQ(rl.runs, 1);
  EXPECT_EQ(prop_get<TabBarItems>(items, false), more);
}

TEST_F(PropTest, SetByNameRefusesOtherTypesAndFallsBackToTheDefault) {
  struct Case {
    const char* name;
    std::function<winlayer::Result<bool, std::string>(Prop&, std::optional<Value>)> set;
    Prop prop;
  };
  std::vector<Case> cases = {
      {"selectedIndex", [](Prop& p, std::optional<Value> v) { return mobile::prop_from_value_u32(p, std::move(v), "selectedIndex"); },
       prop_new<std::uint32_t>(5)},
      {"hidden", [](Prop& p, std::optional<Value> v) { return mobile::prop_from_value_bool(p, std::move(v), "hidden"); },
       prop_new<bool>(true)},
      {"items", [](Prop& p, std::optional<Value> v) { return mobile::prop_from_value_items(p, std::move(v), "items"); },
       prop_new<TabBarItems>({{"A", std::nullopt}})},
  };
  for (auto& c : cases) {
    Prop before = c.prop;
    // A string is the wrong type for every prop here; the call fails with the name in backticks
    // and leaves the prop as it was.
    auto refused = c.set(c.prop, Value::of(std::string("3")));
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error(), "`" + std::string(c.name) + "`: a value of another type");
    EXPECT_EQ(c.prop, before) << c.name;
    // No value resets to the type's default, 0, false or an empty list; each start value differs
    // from it, so the call reports a change.
    auto defaulted = c.set(c.prop, std::nullopt);
    ASSERT_TRUE(defaulted.ok()) << c.name;
    EXPECT_TRUE(defaulted.value()) << c.name;
  }
  EXPECT_EQ(prop_get<std::uint32_t>(cases[0].prop, false), 0u);
  EXPECT_FALSE(prop_get<bool>(cases[1].prop, false));
  EXPECT_TRUE(prop_get<TabBarItems>(cases[2].prop, false).empty());
}

TEST_F(PropTest, ASoleScriptValueIsMovedAndASharedOneCopied) {
  Prop items = prop_new<TabBarItems>({});
  Value shared = Value::of(TabBarItems{{"Keep", std::nullopt}});
  Value copy = shared;
  // copy and shared both hold the value during the call, so it is shared and has to be copied into
  // the prop rather than moved.
  ASSERT_TRUE(mobile::prop_from_value_items(items, copy, "items").ok());
  EXPECT_EQ(shared.get<TabBarItems>()->size(), 1u);  // the script's value is untouched
  EXPECT_EQ(prop_get<TabBarItems>(items, false)[0].title, "Keep");
}

TEST_F(PropTest, BindingsWhileTheElementIsMadeThenSealingThenLateBindingsRefused) {
  RecordingLogger logger;
  Signal<std::uint32_t> source = create_signal<std::uint32_t>(1);
  Prop p = prop_new<std::uint32_t>(0);

  // A binding turns the prop into a memo; a value afterwards gives a fresh signal.
  EXPECT_TRUE(prop_set<std::uint32_t>(p, PropBinding<std::uint32_t>([=] { return reactive::signal_get(source) * 10; })));
  EXPECT_EQ(p.state, PropState::Memo);
  // The memo computes source * 10 = 1 * 10.
  EXPECT_EQ(prop_get<std::uint32_t>(p, false), 10u);
  NodeHandle memo = p.node;
  // Setting a plain value drops the memo and creates a new signal node, so p.node changes.
  EXPECT_TRUE(prop_set<std::uint32_t>(p, std::uint32_t{4}));
  EXPECT_EQ(p.state, PropState::Signal);
  EXPECT_NE(p.node, memo);
  EXPECT_EQ(prop_get<std::uint32_t>(p, false), 4u);

  // Bound again, then sealed: the sealed signal keeps following the binding.
  EXPECT_TRUE(prop_set<std::uint32_t>(p, PropBinding<std::uint32_t>([=] { return reactive::signal_get(source) + 100; })));
  Prop sealed = prop_to_signal<std::uint32_t>(p);
  EXPECT_EQ(sealed.state, PropState::Sealed);
  // Although it was bound, the sealed prop's node in the runtime is of kind Signal, holding 1 +
  // 100 = 101.
  EXPECT_EQ(rt().nodes[sealed.node.index].kind, reactive::NodeKind::Signal);
  EXPECT_EQ(prop_get<std::uint32_t>(sealed, false), 101u);
  Reader reader;
  reader.watch<std::uint32_t>(sealed);
  // Changing source to 2 gives 102 and reruns the reader once.
  reactive::signal_set(source, std::uint32_t{2});
  EXPECT_EQ(prop_get<std::uint32_t>(sealed, false), 102u);
  EXPECT_EQ(reader.runs, 1);
  // Sealing an already sealed prop returns it unchanged.
  EXPECT_EQ(prop_to_signal<std::uint32_t>(sealed), sealed);

  // After sealing a binding is refused and logged; a value is still taken.
  EXPECT_FALSE(prop_set<std::uint32_t>(sealed, PropBinding<std::uint32_t>([] { return 7u; })));
  // The refused binding is logged once as an Error with the js target and the prop module, and the
  // old value 102 stays.
  ASSERT_EQ(logger.records.size(), 1u);
  EXPECT_EQ(logger.records[0].level, winlayer::log::Level::Error);
  EXPECT_EQ(logger.records[0].target, "js");
  EXPECT_EQ(logger.records[0].module, "qev_core::element::prop");
  EXPECT_EQ(logger.records[0].message, kLateBinding);
  EXPECT_EQ(prop_get<std::uint32_t>(sealed, false), 102u);
  EXPECT_TRUE(prop_set<std::uint32_t>(sealed, std::uint32_t{9}));
  EXPECT_EQ(prop_get<std::uint32_t>(sealed, false), 9u);
  EXPECT_EQ(sealed.state, PropState::Sealed);

  // A plain prop seals to the same node.
  Prop plain = prop_new<bool>(true);
  EXPECT_EQ(prop_to_signal<bool>(plain), (Prop{plain.node, PropState::Sealed}));
}

// Setting, getting and prop_from_value_bool all stop with the same message once the owner scope is
// disposed.
TEST_F(PropTest, APropWhoseComponentIsGoneStopsWithThePropMessage) {
  auto made = reactive::build_under_scope([] { return prop_new<bool>(false); });
  Prop p = made.value;
  reactive::dispose_scope_handle(made.scope);
  const std::string gone = "a prop read or written after its owner was disposed";
  EXPECT_EQ(fatal_message([&] { prop_set<bool>(p, true); }), gone);
  EXPECT_EQ(fatal_message([&] { prop_get<bool>(p); }), gone);
  // A Sealed copy of the handle goes through the same owner check.
  Prop sealed{p.node, PropState::Sealed};
  EXPECT_EQ(fatal_message([&] { (void)mobile::prop_from_value_bool(sealed, Value::of(true), "hidden"); }), gone);
}

}  // namespace
}  // namespace qev_core::element
