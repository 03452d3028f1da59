// The standard globals made on first use: `process`, and the Web Crypto group (`crypto`,
// `Crypto`, `SubtleCrypto`, `CryptoKey`). Each name starts as a placeholder accessor on the
// global object; touching any name of a group makes the whole group real, once per VM.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

namespace qev_js::standard {

// Defines the placeholders of both groups.
bool install_lazy_placeholders(JSContext* ctx);
// "process" or "crypto": true when the group's bit was clear (it is now set and the
// group's placeholders are gone), false when the group was made already.
bool materialise_lazy_global(JSContext* ctx, const char* group);
// Make the group real; false with the engine's exception pending. Nothing is done when the
// group was made before.
bool lazy_process_init(JSContext* ctx);
bool lazy_crypto_init(JSContext* ctx);

}  // namespace qev_js::standard
