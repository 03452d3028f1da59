/*
 * Turns a script source into a module object by evaluating it to a function and calling that, and
 * defines batches of named values on an object.
 */
#include "qev-js/src/standard/factory.h"

#include <string>

#include "qev-js/src/value.h"

namespace qev_js::standard {

JSValue run_module_factory(JSContext* ctx, const char* name, std::string_view source, JSValueConst helpers) {
  std::string text(source);  // the engine wants a terminated buffer
  Scoped fn(ctx, JS_Eval(ctx, text.c_str(), text.size(), name, JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT));
  if (fn.is_exception()) return JS_EXCEPTION;
  JSValueConst args[] = {helpers};
  return JS_Call(ctx, fn, JS_UNDEFINED, 1, args);
}

bool define_values(JSContext* ctx, JSValueConst obj, std::initializer_list<std::pair<const char*, JSValue>> items) {
  bool ok = true;
  for (const auto& [name, v] : items) {
    // Failures do not stop the loop, so later values are still defined; ok stays false once it has
    // been cleared.
    if (JS_IsException(v)) ok = false;
    else ok = js_define_named_property(ctx, obj, name, v) && ok;
  }
  return ok;
}

}  // namespace qev_js::standard
