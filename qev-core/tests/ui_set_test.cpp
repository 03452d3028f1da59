/*
 * Tests UiSet: the ordering of its module and component tables, copies that do not share later
 * additions, the fallback specifier and member lookup through flat modules. Also tests
 * ui_set_merge, which joins components, the theme reader and install hooks, and refuses a
 * component type that two sets register.
 */
#include <gtest/gtest.h>

#include "qev-core/src/element/ui_set.h"

namespace qev_core::element {
namespace {

// Modules sort by name in byte order, so "B" comes before "a". Components sort by name, and equal
// names such as the two "Button" entries fall back to the full type name.
TEST(UiSet, TablesSortByNameAndClonesDoNotSeeLaterWrites) {
  UiSet set("app/native");
  set.add_module({"b", false, false, {}, {}});
  set.add_module({"B", false, false, {}, {}});
  set.add_module({"a", false, false, {}, {}});
  set.add_component({"Button", "z::Button"});
  set.add_component({"Button", "a::Button"});
  set.add_component({"Badge", "m::Badge"});
  // The clone is taken before "c" is added, so it keeps three modules while `set` ends up with
  // four.
  UiSet clone = set;
  set.add_module({"c", false, false, {}, {}});
  std::vector<std::string> modules, components;
  for (const auto& m : clone.sorted_modules()) modules.push_back(m->name);
  for (const auto& c : clone.sorted_components()) components.push_back(c->full_type_name);
  EXPECT_EQ(modules, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(components, (std::vector<std::string>{"m::Badge", "a::Button", "z::Button"}));
  EXPECT_EQ(set.sorted_modules().size(), 4u);
}

TEST(UiSet, EffectiveSpecifierPrefersTheSpecifier) {
  EXPECT_EQ(UiSet("x").effective_specifier(), "x");
  // A default-built set has no specifier until a fallback is set; a given specifier is used first.
  UiSet fallback;
  EXPECT_FALSE(fallback.effective_specifier());
  fallback.set_fallback_specifier("qev/desktop");
  EXPECT_EQ(fallback.effective_specifier(), "qev/desktop");
}

TEST(UiSet, ModuleByMemberOnlyForNonFlatModulesReachedThroughAFlatMember) {
  UiSet set("s");
  // "Flat" lists "Helper" and "Hidden" as members, but only "Hidden" has its third field set.
  set.add_module({"Flat", true, false, {{"Helper", 0, false, {}}, {"Hidden", 0, true, {}}}, {}});
  set.add_module({"Helper", false, false, {}, {}});
  set.add_module({"Hidden", false, false, {}, {}});
  // Only "Helper" is found: "Hidden" is excluded by that field, "Flat" is itself the flat module
  // and "Missing" is not registered.
  EXPECT_TRUE(set.module_by_member("Helper"));
  EXPECT_FALSE(set.module_by_member("Hidden"));
  EXPECT_FALSE(set.module_by_member("Flat"));
  EXPECT_FALSE(set.module_by_member("Missing"));
}

TEST(UiSetMerge, ComponentsThemeReaderAndHooks) {
  int hooks = 0;
  UiSet a("a"), b("b");
  a.add_component({"X", "a::X", 1});
  a.add_install_hook(std::make_shared<const std::function<void()>>([&] { ++hooks; }));
  b.add_component({"Y", "b::Y", 2});
  b.add_install_hook(std::make_shared<const std::function<void()>>([&] { hooks += 10; }));
  // Only b has a theme reader, and its error result is what the merged set must pass on.
  b.set_theme_reader([](const std::optional<std::string>&) -> winlayer::Result<std::shared_ptr<const core::ThemeTokenSet>, std::string> {
    return winlayer::err(std::string("from b"));
  });
  auto merged = ui_set_merge({&a, &b});
  ASSERT_TRUE(merged.ok());
  // The merged set has no specifier of its own and no modules, since neither input has any.
  EXPECT_FALSE(merged->effective_specifier());
  EXPECT_EQ(merged->sorted_components().size(), 2u);
  EXPECT_TRUE(merged->sorted_modules().empty());
  // Reading gives an optional result: present with b's error here, and absent for `a`, which has
  // no reader.
  auto theme = ui_set_read_theme(*merged, std::nullopt);
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->error(), "from b");
  EXPECT_FALSE(ui_set_read_theme(a, std::nullopt));
  ui_set_run_install_hooks(*merged);
  // Each set's hook runs once: 1 from a plus 10 from b gives 11.
  EXPECT_EQ(hooks, 11);
}

// The same name and id (7) in two sets is a double registration; the same name with another id (8)
// is a clash of two types.
TEST(UiSetMerge, AComponentTypeInTwoSetsIsRefused) {
  UiSet a("a"), b("b"), c("c");
  a.add_component({"X", "lib::X", 7});
  b.add_component({"X", "lib::X", 7});
  c.add_component({"X", "lib::X", 8});
  auto twice = ui_set_merge({&a, &b});
  ASSERT_FALSE(twice.ok());
  // rfind(…, 0) == 0 checks a prefix, and the message names the merge call site, which is this
  // test file.
  EXPECT_EQ(twice.error().rfind("component `lib::X` is registered twice, by two UI sets (merged at ", 0), 0u);
  EXPECT_NE(twice.error().find("ui_set_test.cpp"), std::string::npos);
  auto other = ui_set_merge({&a, &c});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().rfind("two different types named `lib::X` are registered", 0), 0u);
}

}  // namespace
}  // namespace qev_core::element
