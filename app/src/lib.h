// The application's native module "qev-video-library/native".
#pragma once

#include "qev-core/src/element/ui_set.h"

namespace qev_app {

// The UI set "qev-video-library/native"; its classes (SignIn, Speech, Archive, Updater,
// Download) are registered by the app module.
qev_core::element::UiSet app_module_init();

}  // namespace qev_app
