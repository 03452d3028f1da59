/*
 * Checks the text service: whether a UTF-8 string ends in horizontal white space, what a new
 * service keeps, and how strings are measured. The fixture builds one service from null inputs and
 * a 16-size default-family style; plain measures through measure_string, while keeping also counts
 * trailing spaces. Widths and heights come out in whole dips, any one-line text has the same
 * height, and measure_text returns zero for empty text or an unusable size and caps sizes at
 * kLargestTextSize.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "qev-core/src/text/service.h"

namespace qev_core::text {
namespace {

// Only the last character decides; line breaks, an empty string and malformed or cut-off byte
// sequences all count as no trailing white space.
TEST(TextWhiteSpace, OnlyHorizontalWhiteSpaceAtTheEndCounts) {
  struct Case {
    std::string text;
    bool trailing;
  } cases[] = {
      {"word ", true},                  // U+0020
      {"word\t", true},                 // U+0009
      {"word\xc2\xa0", true},           // U+00A0
      {"word\xe3\x80\x80", true},       // U+3000
      {"word\xe2\x80\x8a", true},       // U+200A
      {"word\xe1\x9a\x80", true},       // U+1680
      {"word\n", false},                // U+000A
      {"word\r", false},                // U+000D
      {"word\xc2\x85", false},          // U+0085
      {"word\xe2\x80\xa8", false},      // U+2028
      {"word\xe2\x80\xa9", false},      // U+2029
      {"word\xe2\x80\x8b", false},      // U+200B is no white space
      {"word", false},
      {" word", false},
      {"", false},
      {"word\xa0", false},              // a lone continuation byte
      {"word\xe3\x80", false},          // a cut-off sequence
      {"\xff", false},
      {"\xe3\x80\x80 ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ends_in_horizontal_white_space(c.text), c.trailing) << c.text;
}

class TextMeasure : public ::testing::Test {
 protected:
  std::shared_ptr<TextService> service = text_service_new(nullptr, nullptr);
  TextStyle style{kDefaultFamily, 16};
  TextSize plain(std::string_view text) const { return measure_string(service->system, style, text); }
  TextSize keeping(std::string_view text) const {
    return measure_string_keeping_trailing_space(service->system, style, text);
  }
};

// Each service keeps the source and pointer it was given and creates a factory of its own,
// distinct from the fixture's.
TEST_F(TextMeasure, TheServiceKeepsItsInputs) {
  auto source = std::make_shared<int>(7);
  int marker = 0;
  auto s = text_service_new(source, &marker);
  EXPECT_EQ(s->font_source, source);
  EXPECT_EQ(s->pointer, &marker);
  EXPECT_TRUE(s->system.factory);
  EXPECT_NE(s->system.factory.get(), service->system.factory.get()) << "a factory per service";
}

TEST_F(TextMeasure, TrailingSpacesAddTheirWidth) {
  auto word = keeping("word");
  auto spaced = keeping("word  ");
  // Plain measuring drops trailing spaces, so the width of two spaces is taken from leading ones
  // instead.
  auto spaces = plain("  x").width - plain("x").width;
  EXPECT_GT(word.width, 0);
  EXPECT_GT(spaced.width, word.width);
  EXPECT_LE(std::fabs(spaced.width - word.width - spaces), 1.0f) << "two spaces' worth, give or take rounding";
  EXPECT_EQ(spaced.height, word.height);
  EXPECT_EQ(keeping("word\n"), plain("word\n")) << "a line break is no trailing space";
  EXPECT_GE(keeping("   ").width, 0);
  EXPECT_GT(keeping("   ").height, 0);
  EXPECT_EQ(keeping("word"), plain("word")) << "without trailing space the two agree";
}

// Every result is rounded up to whole dips, and every single-line text, even empty, has the height
// of "word".
TEST_F(TextMeasure, WholeDipsAndOneLineBox) {
  for (const char* text : {"", "word", "word  ", "a\xff", "x\ty"}) {
    auto m = plain(text);
    EXPECT_EQ(m.width, std::ceil(m.width)) << text;
    EXPECT_EQ(m.height, std::ceil(m.height)) << text;
    EXPECT_EQ(m.height, plain("word").height) << text;
  }
  EXPECT_EQ(plain("").width, 0);
  EXPECT_GT(plain("").height, 0);
}

TEST_F(TextMeasure, TheServiceMeasuresInTheDefaultFamily) {
  EXPECT_EQ(measure_text(*service, "", 16), (TextSize{0, 0})) << "empty text measures nothing";
  EXPECT_EQ(measure_text(*service, "word  ", 16), keeping("word  "));
  EXPECT_GT(measure_text(*service, "word", 32).width, measure_text(*service, "word", 16).width);
  const double inf = std::numeric_limits<double>::infinity();
  // NaN, infinite, zero, negative and vanishingly small sizes all measure as zero.
  for (double size : {std::nan(""), inf, -inf, 0.0, -1.0, 1e-300})
    EXPECT_EQ(measure_text(*service, "word", size), (TextSize{0, 0})) << size;
  EXPECT_EQ(measure_text(*service, "w", 1e300), measure_text(*service, "w", winlayer::kLargestTextSize))
      << "sizes above the largest are measured at it";
}

}  // namespace
}  // namespace qev_core::text
