// Colours held as hue, saturation, lightness and alpha, and their packed RGBA form.
#pragma once

#include <array>
#include <cstdint>

namespace qev_core::css {

// Hue in degrees (any value, wrapped), saturation, lightness and alpha from 0 to 1.
using HslaColor = std::array<float, 4>;

// 0xRRGGBBAA, each channel rounded and clamped to 0..255.
std::uint32_t hsl_to_rgba_u32(const HslaColor& c);
// Component by component as floats (a NaN never equals).
bool rgba_color_equals(const HslaColor& a, const HslaColor& b);

}  // namespace qev_core::css
