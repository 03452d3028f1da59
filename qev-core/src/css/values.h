// Readers of CSS value texts: numbers, lengths and colours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qev_core::css {

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// A number text after trimming: optional sign, digits, optional fraction and exponent, or
// the words for infinity and not-a-number (any case); none when anything else remains.
std::optional<float> css_float_from_text(std::string_view text);

// A length in px: a bare number or one followed by `px`, `pt` (4/3 px) or `rem` (16 px);
// the number must be finite.
std::optional<float> css_length_from_text(std::string_view text);

// A colour text packed as 0xRRGGBBAA: `#rgb`, `#rgba`, `#rrggbb`, `#rrggbbaa`,
// `rgb(...)` / `rgba(...)` (comma or space separated, numbers or percentages, alpha as a
// number or percentage), `transparent` and the named colours (any case).
std::optional<std::uint32_t> parse_color_str(std::string_view text);

// The shortest decimal form that reads back as the same value, never in exponent form;
// integral values have no fraction (2, 1.5, 100000000000000000000).
std::string css_number_text(double v);
// The same for a 32-bit value: the shortest form that reads back as that f32 (1.1, not
// 1.100000023841858).
std::string css_number_text(float v);

}  // namespace qev_core::css
