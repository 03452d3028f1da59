// A prop that a script sets on a native element becomes at most one tree operation:
// custom props (`$name`), `style`, the native element props and event props.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "qev-core/src/core/tree.h"
#include "qev-js/src/protocol_values.h"

namespace qev_js {

inline constexpr std::uint8_t kNoNativeKind = 255;

struct NativePropOutcome {
  enum Kind : std::uint8_t { Nothing, Op, Error } kind = Nothing;
  qev_core::core::TreeOp op;  // Op
};

// The event kind of an event prop name ("onPress", "onChange", ...), none otherwise.
std::optional<qev_core::core::EventKind> event_kind_of_prop(std::string_view name);

// Takes over `value`. Error: the script exception is pending. `kind` is the element's
// native kind (0 to 21) or kNoNativeKind.
NativePropOutcome native_prop_to_op(JSContext* ctx, qev_core::core::NodeId node, std::uint8_t kind,
                                    std::string_view name, JSValue value, ProtocolWarnings& warnings);

}  // namespace qev_js
