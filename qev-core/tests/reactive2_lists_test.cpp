// List conversions: row columns, shadow layers, granted paths, directory entries, names;
// element builders from static text and a one-byte prop; style bindings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qev-core/src/core/names.h"
#include "qev-core/src/element/builder.h"
#include "qev-core/src/element/rows.h"
#include "qev-core/src/runtime/fs_lists.h"
#include "qev-core/src/reactive/scope.h"
#include "qev-core/src/utility/shadow.h"
#include "qev-core/tests/reactive2_support.h"
#include "winlayer/src/fatal.h"

namespace qev_core {
namespace {

using element::ColumnAccessor;
using element::RowColumns;
using element::RowFunction;
using element::RowValue;
using Texts = std::vector<std::optional<std::string>>;

// Three rows where "price" has only two numbers and gets padded, and "mixed" is both a numeric
// column (NaN in row 1) and a text column; the text tests rely on that overlap.
RowColumns sample_rows() {
  RowColumns rows;
  rows.row_count = 3;
  // Passing the row count 3 lets short numeric columns be filled up to it; the -0.0 in row 1 later
  // prints as "0".
  rows.numeric = element::rows_finish_numeric_columns({{"price", {1.5, -0.0}}, {"mixed", {2, NAN, 4}}}, 3);
  rows.text = element::rows_finish_text_columns({{"name", {"a", "b", "c"}}, {"mixed", {"x", "y", "z"}}});
  return rows;
}

TEST(RowColumns, ShortColumnsEndInNaNAndMissingNamesGiveAllNaN) {
  RowColumns rows = sample_rows();
  // rows.numeric[0] is "price" because it was passed first; its padded third value reads as NaN.
  const auto& price = *rows.numeric[0].values;
  ASSERT_EQ(price.size(), 3u);
  EXPECT_EQ(price[0], 1.5);
  EXPECT_TRUE(std::isnan(price[2]));
  auto longer = element::rows_finish_numeric_columns({{"long", {1, 2, 3, 4}}}, 2);
  EXPECT_EQ(longer[0].values->size(), 4u);  // never shortened

  // An empty accessor names no column and gives no result, whereas an unknown name below still
  // gives a full column of row_count NaNs.
  EXPECT_FALSE(element::rows_numeric_column(ColumnAccessor{}, rows).has_value());
  auto missing = element::rows_numeric_column(std::string("nope"), rows);
  ASSERT_TRUE(missing.has_value());
  ASSERT_EQ((*missing)->size(), 3u);
  for (double v : **missing) EXPECT_TRUE(std::isnan(v));
  auto found = element::rows_numeric_column(std::string("price"), rows);
  EXPECT_NE(*found, rows.numeric[0].values);  // a copy
  EXPECT_EQ((**found)[0], 1.5);
}

TEST(RowColumns, TextColumnsPreferNumbersThatAreNotNaN) {
  RowColumns rows = sample_rows();
  struct Case {
    const char* name;
    ColumnAccessor accessor;
    std::optional<Texts> expected;
  };
  // Row 1 returns text, row 0 +infinity and row 2 0.1, to show how each kind of RowValue is
  // rendered.
  auto f = std::make_shared<const std::function<RowValue(std::size_t)>>([](std::size_t i) -> RowValue {
    if (i == 1) return std::string("one");
    return i == 0 ? std::numeric_limits<double>::infinity() : 0.1;
  });
  // Per row a non-NaN number wins and is formatted, else the same-named text entry is used, else
  // the row is nullopt: in "mixed", row 1's NaN falls back to "y"; in "price", the padded NaN with
  // no text column gives nullopt.
  std::vector<Case> cases = {
      {"none", ColumnAccessor{}, std::nullopt},
      {"numbers only", std::string("price"), Texts{"1.5", "0", std::nullopt}},
      {"texts only", std::string("name"), Texts{"a", "b", "c"}},
      {"both", std::string("mixed"), Texts{"2", "y", "4"}},
      {"neither", std::string("nope"), Texts{std::nullopt, std::nullopt, std::nullopt}},
      {"function", RowFunction(f), Texts{"Infinity", "one", "0.1"}},
  };
  for (auto& c : cases) EXPECT_EQ(element::rows_text_column(c.accessor, rows), c.expected) << c.name;
  EXPECT_EQ(element::row_number_text(-std::numeric_limits<double>::infinity()), "-Infinity");
  // Read as numbers, the function's text result for row 1 becomes NaN.
  auto numbers = element::rows_numeric_column(RowFunction(f), rows);
  EXPECT_TRUE(std::isnan((**numbers)[1]));
}

TEST(ShadowLayers, OpacityAndInset) {
  using utility::ShadowLayer;
  std::vector<ShadowLayer> layers = {{1, 2, 3, 0, 0x11223344, 0}, {0, 0, 0, 0, 0xAABBCCDD, 1}};
  struct Case {
    std::optional<float> opacity;
    bool inset;
    std::uint32_t alpha0;
    std::uint8_t inset0, inset1;
  };
  // The opacity replaces the alpha byte rather than scaling it, clamped at both ends: 1.5 gives
  // 255, 0.5 gives 128 (127.5 rounded up), -1 gives 0; with no opacity the layer's own 0x44 stays.
  // inset=true marks layer 0 inset, while false leaves each layer's flag as given.
  std::vector<Case> cases = {
      {1.5f, false, 255, 0, 1}, {0.5f, false, 128, 0, 1}, {-1.0f, false, 0, 0, 1},
      {std::nullopt, true, 0x44, 1, 1}, {std::nullopt, false, 0x44, 0, 1},
  };
  for (auto& c : cases) {
    auto out = utility::shadow_layers_apply_opacity(layers, c.opacity, c.inset);
    EXPECT_EQ(out[0].color & 0xFF, c.alpha0);
    EXPECT_EQ(out[0].color >> 8, 0x112233u);
    EXPECT_EQ(out[0].inset, c.inset0);
    EXPECT_EQ(out[1].inset, c.inset1);
  }
}

TEST(ShadowLayers, OnlyPlainLayersBecomeTextShadows) {
  using utility::ShadowDeclarationLayer;
  ShadowDeclarationLayer plain{1, 2, 3, 0, 0xFF0000FF, 0, 1};
  auto ok = utility::shadow_layers_to_text_shadows({plain});
  ASSERT_TRUE(ok.has_value());
  // A plain layer converts with its color moved to the front, followed by its first three values
  // and its final 1.
  EXPECT_EQ((*ok)[0], (utility::TextShadowLayer{0xFF0000FF, 1, 2, 3, 1}));
  std::vector<ShadowDeclarationLayer> refused = {
      {1, 2, 3, 0, 0, 1, 0},  // inset
      {1, 2, 3, 4, 0, 0, 0},  // spread
      {1, 2, 3, 0, 0, 0, 2},  // kind 2
  };
  // Each refused layer follows an accepted one, so one refused layer voids the whole list rather
  // than being skipped.
  for (auto& l : refused) EXPECT_FALSE(utility::shadow_layers_to_text_shadows({plain, l}).has_value());
}

TEST(FsLists, EmptyGrantedPathsMeanTheWorkingFolder) {
  auto out = runtime::fs::fs_granted_paths_normalise({{"data", ""}, {"docs", "/docs"}});
  EXPECT_EQ(out, (std::vector<runtime::fs::GrantedPath>{{"data", "."}, {"docs", "/docs"}}));
  // Each entry gets its own shared_ptr; a use count of 1 shows the returned vector is its only
  // owner.
  auto shared = runtime::fs::fs_dirents_share({{"a", 1}, {"b", 2}});
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[1]->name, "b");
  EXPECT_EQ(shared[1].use_count(), 1);
}

TEST(CoreNames, MatchesByBytesAndStopsOnABadIndex) {
  std::vector<std::string> table = {"header", "row", "Row"};
  EXPECT_TRUE(core::core_names_contain({0, 1}, table, "row"));
  // Index 2 holds "Row", which fails the byte-exact comparison with "row".
  EXPECT_FALSE(core::core_names_contain({0, 2}, table, "row"));
  EXPECT_FALSE(core::core_names_contain({}, table, "row"));
  // Index 7 is past the three-entry table and raises winlayer::Fatal instead of counting as a
  // miss.
  EXPECT_THROW(core::core_names_contain({7}, table, "row"), winlayer::Fatal);
}

}  // namespace
}  // namespace qev_core

namespace qev_core::element {
namespace {

TEST(ElementBuilder, StaticTextIsBorrowed) {
  static constexpr std::string_view kText = "Untitled";
  ElementBuilder b = element_builder_new_with_static_text(kText);
  ASSERT_TRUE(std::holds_alternative<StaticText>(b.content));
  // Equal data() pointers show the builder keeps a view of kText instead of copying it, so the
  // text must outlive the builder.
  EXPECT_EQ(std::get<StaticText>(b.content).text.data(), kText.data());
  EXPECT_TRUE(b.styles.empty());
}

TEST(StyleBinding, UpsertsOneEntryPerKey) {
  auto reader = std::make_shared<const std::function<reactive::Value(const reactive::Value&)>>(
      [](const reactive::Value& arg) { return reactive::Value::of(*arg.get<int>() * 2); });
  std::vector<StyleEntry> list;
  // Entries are keyed by name and extra word together: plain, with neither, is stored as
  // kStyleEntryValue and named as kStyleEntryNamed.
  StyleBinding plain{reader, nullptr, 0};
  StyleBinding named{reader, std::make_shared<const std::string>("--gap"), 7};
  style_binding_apply(plain, list, reactive::Value::of(1));
  style_binding_apply(named, list, reactive::Value::of(2));
  style_binding_apply(plain, list, reactive::Value::of(3));  // replaces the first entry
  ASSERT_EQ(list.size(), 2u);
  // The replaced entry keeps its first place, and the reader doubled 3 to 6.
  EXPECT_EQ(list[0].kind, kStyleEntryValue);
  EXPECT_EQ(*list[0].value.get<int>(), 6);
  EXPECT_EQ(list[1].kind, kStyleEntryNamed);
  EXPECT_EQ(*list[1].name, "--gap");
  EXPECT_EQ(list[1].word, 7u);
  EXPECT_EQ(*list[1].value.get<int>(), 4);
  style_binding_apply_once(StyleBinding{reader, std::make_shared<const std::string>("--gap"), 8}, list,
                           reactive::Value::of(5));
  EXPECT_EQ(list.size(), 3u);  // another extra word is another key
  // Only reader, plain and named own the function: the temporary binding is released and no
  // StyleEntry keeps it.
  EXPECT_EQ(reader.use_count(), 1 + 2);
}

using DefaultViewTest = reactive::testing2::SlotsTest;

TEST_F(DefaultViewTest, ReadsTheOneBytePropAndIgnoresItsValue) {
  Prop on = prop_new<bool>(true);
  Prop off = prop_new<bool>(false);
  // Both values give empty content; the fatal failure below shows the prop is still read, though
  // its value is ignored.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(component_props_default_with_signal_value<bool>(on).content));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(component_props_default_with_signal_value<bool>(off).content));
  auto made = reactive::build_under_scope([] { return prop_new<bool>(true); });
  reactive::dispose_scope_handle(made.scope);
  EXPECT_EQ(reactive::testing2::fatal_message([&] { component_props_default_with_signal_value<bool>(made.value); }),
            "a prop read or written after its owner was disposed");
}

}  // namespace
}  // namespace qev_core::element
