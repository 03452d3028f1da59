/*
 * Installs Crypto, SubtleCrypto and CryptoKey as classes whose constructors always throw, and a
 * global crypto instance of Crypto. getRandomValues and randomUUID sit on Crypto's prototype,
 * randomBytes is an own property of the instance, and subtle is an empty SubtleCrypto. Class ids
 * are allocated once per process, while classes are registered once per runtime.
 * guard_crypto_sizes later wraps randomBytes with the VM's size guard. crypto_module_object builds
 * the module's exports from whatever the global crypto is at call time. learn_float_array_classes
 * has to have run for get_random_values to tell float arrays apart.
 */
#include "qev-js/src/standard/crypto.h"

#include <cerrno>
#include <cmath>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "qev-js/src/standard/factory.h"
#include "qev-js/src/standard/random.h"
#include "qev-js/src/standard/size_guard.h"
#include "qev-js/src/value.h"
#include "winlayer/src/os_error.h"

namespace qev_js::standard {

namespace {

// The web's bound on one getRandomValues call.
constexpr size_t kRandomValuesLimit = 65536;
// Largest size randomBytes accepts, 2^31 − 1, the same bound the buffer factory checks.
constexpr double kRandomBytesMax = 2147483647.0;

enum CryptoClass { kCrypto, kSubtle, kKey, kClassCount };
const char* const kClassNames[kClassCount] = {"Crypto", "SubtleCrypto", "CryptoKey"};
// Indexed by CryptoClass, in parallel with kClassNames.
JSClassID class_ids[kClassCount] = {0, 0, 0};
// Class ids of Float32Array and Float64Array, written by learn_float_array_classes; they stay 0
// until it succeeds.
JSClassID float_classes[2] = {0, 0};

// Joins the caller's name with the operating system's text for its last error.
JSValue throw_random_failure(JSContext* ctx, const char* name) {
  return js_throw_internal_error(ctx, std::string(name) + ": the system's random source failed: " +
                                          winlayer::last_os_error_text());
}

JSValue illegal_constructor(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  return js_throw_type_error(ctx, "Illegal constructor");
}

JSValue get_random_values(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  JSValueConst arr = argc > 0 ? argv[0] : JS_UNDEFINED;
  // A primitive gets class id 0, which never counts as a float class.
  JSClassID id = JS_IsObject(arr) ? JS_QevGetClassID(arr) : 0;
  bool is_float = id != 0 && (id == float_classes[0] || id == float_classes[1]);
  size_t offset = 0, length = 0, per_element = 0;
  JSValue buffer = is_float ? JS_UNDEFINED : JS_GetTypedArrayBuffer(ctx, arr, &offset, &length, &per_element);
  if (is_float || JS_IsException(buffer)) {
    // The engine's own exception from a non-view argument is discarded so that the TypeError below
    // replaces it.
    if (!is_float) JS_FreeValue(ctx, JS_GetException(ctx));
    return js_throw_type_error(ctx, "crypto.getRandomValues: an integer typed array");
  }
  Scoped hold(ctx, buffer);
  // The bound is in bytes, not elements: Uint32Array(16384) is 65536 bytes and passes, while
  // Uint32Array(16385) is 65540 bytes and throws with code QuotaExceededError.
  if (length > kRandomValuesLimit)
    return throw_range_error_with_code(ctx,
                                       "crypto.getRandomValues: the byte length " + std::to_string(length) +
                                           " is over the 65536-byte limit",
                                       "QuotaExceededError");
  size_t size = 0;
  uint8_t* bytes = JS_GetArrayBuffer(ctx, &size, buffer);
  if (!bytes) return JS_EXCEPTION;  // a detached buffer
  if (offset + length > size) return js_throw_type_error(ctx, "crypto.getRandomValues: an integer typed array");
  // Fills only the view's window, in place.
  if (!fill_random(bytes + offset, length)) return throw_random_failure(ctx, "crypto.getRandomValues");
  // Returns the same array with a new reference, so the caller sees its own object filled.
  return JS_DupValue(ctx, arr);
}

JSValue random_uuid_fn(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  std::string id = random_uuid();
  // random_uuid answers an empty string when the random source fails.
  if (id.empty()) return throw_random_failure(ctx, "crypto.randomUUID");
  return JS_NewStringLen(ctx, id.data(), id.size());
}

JSValue random_bytes(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  JSValueConst arg = argc > 0 ? argv[0] : JS_UNDEFINED;
  // Only number primitives pass. Then 1.5, -1, NaN and 2147483648 fail the range check below, and
  // 0 gives an empty array.
  if (!JS_IsNumber(arg)) return js_throw_type_error(ctx, "crypto.randomBytes: a size number");
  double size = 0;
  JS_ToFloat64(ctx, &size, arg);
  if (!(size >= 0 && size <= kRandomBytesMax) || std::trunc(size) != size)
    return throw_range_error_with_code(ctx, "crypto.randomBytes: a size from 0 to 2147483647", "ERR_OUT_OF_RANGE");
  std::vector<uint8_t> bytes;
  try {
    // A size that cannot be allocated becomes an engine out-of-memory exception instead of a C++
    // throw.
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return JS_ThrowOutOfMemory(ctx);
  }
  if (!fill_random(bytes.data(), bytes.size())) return throw_random_failure(ctx, "crypto.randomBytes");
  return new_uint8_array(ctx, bytes.data(), bytes.size());
}

// A guarded `randomBytes`: data 0 holds the function it wraps.
JSValue guarded_random_bytes(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int, JSValue* data) {
  // Only number arguments are guarded. Anything else goes straight to the wrapped function, which
  // answers for it. The guard runs before the wrapped function's own range checks.
  if (argc > 0 && JS_IsNumber(argv[0])) {
    double size = 0;
    JS_ToFloat64(ctx, &size, argv[0]);
    if (!size_guard(ctx, "crypto.randomBytes", size)) return JS_EXCEPTION;
  }
  // Forwards the same this and arguments to the wrapped function held in data 0.
  return JS_Call(ctx, data[0], self, argc, argv);
}

bool register_classes(JSContext* ctx) {
  JSRuntime* rt = JS_GetRuntime(ctx);
  // VMs of several engine threads may start at once.
  static std::once_flag ids_once;
  // call_once allocates the ids once per process, so every runtime shares the same three ids.
  std::call_once(ids_once, [] {
    for (auto& id : class_ids) JS_NewClassID(&id);
  });
  for (int k = 0; k < kClassCount; ++k) {
    // Skipping classes already registered lets a second install in the same runtime succeed.
    if (JS_IsRegisteredClass(rt, class_ids[k])) continue;
    JSClassDef def{kClassNames[k], nullptr, nullptr, nullptr, nullptr};
    if (JS_NewClass(rt, class_ids[k], &def) < 0) return false;
  }
  return true;
}

bool define_method(JSContext* ctx, JSValueConst obj, const char* name, JSCFunction* fn, int arity) {
  return js_define_named_property(ctx, obj, name, JS_NewCFunction(ctx, fn, name, arity), false);
}

}  // namespace

void learn_float_array_classes(JSContext* ctx) {
  static std::once_flag learned;
  // Runs once per process. If the probe throws, its exception is dropped and call_once still
  // counts as done, so the ids stay 0 for every later context.
  std::call_once(learned, [ctx] {
    static const char kProbe[] = "[new Float32Array(0), new Float64Array(0)]";
    Scoped probe(ctx, JS_Eval(ctx, kProbe, sizeof kProbe - 1, "<probe>", JS_EVAL_TYPE_GLOBAL));
    if (probe.is_exception()) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return;
    }
    for (uint32_t i = 0; i < 2; ++i) {
      Scoped a(ctx, JS_GetPropertyUint32(ctx, probe, i));
      float_classes[i] = JS_QevGetClassID(a);
    }
  });
}

bool install_crypto_globals(JSContext* ctx) {
  if (!register_classes(ctx)) return false;
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  JSValue protos[kClassCount];
  for (int k = 0; k < kClassCount; ++k) {
    protos[k] = JS_NewObject(ctx);
    // On failure, frees the prototypes already made so nothing leaks.
    if (JS_IsException(protos[k])) {
      for (int j = 0; j < k; ++j) JS_FreeValue(ctx, protos[j]);
      return false;
    }
  }
  bool ok = define_method(ctx, protos[kCrypto], "getRandomValues", get_random_values, 1) &&
            define_method(ctx, protos[kCrypto], "randomUUID", random_uuid_fn, 0);
  for (int k = 0; k < kClassCount; ++k) {
    // Each constructor is linked to its prototype, and the prototype then passes to the class.
    // `ok` sits on the right of `&&` so that all three iterations still run after a failure, and
    // every prototype is handed over rather than left unowned.
    JSValue ctor = JS_NewCFunction2(ctx, illegal_constructor, kClassNames[k], 0, JS_CFUNC_constructor_or_func, 0);
    JS_SetConstructor(ctx, ctor, protos[k]);
    JS_SetClassProto(ctx, class_ids[k], protos[k]);  // takes the prototype
    ok = js_define_named_property(ctx, global, kClassNames[k], ctor, false) && ok;
  }
  if (!ok) return false;
  Scoped crypto(ctx, JS_NewObjectClass(ctx, static_cast<int>(class_ids[kCrypto])));
  if (crypto.is_exception()) return false;
  JSValue subtle = JS_NewObjectClass(ctx, static_cast<int>(class_ids[kSubtle]));
  if (JS_IsException(subtle)) return false;
  // subtle is configurable but neither writable nor enumerable. The definition takes the subtle
  // reference whether or not it succeeds.
  if (JS_DefinePropertyValueStr(ctx, crypto, "subtle", subtle, JS_PROP_CONFIGURABLE) < 0) return false;
  if (!define_method(ctx, crypto, "randomBytes", random_bytes, 1)) return false;
  // Duplicated because the Scoped `crypto` frees its own reference on return.
  return js_define_named_property(ctx, global, "crypto", JS_DupValue(ctx, crypto), false);
}

bool guard_crypto_sizes(JSContext* ctx) {
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  Scoped crypto(ctx, JS_GetPropertyStr(ctx, global, "crypto"));
  if (crypto.is_exception()) return false;
  // A missing or non-object crypto is not an error: there is nothing to guard.
  if (!JS_IsObject(crypto.get())) return true;
  JSValue inner = JS_GetPropertyStr(ctx, crypto, "randomBytes");
  if (JS_IsException(inner)) return false;
  // The function keeps its own reference to `inner` in its data, so the local one is freed right
  // after.
  JSValue guarded = JS_NewCFunctionData(ctx, guarded_random_bytes, 1, 0, 1, &inner);
  JS_FreeValue(ctx, inner);
  if (JS_IsException(guarded)) return false;
  // Names the wrapper randomBytes, the same name as the function it replaces.
  JS_DefinePropertyValueStr(ctx, guarded, "name", JS_NewString(ctx, "randomBytes"), JS_PROP_CONFIGURABLE);
  return js_define_named_property(ctx, crypto, "randomBytes", guarded, false);
}

JSValue crypto_module_object(JSContext* ctx) {
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  Scoped crypto(ctx, JS_GetPropertyStr(ctx, global, "crypto"));
  if (crypto.is_exception()) return JS_EXCEPTION;
  Scoped out(ctx, JS_NewObject(ctx));
  if (out.is_exception()) return JS_EXCEPTION;
  // With a non-object crypto, randomBytes and subtle export as undefined.
  JSValue random_bytes_fn = JS_IsObject(crypto.get()) ? JS_GetPropertyStr(ctx, crypto, "randomBytes") : JS_UNDEFINED;
  JSValue subtle = JS_IsObject(crypto.get()) ? JS_GetPropertyStr(ctx, crypto, "subtle") : JS_UNDEFINED;
  if (JS_IsException(random_bytes_fn) || JS_IsException(subtle)) {
    JS_FreeValue(ctx, random_bytes_fn);
    JS_FreeValue(ctx, subtle);
    return JS_EXCEPTION;
  }
  // default and webcrypto are the same global object. randomUUID and getRandomValues are fresh
  // functions over the same native code, so replacing the prototype methods does not change them.
  bool ok = define_values(ctx, out,
                          {{"default", JS_DupValue(ctx, crypto)},
                           {"webcrypto", JS_DupValue(ctx, crypto)},
                           {"randomBytes", random_bytes_fn},
                           {"subtle", subtle},
                           {"randomUUID", JS_NewCFunction(ctx, random_uuid_fn, "randomUUID", 0)},
                           {"getRandomValues", JS_NewCFunction(ctx, get_random_values, "getRandomValues", 1)}});
  if (!ok) return JS_EXCEPTION;
  // Hands the export object's reference to the caller.
  return out.release();
}

}  // namespace qev_js::standard
