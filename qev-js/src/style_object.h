// Script style objects (or nested arrays of them) into the native style of an element: a
// `ComputedStyle` and the style builder entries that were accepted. Unusable items are
// dropped with a warning; only script exceptions (and a transform list element that is no
// object) fail the whole conversion.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <memory>
#include <optional>
#include <vector>

#include "qev-core/src/element/style.h"
#include "qev-js/src/protocol_values.h"

namespace qev_js {

struct ProtocolStyle {
  std::unique_ptr<qev_core::element::ComputedStyle> style;
  std::vector<qev_core::element::StyleBuilderEntry> entries;
};

// Consumes `entries`. None with the exception pending.
std::optional<ProtocolStyle> protocol_style_from_entries(JSContext* ctx, std::vector<StyleEntry> entries,
                                                         ProtocolWarnings& warnings);
// Flattens `v` first (its failure is passed on as is).
std::optional<ProtocolStyle> protocol_style_from_value(JSContext* ctx, JSValueConst v, ProtocolWarnings& warnings);

}  // namespace qev_js
