#include "qev-js/src/native_exports.h"

#include "qev-js/src/dom/node.h"
#include "qev-js/src/value.h"

namespace qev_js {

JSValue native_export_by_name(JSContext* ctx, const std::string& name) {
  // The native text input is a built-in element that the component library serves.
  if (name == "Input") return dom::element_constructor_value(ctx, "Input");
  return js_throw_reference_error(ctx, "qev: the runtime has no native `" + name + "`");
}

}  // namespace qev_js
