/*
 * Checks how HSLA values are packed into RGBA words, and how theme token sets compare, look up
 * names and resolve named themes over a base set. Each table row or assertion pins one rule, such
 * as hue wrapping, clamping, NaN inequality or the order in which token maps are searched.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "qev-core/src/core/theme_tokens.h"
#include "qev-core/src/css/color.h"

namespace qev_core {
namespace {

TEST(HslColor, PacksRoundedClampedChannels) {
  struct Row {
    css::HslaColor in;
    std::uint32_t out;
  } rows[] = {
      {{0, 1, 0.5f, 1}, 0xff0000ff},    {{120, 1, 0.5f, 1}, 0x00ff00ff}, {{240, 1, 0.5f, 1}, 0x0000ffff},
      {{-120, 1, 0.5f, 1}, 0x0000ffff}, {{480, 1, 0.5f, 1}, 0x00ff00ff}, {{0, 0, 1, 1}, 0xffffffff},
      {{0, 0, 0.5f, 0.5f}, 0x80808080}, {{0, 0, 2, 3}, 0xffffffff},      {{0, 0, -1, NAN}, 0x00000000},
      {{60, 1, 0.25f, 1}, 0x808000ff},
  };
  // Hue wraps modulo 360, so -120 acts as 240 and 480 as 120. Lightness and alpha clamp to [0, 1],
  // and a NaN alpha gives 0. Channels round: hue 60 at lightness 0.25 gives 0.5 × 255 = 127.5,
  // packed as 0x80.
  for (const auto& r : rows) EXPECT_EQ(css::hsl_to_rgba_u32(r.in), r.out) << r.in[0] << " " << r.in[2];
}

TEST(ThemeTokenSets, EqualityLookupAndNamedThemes) {
  core::ThemeTokenSet a;
  a.colors["accent"] = {{0, 1, 0.5f, 1}, {0, 0, 0, 1}};
  a.numbers["accent"] = 3;
  a.numbers["gap"] = 0.5f;
  a.strings["font"] = std::make_shared<const std::string>("Inter");
  core::ThemeTokenSet b = a;
  b.strings["font"] = std::make_shared<const std::string>("Inter");  // other storage, same text
  // The sets are equal although the strings sit in separate storage, so strings compare by text.
  EXPECT_TRUE(core::theme_token_sets_equal(a, b));
  b.numbers["gap"] = NAN;
  a.numbers["gap"] = NAN;
  EXPECT_FALSE(core::theme_token_sets_equal(a, b));  // a NaN never equals
  b = a;
  b.numbers.erase("gap");
  b.numbers["other"] = 1;
  // Both sets have the same number of entries, but a different key still makes them unequal.
  EXPECT_FALSE(core::theme_token_sets_equal(a, b));

  // "accent" is both a colour and a number, and the lookup reports Color, so colours are searched
  // first.
  EXPECT_EQ(core::theme_token_lookup(a, "accent").kind, core::ThemeToken::Color);
  EXPECT_EQ(core::theme_token_lookup(a, "font").kind, core::ThemeToken::String);
  EXPECT_EQ(core::theme_token_lookup(a, "missing").kind, core::ThemeToken::NotFound);

  core::ThemeSource source;
  // Without a callback, no name resolves.
  EXPECT_FALSE(core::theme_source_resolve(source, "ocean").has_value());
  source.callback = [](const std::string& name) -> std::optional<core::ThemeTokenSet> {
    if (name != "ocean") return std::nullopt;
    core::ThemeTokenSet s;
    s.numbers["gap"] = 8;
    return s;
  };
  source.base = a;
  auto ocean = core::theme_source_resolve(source, "ocean");
  ASSERT_TRUE(ocean.has_value());
  EXPECT_EQ(ocean->numbers.at("gap"), 8);
  // Resolution layers the callback's set over the base: gap is overridden and accent is inherited.
  EXPECT_EQ(ocean->numbers.at("accent"), 3);  // kept from the base
  // A callback that returns nothing yields no theme, even when a base exists.
  EXPECT_FALSE(core::theme_source_resolve(source, "forest").has_value());
}

}  // namespace
}  // namespace qev_core
