// The Web Crypto globals of a VM (`crypto`, `Crypto`, `SubtleCrypto`, `CryptoKey`) and the
// values of the standard module "crypto". Random values come from the operating system.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

namespace qev_js::standard {

// Defines the four globals; false with the exception pending.
bool install_crypto_globals(JSContext* ctx);
// Puts the VM's size limit in front of `crypto.randomBytes`.
bool guard_crypto_sizes(JSContext* ctx);
// The object whose properties are the exports of the module "crypto"; JS_EXCEPTION on
// failure.
JSValue crypto_module_object(JSContext* ctx);
// Learns the engine's float array classes; called while setting a context up, before any
// script can replace the constructors.
void learn_float_array_classes(JSContext* ctx);

}  // namespace qev_js::standard
