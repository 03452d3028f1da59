// The text factory in place of the platform's: fonts from fontconfig, layouts from pango
// (no display needed). Sizes are pixels, and a pixel is a DIP here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "winlayer/src/result.h"

namespace winlayer {

// Larger sizes are measured at this one: no screen shows a bigger glyph, and the layout's
// fixed-point units overflow not far above it.
inline constexpr float kLargestTextSize = 10000.0f;

struct LineMetrics {
  float width = 0;   // including trailing white space
  float height = 0;  // the line box
};

// The fonts installed on the system, as fontconfig lists them.
class FontCollection {
 public:
  struct Fonts;
  explicit FontCollection(std::shared_ptr<Fonts> fonts) : fonts_(std::move(fonts)) {}
  const std::shared_ptr<Fonts>& fonts() const { return fonts_; }

 private:
  std::shared_ptr<Fonts> fonts_;
};

// One factory serves one thread at a time; each has its own font map, so factories on
// different threads share nothing mutable.
class TextFactory {
 public:
  // Fails when fontconfig or pango cannot be set up.
  static Result<std::unique_ptr<TextFactory>, std::string> create();
  ~TextFactory();
  TextFactory(const TextFactory&) = delete;
  TextFactory& operator=(const TextFactory&) = delete;

  FontCollection system_font_collection() const;

  // One paragraph on one line, no wrapping, the reading direction taken from the text.
  // Invalid UTF-8 is measured with replacement characters; a size that is not a positive
  // number measures nothing.
  LineMetrics measure_line(const FontCollection& fonts, std::string_view family, float size,
                           std::string_view text) const;

  struct Layouts;

 private:
  explicit TextFactory(std::unique_ptr<Layouts> layouts);
  std::unique_ptr<Layouts> layouts_;
};

}  // namespace winlayer
