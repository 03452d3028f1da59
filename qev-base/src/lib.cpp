#include "qev-base/src/lib.h"

namespace qev_base {

qev_core::element::UiSet base_module_init() { return qev_core::element::UiSet("qev/base"); }

}  // namespace qev_base
