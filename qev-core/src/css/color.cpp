/*
 * Converts HSLA colours to packed RGBA with the HSL formula: each channel comes from one hue
 * offset and is rounded into one byte.
 */
#include "qev-core/src/css/color.h"

#include <cmath>

namespace qev_core::css {

namespace {

std::uint32_t channel(float v) {
  float scaled = std::round(v * 255.0f);
  if (!(scaled > 0)) return 0;  // NaN too
  return scaled >= 255.0f ? 255u : std::uint32_t(scaled);
}

float hue_to_rgb(float p, float q, float t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0f / 6) return p + (q - p) * 6 * t;
  if (t < 0.5f) return q;
  if (t < 2.0f / 3) return p + (q - p) * (2.0f / 3 - t) * 6;
  return p;
}

}  // namespace

// Example hsl(0, 1, 0.5): q = 1 and p = 0; red's t = 1/3 gives q, green's t = 0 gives p, and
// blue's t = -1/3 wraps to 2/3 and gives p, so the result is 0xFF0000 with alpha in the low byte.
std::uint32_t hsl_to_rgba_u32(const HslaColor& c) {
  float h = std::fmod(c[0], 360.0f);
  if (h < 0) h += 360.0f;
  h /= 360.0f;
  float s = c[1], l = c[2];
  float r = l, g = l, b = l;
  if (s != 0) {
    float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
    float p = 2 * l - q;
    r = hue_to_rgb(p, q, h + 1.0f / 3);
    g = hue_to_rgb(p, q, h);
    b = hue_to_rgb(p, q, h - 1.0f / 3);
  }
  return channel(r) << 24 | channel(g) << 16 | channel(b) << 8 | channel(c[3]);
}

bool rgba_color_equals(const HslaColor& a, const HslaColor& b) {
  for (int i = 0; i < 4; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace qev_core::css
