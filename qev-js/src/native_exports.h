// The runtime's native exports: values that UI sets serve by name (their served-name
// lists) when no flat default module of the set provides them.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <string>

namespace qev_js {

// The script value of the native export `name`; a ReferenceError for a name the runtime
// does not serve.
JSValue native_export_by_name(JSContext* ctx, const std::string& name);

}  // namespace qev_js
