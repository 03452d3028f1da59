/*
 * Decodes one native element prop from a script value, trying the accessibility family first and
 * then `panActivation` and `ripple`. Any other name gives the default result, kind NotNative with
 * no prop, so the caller can handle it elsewhere.
 */
#include "qev-js/src/element_props.h"

#include "qev-js/src/accessibility.h"
#include "qev-js/src/gesture_options.h"

namespace qev_js {

NativeElementProp native_element_prop_from_js(JSContext* ctx, std::string_view name, JSValueConst v,
                                              qev_core::utility::NativePropContext& context) {
  using namespace qev_core::core;
  if (auto a = read_accessibility_prop(ctx, name, v, context.warnings))
    return {NativeElementProp::Set, NodeProp(std::move(*a))};
  if (name == "panActivation") return {NativeElementProp::Set, NodeProp(PanActivationProp{read_pan_activation(ctx, v)})};
  if (name == "ripple") return {NativeElementProp::Set, NodeProp(RippleProp{read_ripple_options(ctx, v)})};
  return {};
}

}  // namespace qev_js
