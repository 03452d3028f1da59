// Shadow layer lists of utility classes and of style declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qev_core::utility {

// RGBA, 8 bits a channel, alpha in the low byte.
using Rgba = std::uint32_t;

struct ShadowLayer {
  float x = 0, y = 0, blur = 0, spread = 0;
  Rgba color = 0;
  std::uint8_t inset = 0;
  bool operator==(const ShadowLayer&) const = default;
};

struct ShadowDeclarationLayer {
  float x = 0, y = 0, blur = 0, spread = 0;
  Rgba color = 0;
  std::uint8_t inset = 0;  // bit 0
  std::uint8_t kind = 0;
  bool operator==(const ShadowDeclarationLayer&) const = default;
};

struct TextShadowLayer {
  Rgba color = 0;
  float x = 0, y = 0, blur = 0;
  std::uint8_t kind = 0;
  bool operator==(const TextShadowLayer&) const = default;
};

// With an opacity, every layer's alpha becomes the clamped opacity times 255 (rounded,
// halves away from zero; NaN counts as 0); with `inset`, every layer becomes inset.
std::vector<ShadowLayer> shadow_layers_apply_opacity(std::vector<ShadowLayer> layers, std::optional<float> opacity,
                                                     bool inset);

// Only layers that are not inset, have no spread and are not of kind 2 can be text shadows.
std::optional<std::vector<TextShadowLayer>> shadow_layers_to_text_shadows(
    const std::vector<ShadowDeclarationLayer>& layers);

}  // namespace qev_core::utility
