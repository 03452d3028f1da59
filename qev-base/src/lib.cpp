#include "qev-base/src/lib.h"

namespace qev_base {

qev_core::element::UiSet base_module_init() {
  qev_core::element::UiSet set("qev/base");
  // The native text input is the runtime's own element; the library serves it by name.
  set.add_export_names({"Input"});
  return set;
}

}  // namespace qev_base
