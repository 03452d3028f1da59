/*
 * Reads the VM's heap limit from its host record and throws coded errors, chiefly the RangeError
 * size_guard raises for sizes over that limit.
 */
#include "qev-js/src/standard/size_guard.h"

#include "qev-js/src/host.h"
#include "qev-js/src/state.h"
#include "qev-js/src/value.h"

namespace qev_js::standard {

uint64_t vm_byte_limit(JSContext* ctx) {
  VmState* st = vm_state(ctx);
  return st && st->host ? st->host->limits.heap_limit : 0;
}

JSValue throw_error_with_code(JSContext* ctx, const char* ctor, const std::string& message, const char* code) {
  JSValue e = js_new_error(ctx, ctor, message);
  if (JS_IsException(e)) return e;
  // code is added as a writable, configurable, non-enumerable property before the throw.
  JS_DefinePropertyValueStr(ctx, e, "code", JS_NewString(ctx, code), JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE);
  return JS_Throw(ctx, e);
}

JSValue new_uint8_array(JSContext* ctx, const uint8_t* bytes, size_t n) {
  Scoped buffer(ctx, JS_NewArrayBufferCopy(ctx, bytes, n));
  if (buffer.is_exception()) return JS_EXCEPTION;
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  Scoped ctor(ctx, JS_GetPropertyStr(ctx, global, "Uint8Array"));
  JSValueConst args[] = {buffer.get()};
  // Built through the global Uint8Array constructor over the copied buffer, so a replaced global
  // constructor is the one called.
  return JS_CallConstructor(ctx, ctor, 1, args);
}

bool size_guard(JSContext* ctx, const char* name, double size) {
  uint64_t limit = vm_byte_limit(ctx);
  // With no limit every size passes; otherwise any size not greater than the limit, NaN included,
  // passes.
  if (limit == 0 || !(size > double(limit))) return true;
  Scoped number(ctx, JS_NewFloat64(ctx, size));
  std::string text = js_value_to_string(ctx, number).value_or("?");
  throw_range_error_with_code(
      ctx, std::string(name) + ": the size " + text + " is over the VM's " + std::to_string(limit) + "-byte limit",
      "ERR_OUT_OF_RANGE");
  return false;
}

}  // namespace qev_js::standard
