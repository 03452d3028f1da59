// The standard modules served by name: "url", "path", "zlib", "crypto", "buffer" and
// "console".
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <string>

namespace qev_js::standard {

// Declares the module of a canonical standard name (its exports at once, their values
// when the engine evaluates it); null with the loading error pending for any other name.
JSModuleDef* standard_module_load(JSContext* ctx, const std::string& name);

}  // namespace qev_js::standard
