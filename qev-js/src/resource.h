// `resource`: the result of an asynchronous fetch held as reactive state of the script
// runtime, fetched again when its source or refetch trigger changes and aborted with the
// computation that runs it.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

namespace qev_js {

// Registers the class Resource on the context's runtime and gives its id.
bool register_resource_class(JSContext* ctx, JSClassID& id);

// The export `resource`: (fetcher, options) or (source, fetcher, options).
JSValue js_resource(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

}  // namespace qev_js
