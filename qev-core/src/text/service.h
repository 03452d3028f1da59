// The engine thread's text measurement service: the text factory with the system's fonts,
// and the measures of strings that the tree and the script canvas ask for.
#pragma once

#include <memory>
#include <string_view>

#include "winlayer/src/text.h"

namespace qev_core::text {

// No family is named by the app here, so the system's sans-serif face stands in.
inline constexpr std::string_view kDefaultFamily = "sans-serif";

struct TextSystem {
  std::unique_ptr<winlayer::TextFactory> factory;
  winlayer::FontCollection fonts{nullptr};
};

struct TextStyle {
  std::string_view family = kDefaultFamily;
  float size = 0;  // DIPs
};

// Width and height in DIPs.
struct TextSize {
  float width = 0;
  float height = 0;
  bool operator==(const TextSize&) const = default;
};

// Used on the engine thread only; shared by the engine state, the core tree and the script.
struct TextService {
  TextSystem system;
  // Kept for the font loading that later text work adds; the service only holds them.
  std::shared_ptr<const void> font_source;
  const void* pointer = nullptr;
};

// Fails (fatally) only when the text factory cannot be had.
std::shared_ptr<TextService> text_service_new(std::shared_ptr<const void> font_source, const void* pointer);

// One line, no wrapping; each side rounded up to whole DIPs. The width counts trailing white
// space; an empty text has width 0 and the height of one line box. A size that is not a
// positive number measures (0, 0).
TextSize measure_string(const TextSystem& system, const TextStyle& style, std::string_view text);
// As `measure_string`, but trailing spaces are measured through a following "x", so they
// count whatever the layout does at a line's end.
TextSize measure_string_keeping_trailing_space(const TextSystem& system, const TextStyle& style,
                                               std::string_view text);
// The service's measure of a string in the default family: (0, 0) for an empty string,
// without asking the factory. A size that is not a positive number measures (0, 0); one
// above the largest text size is measured at it.
TextSize measure_text(const TextService& service, std::string_view text, double size);

// The last character is horizontal white space: a tab, a space, or another Unicode white
// space that does not break the line (line feeds, NEL and the line and paragraph separators
// do not count). Invalid UTF-8 at the end is not white space.
bool ends_in_horizontal_white_space(std::string_view text);

}  // namespace qev_core::text
