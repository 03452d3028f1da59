/*
 * Provides the native onKeyCommand function, which looks up a key binding in the VM state by
 * numeric id and calls its script handler with an object carrying the keystroke, returning the
 * handler's result.
 */
#include "qev-js/src/keymap.h"

#include <cmath>

#include "qev-js/src/state.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

JSValue keymap_trigger(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  double d = 0;
  if (JS_ToFloat64(ctx, &d, argc > 0 ? argv[0] : JS_UNDEFINED) < 0) return JS_EXCEPTION;
  // The id is clamped into uint32: NaN and values up to 0 give 0, very large ones the maximum,
  // others truncate, e.g. 7.9 gives 7.
  uint32_t id = !(d > 0) ? 0 : d >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(d);
  VmState* st = vm_state(ctx);
  if (!st) return JS_UNDEFINED;
  Value handler;
  std::string keystroke;
  for (const auto& b : st->key_bindings) {
    if (b.id != id) continue;
    handler = b.handler;
    keystroke = b.keystroke;
    break;
  }
  // An unknown id, like a VM without state, is not an error: the call returns undefined.
  if (!handler) return JS_UNDEFINED;
  // The list is not held while the handler runs: it may bind and unbind keys.
  Scoped event(ctx, JS_NewObject(ctx));
  if (event.is_exception()) return JS_EXCEPTION;
  JSValue text = JS_NewStringLen(ctx, keystroke.data(), keystroke.size());
  if (JS_IsException(text) || JS_DefinePropertyValueStr(ctx, event, "keystroke", text, JS_PROP_C_W_E) < 0)
    return JS_EXCEPTION;
  JSValue arg = event.get();
  return JS_Call(ctx, handler.get(), JS_UNDEFINED, 1, &arg);
}

}  // namespace

JSValue keymap_trigger_function(JSContext* ctx) {
  return JS_NewCFunction(ctx, keymap_trigger, "onKeyCommand", 1);
}

}  // namespace qev_js
