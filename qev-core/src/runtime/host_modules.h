// The runtime's own host modules (device, storage, clipboard, window and the others) as UI
// sets, registered once per process and merged ahead of the app's sets by every engine.
#pragma once

#include <vector>

#include "qev-core/src/element/ui_set.h"

namespace qev_core::runtime {

// Built by `register_host_modules` on the first call; later calls give the same list.
const std::vector<element::UiSet>& host_modules();

}  // namespace qev_core::runtime
