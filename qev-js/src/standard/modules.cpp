/*
 * Declares the standard modules to the engine and fills their exports when they are evaluated.
 * standard_module_load finds the table entry and declares a C module listing every export name;
 * for "crypto" it first makes the crypto globals real. When the engine later evaluates the module,
 * standard_module_init looks up the same entry by the module's name. It then builds the value
 * object with the entry's function and copies each listed property into the export of that name.
 */
#include "qev-js/src/standard/modules.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "qev-js/src/standard/buffer.h"
#include "qev-js/src/standard/crypto.h"
#include "qev-js/src/standard/globals.h"
#include "qev-js/src/standard/path.h"
#include "qev-js/src/standard/zlib.h"
#include "qev-js/src/state.h"
#include "qev-js/src/value.h"

namespace qev_js::standard {

namespace {

// Copies the named global properties into a fresh object; a read that throws or a failed
// definition gives JS_EXCEPTION, and Scoped drops the partial object.
JSValue global_values(JSContext* ctx, std::initializer_list<const char*> names) {
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  Scoped out(ctx, JS_NewObject(ctx));
  if (out.is_exception()) return JS_EXCEPTION;
  for (const char* n : names) {
    JSValue v = JS_GetPropertyStr(ctx, global, n);
    if (JS_IsException(v) || !js_define_named_property(ctx, out, n, v)) return JS_EXCEPTION;
  }
  return out.release();
}

// The URL module takes its classes from the web layer's globals.
JSValue url_module_object(JSContext* ctx) {
  Scoped classes(ctx, global_values(ctx, {"URL", "URLSearchParams"}));
  if (classes.is_exception()) return JS_EXCEPTION;
  JSValue out = global_values(ctx, {"URL", "URLSearchParams"});
  if (JS_IsException(out)) return out;
  // default is a second object with the same two classes, so both the named and the default import
  // reach URL and URLSearchParams.
  if (!js_define_named_property(ctx, out, "default", JS_DupValue(ctx, classes))) {
    JS_FreeValue(ctx, out);
    return JS_EXCEPTION;
  }
  return out;
}

JSValue console_module_object(JSContext* ctx) {
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  Scoped out(ctx, JS_NewObject(ctx));
  if (out.is_exception()) return JS_EXCEPTION;
  JSValue c = JS_GetPropertyStr(ctx, global, "console");
  if (JS_IsException(c) || !js_define_named_property(ctx, out, "default", c)) return JS_EXCEPTION;
  return out.release();
}

struct StandardModule {
  const char* name;
  // The names declared at load and read from the value object at evaluation; a listed name the
  // object lacks is exported as undefined.
  std::vector<const char*> exports;
  JSValue (*values)(JSContext*);
};

const std::vector<StandardModule>& standard_modules() {
  static const std::vector<StandardModule> modules = {
      {"url", {"URL", "URLSearchParams", "default"}, url_module_object},
      {"path",
       {"sep", "delimiter", "normalize", "isAbsolute", "join", "resolve", "relative", "dirname", "basename",
        "extname", "parse", "format", "posix", "default"},
       path_module_object},
      {"zlib",
       {"deflateSync", "inflateSync", "deflateRawSync", "inflateRawSync", "gzipSync", "gunzipSync", "unzipSync"},
       zlib_module_object},
      {"crypto", {"default", "webcrypto", "randomBytes", "subtle", "randomUUID", "getRandomValues"},
       crypto_module_object},
      {"buffer", {"Buffer", "default", "kMaxLength"}, buffer_module_object},
      {"console", {"default"}, console_module_object},
  };
  return modules;
}

const StandardModule* find_module(const char* name) {
  for (const auto& m : standard_modules())
    if (std::strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

int standard_module_init(JSContext* ctx, JSModuleDef* m) {
  JSAtom atom = JS_GetModuleName(ctx, m);
  const char* cname = JS_AtomToCString(ctx, atom);
  JS_FreeAtom(ctx, atom);
  if (!cname) return -1;
  const StandardModule* module = find_module(cname);
  JS_FreeCString(ctx, cname);
  if (!module) return -1;
  // A failure returns -1 with the thrown exception left pending for the engine.
  Scoped values(ctx, module->values(ctx));
  if (values.is_exception()) return -1;
  for (const char* e : module->exports) {
    JSValue v = JS_GetPropertyStr(ctx, values, e);
    if (JS_IsException(v) || JS_SetModuleExport(ctx, m, e, v) < 0) return -1;
  }
  return 0;
}

}  // namespace

JSModuleDef* standard_module_load(JSContext* ctx, const std::string& name) {
  const StandardModule* module = find_module(name.c_str());
  // find_module compares C strings, so a name with an embedded NUL such as "path\0x" would match
  // "path"; the length check rejects it.
  if (!module || name.size() != std::strlen(module->name)) {
    JS_ThrowReferenceError(ctx, "Error loading module '%s'", name.c_str());
    return nullptr;
  }
  // Importing "crypto" makes the crypto globals real first, as touching them would.
  if (name == "crypto" && vm_state(ctx) && !lazy_crypto_init(ctx)) return nullptr;
  // Exports are declared now, before evaluation, so importers can be linked; their values come
  // later from standard_module_init.
  JSModuleDef* m = JS_NewCModule(ctx, module->name, standard_module_init);
  if (!m) return nullptr;
  for (const char* e : module->exports)
    if (JS_AddModuleExport(ctx, m, e) < 0) return nullptr;
  return m;
}

}  // namespace qev_js::standard
