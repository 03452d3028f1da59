/*
 * Checks text measuring through TextFactory. Each create call gives a separate factory, and
 * one-line measurements grow with the text and the size. Sizes that are not a positive finite
 * number give an empty box. The Fonts helper makes one factory and its system font collection for
 * each test, and every measuring test asserts that the factory exists before it measures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "winlayer/src/text.h"

namespace winlayer {
namespace {

// The collection starts from nullptr and is filled only when creation succeeds, so measure must
// not be called unless factory is set.
struct Fonts {
  std::unique_ptr<TextFactory> factory;
  FontCollection system{nullptr};
  Fonts() {
    auto made = TextFactory::create();
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    if (made.ok()) {
      factory = std::move(made).value();
      system = factory->system_font_collection();
    }
  }
  LineMetrics measure(std::string_view text, float size = 16) const {
    return factory->measure_line(system, "sans-serif", size, text);
  }
};

TEST(TextFactory, EachCallMakesAFactoryOfItsOwn) {
  auto a = TextFactory::create();
  auto b = TextFactory::create();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a.value().get(), b.value().get());
  EXPECT_TRUE(a.value()->system_font_collection().fonts());
}

TEST(TextFactory, MeasurementGrowsWithTheTextAndTheSize) {
  Fonts f;
  ASSERT_TRUE(f.factory);
  auto one = f.measure("word");
  auto two = f.measure("word word");
  auto big = f.measure("word", 32);
  EXPECT_GT(one.width, 0);
  EXPECT_GT(one.height, 0);
  EXPECT_GT(two.width, one.width);
  // Longer text on one line changes only the width; the height stays one line box.
  EXPECT_EQ(two.height, one.height) << "still one line";
  EXPECT_GT(big.width, one.width);
  EXPECT_GT(big.height, one.height);
  EXPECT_GT(f.measure("word  ").width, one.width) << "trailing spaces count";
  // The text holds a newline, yet the height equals that of a single line.
  EXPECT_EQ(f.measure("a\nb").height, one.height) << "a line break does not start a second line";
}

TEST(TextFactory, EmptyTextHasNoWidthAndOneLineBox) {
  Fonts f;
  ASSERT_TRUE(f.factory);
  auto empty = f.measure("");
  EXPECT_EQ(empty.width, 0);
  EXPECT_GT(empty.height, 0);
  // Empty text still takes the full height of one line, the same as "word".
  EXPECT_EQ(empty.height, f.measure("word").height);
}

TEST(TextFactory, OddInputsMeasureWithoutFailing) {
  Fonts f;
  ASSERT_TRUE(f.factory);
  const float inf = std::numeric_limits<float>::infinity();
  // NaN, both infinities, zero and a negative size each give a box of zero by zero instead of an
  // error.
  for (float size : {std::nanf(""), inf, -inf, 0.0f, -3.0f}) {
    auto m = f.measure("word", size);
    EXPECT_EQ(m.width, 0) << size;
    EXPECT_EQ(m.height, 0) << size;
  }
  // Sizes are clamped, so the largest float measures the same width as kLargestTextSize.
  auto largest = f.measure("w", kLargestTextSize);
  auto beyond = f.measure("w", std::numeric_limits<float>::max());
  EXPECT_EQ(beyond.width, largest.width) << "sizes above the largest are measured at it";
  // The explicit length 5 keeps the embedded NUL and the following 'b' in the text; the bytes 0xff
  // and 0xfe are not valid UTF-8, yet the result is still wider than "a" alone.
  EXPECT_GT(f.measure(std::string_view("a\xff\xfe\0b", 5)).width, f.measure("a").width) << "invalid bytes still measure";
  // An unknown family name still measures with some font from the collection.
  EXPECT_GT(f.factory->measure_line(f.system, "no such family at all", 16, "word").width, 0) << "a fallback font";
}

}  // namespace
}  // namespace winlayer
