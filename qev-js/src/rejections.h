// Unhandled promise rejections: the rejection hook keeps the list of rejections still
// unhandled; after a drain the host reports each once.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <string>
#include <vector>

#include "qev-js/src/host.h"

namespace qev_js {

// Takes ownership of `promise` and `reason`.
void track_promise_rejection(std::vector<PendingRejection>& list, JSContext* ctx, JSValue promise,
                             JSValue reason, bool handled);
// The report text of one rejection: the reason's console text, trailing white space removed.
std::string rejection_text(JSContext* ctx, const PendingRejection& r);
// Releases every entry without reporting.
void clear_rejection_list(std::vector<PendingRejection>& list);

}  // namespace qev_js
