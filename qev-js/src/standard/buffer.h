// The standard module "buffer": `Buffer`, a Uint8Array with the text encodings utf8,
// hex, base64 and latin1, whose allocations stay within the VM's size limit.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

namespace qev_js::standard {

JSValue buffer_module_object(JSContext* ctx);

}  // namespace qev_js::standard
