// CSS value texts: numbers, lengths, colours and the number form written into CSS texts.
#include <gtest/gtest.h>

#include <cmath>

#include "qev-core/src/css/values.h"

namespace {

using namespace qev_core::css;

// Text is trimmed and then read as a decimal float. Signs, exponents, a leading or trailing dot
// and infinity words are accepted. Units, hex prefixes, a bare dot, a dangling exponent and
// doubled signs are refused. The escaped bytes around 7 are trimmed like spaces.
TEST(CssNumbers, TextsReadAsTheStandardConversionAfterTrimming) {
  struct Case {
    const char* text;
    std::optional<float> value;
  } cases[] = {
      {"1.5", 1.5f},     {" -2 ", -2.0f},     {"+3", 3.0f},   {"1e3", 1000.0f},  {".5", 0.5f},
      {"5.", 5.0f},      {"\xC2\xA0" "7\xE3\x80\x80", 7.0f},  {"inf", INFINITY}, {"-Infinity", -INFINITY},
      {"", std::nullopt}, {"abc", std::nullopt}, {"1px", std::nullopt}, {"--1", std::nullopt}, {".", std::nullopt},
      {"1e", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(css_float_from_text(c.text), c.value) << c.text;
  // NaN is checked apart from the table because an optional holding NaN never compares equal in
  // EXPECT_EQ.
  auto nan = css_float_from_text("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// Lengths come out in px. A bare number is px, 3pt scales by 4/3 to 4, and 2rem gives 2 × 16 = 32.
// Em, percentages and infinite values are refused.
TEST(CssLengths, UnitsAndRefusals) {
  struct Case {
    const char* text;
    std::optional<float> px;
  } cases[] = {
      {"10", 10.0f}, {" 10px ", 10.0f}, {"3pt", 4.0f}, {"2rem", 32.0f}, {"-1.5px", -1.5f},
      {"10em", std::nullopt}, {"px", std::nullopt}, {"inf", std::nullopt}, {"50%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(css_length_from_text(c.text), c.px) << c.text;
}

// Short hex forms double each digit, so #1234 becomes 0x11223344, and a missing alpha becomes FF.
// Names ignore case. Out-of-range rgb channels clamp (300 to FF, -5 to 00). An alpha of 0.5 or 50%
// packs as 0x80.
TEST(CssColors, PackedRgba) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> rgba;
  } cases[] = {
      {"#fff", 0xFFFFFFFF},
      {"#1234", 0x11223344},
      {"#102030", 0x102030FF},
      {"#10203040", 0x10203040},
      {"red", 0xFF0000FF},
      {"cornflowerblue", 0x6495EDFF},
      {"RebeccaPurple", 0x663399FF},
      {"RED", 0xFF0000FF},
      {"transparent", 0x00000000},
      {"rgb(255, 0, 10)", 0xFF000AFF},
      {"rgba(0,0,0,0.5)", 0x00000080},
      {"rgb(100% 0% 0% / 50%)", 0xFF000080},
      {"rgb(300, -5, 0)", 0xFF0000FF},
      {"#12", std::nullopt},
      {"#ggg", std::nullopt},
      {"rgb(1, 2)", std::nullopt},
      {"no-such-colour", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_color_str(c.text), c.rgba) << c.text;
}

// Numbers print in the shortest form that reads back, never with an exponent, and -0 is written as
// 0. A float such as 1.1f prints as 1.1 rather than the digits of its widened double.
TEST(CssNumbers, WrittenShortestWithoutExponent) {
  EXPECT_EQ(css_number_text(2.0), "2");
  EXPECT_EQ(css_number_text(1.5), "1.5");
  EXPECT_EQ(css_number_text(-0.0), "0");
  EXPECT_EQ(css_number_text(0.1), "0.1");
  EXPECT_EQ(css_number_text(1e20), "100000000000000000000");
  EXPECT_EQ(css_number_text(1e-7), "0.0000001");
  EXPECT_EQ(css_number_text(1.1f), "1.1");
  EXPECT_EQ(css_number_text(-3.0f), "-3");
}

}  // namespace
