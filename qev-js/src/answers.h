// The UI thread's replies that belong to the script side: each settles the script's own
// waiting request of the same id.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <vector>

#include "qev-core/src/core/components.h"

namespace qev_js {

// Resolves and removes the waiting request of each answer's id with the answer's number
// when it carries one, else with its flag byte; answers nobody waits for are dropped.
void deliver_answers(JSContext* ctx, const std::vector<qev_core::core::UiAnswer>& answers);

}  // namespace qev_js
