// The native element prop decoder: the props of native elements that are neither custom
// (`$`), `style` nor event props. The accessibility family is offered first.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <optional>
#include <string_view>

#include "qev-core/src/core/node_prop.h"
#include "qev-core/src/utility/native_prop_context.h"

namespace qev_js {

struct NativeElementProp {
  enum Kind : std::uint8_t { Set, NothingToDo, NotNative } kind = NotNative;
  std::optional<qev_core::core::NodeProp> prop;  // Set
};

// Borrows `v`; warnings go to `context.warnings`. Never fails.
NativeElementProp native_element_prop_from_js(JSContext* ctx, std::string_view name, JSValueConst v,
                                              qev_core::utility::NativePropContext& context);

}  // namespace qev_js
