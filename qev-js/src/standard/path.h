// The standard module "path": POSIX path texts ("/" separates; the working folder is "/").
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

namespace qev_js::standard {

JSValue path_module_object(JSContext* ctx);

}  // namespace qev_js::standard
