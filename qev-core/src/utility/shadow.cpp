/*
 * Forces alpha and inset onto utility-class shadow layers, and converts declaration layers into
 * text shadows, refusing the whole list if any layer cannot be one.
 */
#include "qev-core/src/utility/shadow.h"

#include <cmath>

namespace qev_core::utility {

std::vector<ShadowLayer> shadow_layers_apply_opacity(std::vector<ShadowLayer> layers, std::optional<float> opacity,
                                                     bool inset) {
  if (opacity) {
    float o = *opacity;
    // Clamps to [0, 1]. For example, 0.5 gives lround(127.5) = 128, and 1.7 becomes 1, giving 255.
    o = o > 0 ? (o < 1 ? o : 1.0f) : 0.0f;  // NaN falls to 0
    auto alpha = static_cast<Rgba>(std::lround(double(o) * 255.0));
    // Keeps the three RGB bytes and replaces only the low alpha byte.
    for (ShadowLayer& l : layers) l.color = (l.color & 0xFFFFFF00u) | alpha;
  }
  if (inset)
    for (ShadowLayer& l : layers) l.inset = 1;
  return layers;
}

std::optional<std::vector<TextShadowLayer>> shadow_layers_to_text_shadows(
    const std::vector<ShadowDeclarationLayer>& layers) {
  std::vector<TextShadowLayer> out;
  out.reserve(layers.size());
  for (const ShadowDeclarationLayer& l : layers) {
    // A single unconvertible layer discards all of them, so a partial list is never returned.
    if ((l.inset & 1) != 0 || l.spread != 0 || l.kind == 2) return std::nullopt;
    out.push_back(TextShadowLayer{l.color, l.x, l.y, l.blur, l.kind});
  }
  return out;
}

}  // namespace qev_core::utility
