/*
 * Implements the host operations through which native code reads, converts and creates QuickJS
 * values for one context. Reads that walk a value (array lengths, property reads and key lists)
 * add to a visit counter; `start_conversion` resets it before each conversion, and once the total
 * passes `kVisitBudget` the read fails with `visit_budget_message`. Failures that leave a JS
 * exception pending set the `exception_` flag and return `kExceptionText`, while the type and
 * class probes clear any exception they cause. Native callables are wrapped in closures whose
 * record sits in a holder object. Retained values and per-native-object script objects are kept in
 * the script state's `held` tables.
 */
#include "qev-js/src/engine_host.h"

#include <fmt/format.h>

#include "qev-js/src/dom/node.h"
#include "qev-js/src/protocol_values.h"
#include "qev-js/src/reactive/runtime.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/script_state.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

// Allocated on the first `new_closure` and shared by every runtime; the class itself is registered
// per runtime on demand.
JSClassID closure_class_id = 0;

// Shared between the holder's opaque slot and any `owned_callback` caller. `inert` plus a null
// `fn` turn later calls into no-ops that return undefined.
struct ClosureRecord {
  NativeCallable fn;
  bool inert = false;
};

// Runs when the holder is collected. It deletes the heap `shared_ptr` that was set as the opaque,
// which releases this holder's share of the record.
void closure_finalizer(JSRuntime*, JSValue val) {
  delete static_cast<std::shared_ptr<ClosureRecord>*>(JS_GetOpaque(val, closure_class_id));
}

std::shared_ptr<ClosureRecord>* closure_of(JSValueConst holder) {
  return static_cast<std::shared_ptr<ClosureRecord>*>(JS_GetOpaque(holder, closure_class_id));
}

// `data[0]` is the holder. Calls on a missing, inert or empty record return undefined instead of
// throwing.
JSValue closure_call(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  auto* cell = closure_of(data[0]);
  if (!cell || (*cell)->inert || !(*cell)->fn) return JS_UNDEFINED;
  NativeCallable fn = (*cell)->fn;  // the call may make the record inert
  return fn(ctx, argc, argv);
}

// Registered as a reactive cleanup by `owned_callback`. It empties the record, so the script
// function stays callable but does nothing afterwards.
JSValue make_inert(JSContext*, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  if (auto* cell = closure_of(data[0])) {
    (*cell)->inert = true;
    (*cell)->fn = nullptr;
  }
  return JS_UNDEFINED;
}

// The closure object and its holder; JS_EXCEPTION in the first when it could not be made.
std::pair<JSValue, JSValue> new_closure(JSContext* ctx, std::shared_ptr<ClosureRecord> record) {
  // The class ID is obtained once, but `JS_IsRegisteredClass` is checked on every call because
  // each runtime needs its own registration.
  JSRuntime* rt = JS_GetRuntime(ctx);
  if (closure_class_id == 0) JS_NewClassID(&closure_class_id);
  if (!JS_IsRegisteredClass(rt, closure_class_id)) {
    JSClassDef def{"NativeClosure", closure_finalizer, nullptr, nullptr, nullptr};
    if (JS_NewClass(rt, closure_class_id, &def) != 0) return {JS_ThrowInternalError(ctx, "no closure class"), JS_UNDEFINED};
  }
  // The holder owns the record through a heap `shared_ptr`, which `closure_finalizer` deletes.
  JSValue holder = JS_NewObjectClass(ctx, int(closure_class_id));
  if (JS_IsException(holder)) return {holder, JS_UNDEFINED};
  JS_SetOpaque(holder, new std::shared_ptr<ClosureRecord>(std::move(record)));
  // The function keeps its own reference to the holder as data, so the holder lives as long as the
  // function does. On failure `fn` is JS_EXCEPTION, but the holder is still returned and the
  // caller must free it.
  JSValue fn = JS_NewCFunctionData(ctx, closure_call, 0, 0, 1, &holder);
  return {fn, holder};
}

// A new reference to a property of the current global object, so a script that replaced the global
// gets the replacement used.
JSValue global_ctor(JSContext* ctx, const char* name) {
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  return JS_GetPropertyStr(ctx, global, name);
}

// False when the global constructor is missing or is not a function. An exception thrown by the
// instanceof check is cleared and counts as false.
bool instance_of(JSContext* ctx, JSValueConst v, const char* ctor_name) {
  Scoped ctor(ctx, global_ctor(ctx, ctor_name));
  if (!JS_IsFunction(ctx, ctor)) return false;
  int r = JS_IsInstanceOf(ctx, v, ctor);
  if (r < 0) JS_FreeValue(ctx, JS_GetException(ctx));
  return r > 0;
}

// Copies the bytes, so the result does not alias VM memory. The check is written as `length > size
// - offset` so it cannot overflow. For example, size 8, offset 6 and length 4 give 4 > 2, so the
// result is none.
std::optional<std::vector<uint8_t>> bytes_of(JSContext* ctx, JSValueConst buffer, size_t offset, size_t length) {
  size_t size = 0;
  uint8_t* data = JS_GetArrayBuffer(ctx, &size, buffer);
  if (!data) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  if (offset > size || length > size - offset) return std::nullopt;
  return std::vector<uint8_t>(data + offset, data + offset + length);
}

// A view's buffer, byteOffset and byteLength read through its properties.
std::optional<std::vector<uint8_t>> view_bytes(JSContext* ctx, JSValueConst v) {
  {
    // `ArrayBuffer.isView` is looked up through the global each time. If it is absent or is not a
    // function, the value is treated as no view.
    Scoped ab(ctx, global_ctor(ctx, "ArrayBuffer"));
    Scoped f(ctx, JS_GetPropertyStr(ctx, ab, "isView"));
    JSValueConst a[1] = {v};
    Scoped r(ctx, JS_IsFunction(ctx, f) ? JS_Call(ctx, f, ab, 1, a) : JS_FALSE);
    if (r.is_exception() || JS_ToBool(ctx, r) <= 0) {
      if (r.is_exception()) JS_FreeValue(ctx, JS_GetException(ctx));
      return std::nullopt;
    }
  }
  // These are plain property reads, so any getters on the view run. A negative offset or length,
  // or a failed conversion, gives none and clears the exception.
  Scoped buffer(ctx, JS_GetPropertyStr(ctx, v, "buffer"));
  Scoped offset(ctx, JS_GetPropertyStr(ctx, v, "byteOffset"));
  Scoped length(ctx, JS_GetPropertyStr(ctx, v, "byteLength"));
  int64_t off = 0, len = 0;
  if (buffer.is_exception() || JS_ToInt64(ctx, &off, offset) < 0 || JS_ToInt64(ctx, &len, length) < 0 || off < 0 ||
      len < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  return bytes_of(ctx, buffer, size_t(off), size_t(len));
}

}  // namespace

// With the budget of 1048576, the message reads "the value has more than 1048576 entries".
std::string visit_budget_message() { return fmt::format("the value has more than {} entries", kVisitBudget); }

// Does nothing if the script state is gone or the entry was already removed. The entry is erased
// before the value is freed, so the table never holds a freed value.
RetainedHandle::~RetainedHandle() {
  auto* st = script_state(ctx_);
  if (!st) return;
  auto it = st->held.retained.find(number_);
  if (it == st->held.retained.end()) return;
  JSValue v = it->second;
  st->held.retained.erase(it);
  JS_FreeValue(ctx_, v);
}

// The JS exception stays pending in the context; only the flag and the fixed text record it.
std::string EngineHost::exception_error() {
  exception_ = true;
  return kExceptionText;
}

EngineHost::R<JSValue> EngineHost::checked(JSValue v) {
  if (JS_IsException(v)) return winlayer::err(exception_error());
  return v;
}

// Cumulative over one conversion. For example, arrays of 600000 and 500000 entries reach 1100000,
// which is above 1048576, so the second call returns false.
bool EngineHost::visit(uint64_t n) {
  visits_ += n;
  return visits_ <= kVisitBudget;
}

ScriptValueKind EngineHost::kind(JSValueConst v) {
  // The normalised tag folds every float encoding into JS_TAG_FLOAT64, so both number
  // representations map to Number.
  switch (JS_VALUE_GET_NORM_TAG(v)) {
    case JS_TAG_UNDEFINED:
      return ScriptValueKind::Undefined;
    case JS_TAG_NULL:
      return ScriptValueKind::Null;
    case JS_TAG_BOOL:
      return ScriptValueKind::Boolean;
    case JS_TAG_INT:
    case JS_TAG_FLOAT64:
      return ScriptValueKind::Number;
    case JS_TAG_STRING:
      return ScriptValueKind::String;
    case JS_TAG_OBJECT:
      // Arrays are checked before functions. A failed array check (a negative result) falls
      // through to Function or Object.
      if (JS_IsArray(ctx_, v) > 0) return ScriptValueKind::Array;
      if (JS_IsFunction(ctx_, v)) return ScriptValueKind::Function;
      return ScriptValueKind::Object;
    default:
      return kScriptValueOther;
  }
}

std::optional<bool> EngineHost::as_bool(JSValueConst v) {
  if (!JS_IsBool(v)) return std::nullopt;
  return JS_VALUE_GET_BOOL(v) != 0;
}

std::optional<double> EngineHost::as_number(JSValueConst v) {
  if (!JS_IsNumber(v)) return std::nullopt;
  double d = 0;
  // Cannot fail here, because `v` is already a number.
  JS_ToFloat64(ctx_, &d, v);
  return d;
}

std::optional<std::string> EngineHost::as_string(JSValueConst v) {
  if (!JS_IsString(v)) return std::nullopt;
  return js_value_to_string(ctx_, v);
}

std::optional<std::vector<uint8_t>> EngineHost::as_view_bytes(JSValueConst v) {
  if (!JS_IsObject(v)) return std::nullopt;
  return view_bytes(ctx_, v);
}

EngineHost::R<std::optional<uint64_t>> EngineHost::array_len(JSValueConst v) {
  // A non-array is a success with no length, not an error. The length is counted against the
  // budget before any element is read, and a negative length counts as 0.
  if (JS_IsArray(ctx_, v) <= 0) return std::optional<uint64_t>();
  Scoped length(ctx_, JS_GetPropertyStr(ctx_, v, "length"));
  int64_t n = 0;
  if (length.is_exception() || JS_ToInt64(ctx_, &n, length) < 0) return winlayer::err(exception_error());
  if (!visit(uint64_t(std::max<int64_t>(n, 0)))) return winlayer::err(visit_budget_message());
  return std::optional<uint64_t>(uint64_t(std::max<int64_t>(n, 0)));
}

// Adds nothing to the visit count; `array_len` has already counted the elements.
EngineHost::R<JSValue> EngineHost::get_index(JSValueConst v, uint32_t index) {
  return checked(JS_GetPropertyUint32(ctx_, v, index));
}

EngineHost::R<JSValue> EngineHost::get_property(JSValueConst v, const std::string& name) {
  if (!visit(1)) return winlayer::err(visit_budget_message());
  // Reading from null or undefined gives undefined instead of throwing, but it still uses one
  // visit.
  if (JS_IsNull(v) || JS_IsUndefined(v)) return JSValue(JS_UNDEFINED);
  return checked(JS_GetPropertyStr(ctx_, v, name.c_str()));
}

EngineHost::R<std::vector<std::string>> EngineHost::object_keys(JSValueConst v) {
  std::vector<std::string> keys;
  if (!JS_IsObject(v)) return keys;
  JSPropertyEnum* names = nullptr;
  uint32_t count = 0;
  // Only own, enumerable, string-keyed properties are listed; symbol keys are left out.
  if (JS_GetOwnPropertyNames(ctx_, &names, &count, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0)
    return winlayer::err(exception_error());
  // Releases the atoms and the array. It is called on every exit after a successful enumeration.
  auto free_names = [&] {
    for (uint32_t i = 0; i < count; ++i) JS_FreeAtom(ctx_, names[i].atom);
    js_free(ctx_, names);
  };
  // Every key counts as one visit, and the count is checked before any key is copied.
  if (!visit(count)) {
    free_names();
    return winlayer::err(visit_budget_message());
  }
  for (uint32_t i = 0; i < count; ++i) {
    const char* s = JS_AtomToCString(ctx_, names[i].atom);
    if (!s) {
      free_names();
      return winlayer::err(exception_error());
    }
    keys.emplace_back(s);
    JS_FreeCString(ctx_, s);
  }
  free_names();
  return keys;
}

// Calls `Date.prototype.getTime` from the global Date rather than `v.getTime`, so an override on
// the instance is ignored. An invalid date still gives NaN, not none.
std::optional<double> EngineHost::as_date(JSValueConst v) {
  if (!JS_IsObject(v) || !instance_of(ctx_, v, "Date")) return std::nullopt;
  Scoped ctor(ctx_, global_ctor(ctx_, "Date"));
  Scoped proto(ctx_, JS_GetPropertyStr(ctx_, ctor, "prototype"));
  Scoped get_time(ctx_, JS_GetPropertyStr(ctx_, proto, "getTime"));
  Scoped r(ctx_, JS_Call(ctx_, get_time, v, 0, nullptr));
  double d = 0;
  if (r.is_exception() || JS_ToFloat64(ctx_, &d, r) < 0) {
    JS_FreeValue(ctx_, JS_GetException(ctx_));
    return std::nullopt;
  }
  return d;
}

std::optional<ObjectClassInfo> EngineHost::object_class(JSValueConst v) {
  if (!JS_IsObject(v)) return std::nullopt;
  if (JS_IsArray(ctx_, v) > 0) return ObjectClassInfo{ObjectClass::Array, {}};
  if (JS_IsFunction(ctx_, v)) return ObjectClassInfo{ObjectClass::Function, {}};
  // Checked in order through the prototype chain. Subclasses therefore match their base; for
  // example, a TypeError reports Error.
  static const std::pair<const char*, ObjectClass> kinds[] = {
      {"Date", ObjectClass::Date}, {"RegExp", ObjectClass::RegExp}, {"Map", ObjectClass::Map},
      {"Set", ObjectClass::Set},   {"Error", ObjectClass::Error},   {"ArrayBuffer", ObjectClass::ArrayBuffer}};
  for (const auto& [name, code] : kinds)
    if (instance_of(ctx_, v, name)) return ObjectClassInfo{code, {}};
  static const char* const views[] = {"DataView",    "Int8Array",    "Uint8Array",   "Uint8ClampedArray",
                                      "Int16Array",  "Uint16Array",  "Int32Array",   "Uint32Array",
                                      "Float32Array", "Float64Array", "BigInt64Array", "BigUint64Array"};
  // Typed arrays and DataView report View with the constructor's name. This list is checked only
  // after the plain ArrayBuffer check.
  for (const char* name : views)
    if (instance_of(ctx_, v, name)) return ObjectClassInfo{ObjectClass::View, name};
  return ObjectClassInfo{ObjectClass::Other, {}};
}

bool EngineHost::same(JSValueConst a, JSValueConst b) { return reactive::js_same_value(ctx_, a, b); }

std::optional<std::vector<uint8_t>> EngineHost::buffer_bytes(JSValueConst v) {
  if (!JS_IsObject(v)) return std::nullopt;
  // A plain ArrayBuffer is copied whole. Anything else goes through `view_bytes`.
  if (instance_of(ctx_, v, "ArrayBuffer")) {
    size_t size = 0;
    JS_GetArrayBuffer(ctx_, &size, v);
    return bytes_of(ctx_, v, 0, size);
  }
  return view_bytes(ctx_, v);
}

EngineHost::R<JSValue> EngineHost::call_method(JSValueConst v, const std::string& name,
                                               const std::vector<JSValueConst>& args) {
  // If the property is not callable, `JS_Call` throws a TypeError, which becomes the exception
  // error. The arguments are borrowed.
  Scoped method(ctx_, JS_GetPropertyStr(ctx_, v, name.c_str()));
  if (method.is_exception()) return winlayer::err(exception_error());
  return checked(JS_Call(ctx_, method, v, int(args.size()), const_cast<JSValueConst*>(args.data())));
}

std::optional<uint32_t> EngineHost::node_id(JSValueConst v) { return dom::dom_node_id(ctx_, v); }

// Numbers come from a counter in the script state, so each handle names its own entry. The table
// holds a new reference, which the handle's destructor frees. The result is null if the state is
// gone.
std::unique_ptr<RetainedHandle> EngineHost::retain(JSValueConst v) {
  auto* st = script_state(ctx_);
  if (!st) return nullptr;
  uint64_t number = st->held.next_retention++;
  st->held.retained[number] = JS_DupValue(ctx_, v);
  return std::make_unique<RetainedHandle>(ctx_, number);
}

EngineHost::R<JSValue> EngineHost::from_json(const nlohmann::json& j) { return checked(json_to_js(ctx_, j)); }

EngineHost::R<JSValue> EngineHost::from_native_fn(NativeCallable fn) {
  // The holder is freed at once, so only the returned function keeps the record alive.
  auto [f, holder] = new_closure(ctx_, std::make_shared<ClosureRecord>(ClosureRecord{std::move(fn)}));
  JS_FreeValue(ctx_, holder);
  return checked(f);
}

// The cache is keyed by the native pointer. The table keeps one reference and the caller receives
// another. `make` runs only on a cache miss, and a failed `make` caches nothing.
EngineHost::R<JSValue> EngineHost::from_native_object(const void* object,
                                                      const std::function<JSValue(JSContext*)>& make) {
  auto* st = script_state(ctx_);
  if (!st) return winlayer::err(std::string("the script state is gone"));
  if (auto it = st->held.native_objects.find(object); it != st->held.native_objects.end())
    return JS_DupValue(ctx_, it->second);
  JSValue v = make(ctx_);
  if (JS_IsException(v)) return winlayer::err(exception_error());
  st->held.native_objects[object] = JS_DupValue(ctx_, v);
  return v;
}

EngineHost::R<nlohmann::json> EngineHost::to_component_value(JSValueConst v) {
  uint64_t entries = 0;
  // The entry count starts at 0 for this call only; it is separate from `visits_`.
  auto encoded = native_value_from_script(ctx_, v, 0, entries);
  if (!encoded) return winlayer::err(exception_error());
  return std::move(*encoded);
}

JSValueConst EngineHost::argument(int argc, JSValueConst* argv, int index) {
  return index < argc ? argv[index] : JS_UNDEFINED;
}

// If pushing the change fails, its exception is cleared, so this call never leaves one pending.
void EngineHost::queue_component_call(uint64_t first, uint64_t second) {
  if (!dom::dom_push_change(ctx_, dom::ComponentCall{std::nullopt, 0, {}, nlohmann::json::array({first, second})}))
    JS_FreeValue(ctx_, JS_GetException(ctx_));
}

// The record is created outside `new_closure` so this function can still reach it after the
// closure is made.
EngineHost::R<JSValue> EngineHost::owned_callback(NativeCallable fn) {
  auto record = std::make_shared<ClosureRecord>(ClosureRecord{std::move(fn)});
  auto [f, holder] = new_closure(ctx_, record);
  // Frees this function's reference to the holder on every return. The closure, and the cleanup
  // function, keep their own references.
  Scoped held(ctx_, holder);
  if (JS_IsException(f)) {
    JS_FreeValue(ctx_, JS_GetException(ctx_));
    return winlayer::err(std::string(kExceptionText));
  }
  auto* rt = reactive::script_runtime(ctx_);
  // With a live owner, the owner's cleanup makes the closure inert, and the returned function then
  // does nothing. The cleanup function holds the holder through its data.
  if (rt && reactive::has_live_script_owner(*rt)) {
    JSValue data = holder;
    JSValue inert = JS_NewCFunctionData(ctx_, make_inert, 0, 0, 1, &data);
    if (JS_IsException(inert)) {
      JS_FreeValue(ctx_, f);
      return winlayer::err(exception_error());
    }
    reactive::register_script_cleanup(*rt, inert);
  }
  // Without a live owner the function lives as long as scripts keep it.
  return f;
}

// Numbers, booleans and strings map directly. A failed string conversion sets the exception flag
// and gives monostate. Among objects, only non-array, non-function Dates become ScriptDate;
// everything else gives monostate.
ScriptPrimitive EngineHost::primitive(JSValueConst v) {
  if (JS_IsNumber(v)) return *as_number(v);
  if (JS_IsBool(v)) return *as_bool(v);
  if (JS_IsString(v)) {
    auto s = js_value_to_string(ctx_, v);
    if (!s) {
      exception_ = true;
      return std::monostate{};
    }
    return *s;
  }
  if (JS_IsObject(v) && JS_IsArray(ctx_, v) <= 0 && !JS_IsFunction(ctx_, v))
    if (auto d = as_date(v)) return qev_core::element::ScriptDate{*d};
  return std::monostate{};
}

}  // namespace qev_js
