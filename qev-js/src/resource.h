// `resource`: the result of an asynchronous fetch held as reactive state of the script
// runtime, fetched again when its source or refetch trigger changes and aborted with the
// computation that runs it.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>

namespace qev_js {

// In one batch: `value` into the resource's value signal, undefined into its error signal
// and the name of `state` into its state signal; nothing for an object that is no resource.
void resource_write_signals(JSContext* ctx, JSValueConst resource, JSValueConst value, uint8_t state);

// Registers the class Resource on the context's runtime and gives its id.
bool register_resource_class(JSContext* ctx, JSClassID& id);

// The export `resource`: (fetcher, options) or (source, fetcher, options).
JSValue js_resource(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

}  // namespace qev_js
