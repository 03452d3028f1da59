#include "app/src/lib.h"

namespace qev_app {

qev_core::element::UiSet app_module_init() {
  return qev_core::element::UiSet("qev-video-library/native");
}

}  // namespace qev_app
