/*
 * Puts accessor placeholders for the lazily made globals on the global object and makes a group
 * real when one of its names is read or written. Each accessor's magic number indexes kNames,
 * whose group index picks the kGroups entry whose init runs. That init first calls
 * materialise_lazy_global, which sets the group's bit in the VM record and deletes all of the
 * group's placeholders. Later reads then reach the real properties, and a second init does
 * nothing.
 */
#include "qev-js/src/standard/globals.h"

#include <cstring>
#include <iterator>

#include "qev-js/src/modules.h"
#include "qev-js/src/standard/crypto.h"
#include "qev-js/src/state.h"
#include "qev-js/src/value.h"

namespace qev_js::standard {

namespace {

struct LazyName {
  const char* name;
  int group;  // index into kGroups
};

struct LazyGroup {
  const char* name;
  // The group's flag in VmState::lazy_globals: 1 for process, 2 for crypto.
  uint8_t bit;
  bool (*init)(JSContext*);
};

const LazyGroup kGroups[] = {{"process", 1, lazy_process_init}, {"crypto", 2, lazy_crypto_init}};
const LazyName kNames[] = {{"process", 0}, {"crypto", 1}, {"Crypto", 1}, {"SubtleCrypto", 1}, {"CryptoKey", 1}};

JSValue placeholder_get(JSContext* ctx, JSValueConst, int magic) {
  const LazyName& n = kNames[magic];
  // Without its record the group cannot be made, and reading the name again would only
  // come back here.
  if (!vm_state(ctx)) return JS_UNDEFINED;
  // After init the placeholder is gone, so this read returns the real value, or undefined when the
  // group defined nothing under this name.
  if (!kGroups[n.group].init(ctx)) return JS_EXCEPTION;
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  return JS_GetPropertyStr(ctx, global, n.name);
}

JSValue placeholder_set(JSContext* ctx, JSValueConst, JSValueConst v, int magic) {
  const LazyName& n = kNames[magic];
  if (!vm_state(ctx)) return JS_UNDEFINED;
  if (!kGroups[n.group].init(ctx)) return JS_EXCEPTION;
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  // The assignment is made after init, so it applies to the real property rather than to the
  // deleted placeholder.
  if (JS_SetPropertyStr(ctx, global, n.name, JS_DupValue(ctx, v)) < 0) return JS_EXCEPTION;
  return JS_UNDEFINED;
}

}  // namespace

bool install_lazy_placeholders(JSContext* ctx) {
  learn_float_array_classes(ctx);
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  for (int i = 0; i < int(std::size(kNames)); ++i) {
    JSCFunctionType get{}, set{};
    get.getter_magic = placeholder_get;
    set.setter_magic = placeholder_set;
    JSValue getter = JS_NewCFunction2(ctx, get.generic, kNames[i].name, 0, JS_CFUNC_getter_magic, i);
    JSValue setter = JS_NewCFunction2(ctx, set.generic, kNames[i].name, 1, JS_CFUNC_setter_magic, i);
    JSAtom atom = JS_NewAtom(ctx, kNames[i].name);
    // Configurable so that materialise_lazy_global can delete the accessor later.
    int r = JS_DefinePropertyGetSet(ctx, global, atom, getter, setter, JS_PROP_CONFIGURABLE);
    JS_FreeAtom(ctx, atom);
    if (r < 0) return false;
  }
  return true;
}

bool materialise_lazy_global(JSContext* ctx, const char* group) {
  VmState* st = vm_state(ctx);
  if (!st) return false;
  for (int g = 0; g < int(std::size(kGroups)); ++g) {
    if (std::strcmp(kGroups[g].name, group) != 0) continue;
    // Already made: the bit stays set and nothing is deleted.
    if (st->lazy_globals & kGroups[g].bit) return false;
    st->lazy_globals |= kGroups[g].bit;
    Scoped global(ctx, JS_GetGlobalObject(ctx));
    for (const auto& n : kNames) {
      if (n.group != g) continue;
      JSAtom atom = JS_NewAtom(ctx, n.name);
      JS_DeleteProperty(ctx, global, atom, 0);
      JS_FreeAtom(ctx, atom);
    }
    return true;
  }
  return false;
}

bool lazy_process_init(JSContext* ctx) {
  if (!materialise_lazy_global(ctx, "process")) return true;
  VmState* st = vm_state(ctx);
  auto obj = default_module_object(ctx, st->modules, "process");
  if (!obj) return true;
  if (JS_IsException(*obj)) return false;
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  return js_define_named_property(ctx, global, "process", *obj, false);
}

bool lazy_crypto_init(JSContext* ctx) {
  if (!materialise_lazy_global(ctx, "crypto")) return true;
  return install_crypto_globals(ctx) && guard_crypto_sizes(ctx);
}

}  // namespace qev_js::standard
