// The check of requested sizes against the VM's heap limit (Buffer allocations, random
// bytes, zlib output): a size over it fails with a RangeError whose `code` is
// "ERR_OUT_OF_RANGE".
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <string>

namespace qev_js::standard {

// The VM's heap limit in bytes; 0 when it sets no bound or the context has no host.
uint64_t vm_byte_limit(JSContext* ctx);
// True when `size` is within the limit; otherwise throws "<name>: the size <size> is over
// the VM's <limit>-byte limit" and answers false.
bool size_guard(JSContext* ctx, const char* name, double size);
// Throws an error of the class `ctor` with the message and a `code` property; gives
// JS_EXCEPTION.
JSValue throw_error_with_code(JSContext* ctx, const char* ctor, const std::string& message, const char* code);
inline JSValue throw_range_error_with_code(JSContext* ctx, const std::string& message, const char* code) {
  return throw_error_with_code(ctx, "RangeError", message, code);
}
// A new Uint8Array holding a copy of the bytes.
JSValue new_uint8_array(JSContext* ctx, const uint8_t* bytes, size_t n);

}  // namespace qev_js::standard
