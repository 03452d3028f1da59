// The synchronous zlib functions of the standard module "zlib", bounded by the VM's
// output limits.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

namespace qev_js::standard {

// The object whose properties are the module's exports; JS_EXCEPTION on failure.
JSValue zlib_module_object(JSContext* ctx);

}  // namespace qev_js::standard
