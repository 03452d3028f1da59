// The component library's native module "qev/base".
#pragma once

#include "qev-core/src/element/ui_set.h"

namespace qev_base {

// The UI set "qev/base": its component groups and module functions are registered by the
// component library as it grows.
qev_core::element::UiSet base_module_init();

}  // namespace qev_base
