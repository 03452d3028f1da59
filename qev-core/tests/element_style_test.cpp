// The style builder as scripts reach it: declarations by name, transform lists with their
// step limit, animated bindings, and the tree operations that carry styles and props.
#include <gtest/gtest.h>

#include "qev-core/src/core/layout_animation.h"
#include "qev-core/src/core/tree.h"
#include "qev-core/src/element/style.h"

namespace {

using namespace qev_core::element;

// Each property takes its own input kinds. Opacity takes only numbers, width a length text
// converted to px, color a colour text packed as RGBA, and boxShadow any text kept verbatim. A
// misspelt name fails as UnknownProperty.
TEST(StyleBuilder, DeclarationsByName) {
  struct Case {
    const char* property;
    StyleInput input;
    std::optional<StyleApplyError> error;
    std::optional<StyleValue> value;
  } cases[] = {
      {"opacity", StyleInput::of_number(0.5f), std::nullopt, StyleValue(0.5f)},
      {"opacity", StyleInput::of_str("x"), StyleApplyError::InvalidValue, std::nullopt},
      {"width", StyleInput::of_str("2rem"), std::nullopt, StyleValue(32.0f)},
      {"width", StyleInput::of_str("abc"), StyleApplyError::InvalidValue, std::nullopt},
      {"color", StyleInput::of_str("#ff0000"), std::nullopt, StyleValue(std::uint32_t{0xFF0000FF})},
      {"color", StyleInput::of_number(3), StyleApplyError::InvalidValue, std::nullopt},
      {"boxShadow", StyleInput::of_str("1px 2px 0px 0px"), std::nullopt, StyleValue(std::string("1px 2px 0px 0px"))},
      {"colour", StyleInput::of_number(1), StyleApplyError::UnknownProperty, std::nullopt},
  };
  // Every case starts from a fresh default style and an empty entry list, so earlier cases leave
  // nothing behind.
  for (const auto& c : cases) {
    auto style = computed_style_default();
    std::vector<StyleBuilderEntry> entries;
    EXPECT_EQ(style_apply_named(entries, style, c.property, c.input), c.error) << c.property;
    // On success the value is stored under the property's name. One declaration entry keeps the
    // caller's original input, not the converted value.
    if (c.value) {
      ASSERT_EQ(style.values.count(c.property), 1u) << c.property;
      EXPECT_EQ(style.values.at(c.property), *c.value) << c.property;
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(std::get<StyleDeclarationEntry>(entries[0]).input, c.input);
    } else {
      // A refused declaration leaves both the style and the entry list untouched.
      EXPECT_TRUE(style.values.empty()) << c.property;
      EXPECT_TRUE(entries.empty()) << c.property;
    }
  }
}

// A null input removes the property's value. Its entry replaces the earlier one for the same
// property instead of adding a second.
TEST(StyleBuilder, NullResetsAndALaterDeclarationReplacesItsEntry) {
  auto style = computed_style_default();
  std::vector<StyleBuilderEntry> entries;
  ASSERT_FALSE(style_apply_named(entries, style, "opacity", StyleInput::of_number(0.2f)));
  ASSERT_FALSE(style_apply_named(entries, style, "opacity", StyleInput::null()));
  EXPECT_TRUE(style.values.empty());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::get<StyleDeclarationEntry>(entries[0]).input, StyleInput::null());
}

// All transform groups draw from one budget of 16 steps; 10 steps in the transform group plus 6 in
// translate fill it exactly.
TEST(StyleBuilder, TransformListsShareSixteenSteps) {
  auto style = computed_style_default();
  std::vector<StyleBuilderEntry> entries;
  std::vector<TransformItem> ten(10, TransformItem{1, 0, 0, 0});
  std::vector<TransformItem> six(6, TransformItem{2, 5, 0, 0});
  ASSERT_TRUE(style_list_merge_entry(entries, style, TransformListEntry{kGroupTransform, ten}));
  ASSERT_TRUE(style_list_merge_entry(entries, style, TransformListEntry{kGroupTranslate, six}));
  EXPECT_EQ(style.transform_steps(), 16u);
  // A seventeenth step is refused and changes nothing.
  EXPECT_FALSE(style_list_merge_entry(entries, style, TransformListEntry{kGroupScale, {TransformItem{1, 2, 0, 0}}}));
  EXPECT_EQ(style.transform_steps(), 16u);
  EXPECT_EQ(entries.size(), 2u);
  // Replacing a group's list counts only the other groups.
  ASSERT_TRUE(style_list_merge_entry(entries, style, TransformListEntry{kGroupTransform, {TransformItem{3, 1, 0, 0}}}));
  // The new count is 1 + 6 = 7, because the transform group's old 10 steps are dropped rather than
  // added to.
  EXPECT_EQ(style.transform_steps(), 7u);
  EXPECT_EQ(entries.size(), 2u);

  // A second binding for the same animated slot replaces the first, so the list ends with two
  // transform lists and one binding.
  ASSERT_TRUE(style_list_merge_entry(entries, style, AnimatedBindingEntry{9, kAnimatedOpacity}));
  ASSERT_TRUE(style_list_merge_entry(entries, style, AnimatedBindingEntry{12, kAnimatedOpacity}));
  EXPECT_EQ(style.animated.at(kAnimatedOpacity), 12u);
  EXPECT_EQ(entries.size(), 3u);
}

TEST(StyleBuilder, TransformNamesAndInputDebugTexts) {
  EXPECT_EQ(transform_kind_from_name("rotateZ"), 5);
  EXPECT_EQ(transform_kind_from_name("perspective"), 10);
  EXPECT_EQ(transform_kind_from_name("TranslateX"), kTransformNone);
  EXPECT_EQ(debug_text(StyleInput::of_number(1)), "Number(1.0)");
  EXPECT_EQ(debug_text(StyleInput::of_number(1e20f)), "Number(1e20)");
  EXPECT_EQ(debug_text(StyleInput::of_number(1.5e-7f)), "Number(1.5e-7)");
  EXPECT_EQ(debug_text(StyleInput::of_number(100000)), "Number(100000.0)");
  EXPECT_EQ(debug_text(StyleInput::of_str("a\"b")), "Str(\"a\\\"b\")");
  EXPECT_EQ(debug_text(StyleInput::null()), "Null");
}

TEST(StyleTreeOps, StylesPropsAndListenedKindsLandOnTheNode) {
  using namespace qev_core::core;
  // Node 2 is created first so the later ops have a target.
  auto t = core_tree_new(nullptr, 10, 10);
  TreeOp create;
  create.kind = TreeOpKind::Create;
  create.node = 2;
  ASSERT_TRUE(apply_op(*t, create).ok());

  TreeOp listen;
  listen.kind = TreeOpKind::Listen;
  listen.node = 2;
  listen.event = static_cast<std::uint8_t>(EventKind::Download);
  listen.listen = true;
  ASSERT_TRUE(apply_op(*t, listen).ok());
  // n is a reference read again after each later op, so the assertions see the node's current
  // state.
  const CoreNode& n = t->nodes[*node_slot(*t, 2)];
  // Listened kinds form a bit set split into 64-bit words. Download is kind 71, so it sets bit 71
  // - 64 = 7 of the second word.
  EXPECT_EQ(n.listened[1], std::uint64_t{1} << (71 - 64));
  listen.listen = false;
  ASSERT_TRUE(apply_op(*t, listen).ok());
  EXPECT_EQ(n.listened[1], 0u);

  TreeOp prop;
  prop.kind = TreeOpKind::SetProp;
  prop.node = 2;
  prop.native_prop = CustomValueProp{shared_str("size"), nlohmann::json(3)};
  ASSERT_TRUE(apply_op(*t, prop).ok());
  // A custom animated prop with the same name replaces the custom value prop in place rather than
  // adding a second entry.
  prop.native_prop = CustomAnimatedProp{shared_str("size"), 4};
  ASSERT_TRUE(apply_op(*t, prop).ok());
  prop.native_prop = AccessibilityProp{AccessibilityProp::Role{1}};
  ASSERT_TRUE(apply_op(*t, prop).ok());
  // Two props remain: the replaced "size" entry at index 0 and the accessibility prop.
  ASSERT_EQ(n.native_props.size(), 2u);
  EXPECT_EQ(n.native_props[0], NodeProp(CustomAnimatedProp{shared_str("size"), 4}));

  TreeOp style;
  style.kind = TreeOpKind::SetStyle;
  style.node = 9;
  style.style = std::make_shared<ComputedStyle>(computed_style_default());
  // Node 9 was never created, so the op fails and reports the unknown id.
  auto r = apply_op(*t, style);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(debug_text(r.error()), "UnknownNode(9)");
  EXPECT_EQ(event_kind_name(33), "Scroll");
  EXPECT_EQ(event_kind_name(71), "Download");
}

}  // namespace
