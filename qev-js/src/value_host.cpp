/*
 * Gives native code handles to QuickJS values of one context, and runs native class methods on
 * script arguments. Each handle is its slot index plus one in this host. made() fills a slot with
 * a new engine value, get() reads the slot back, and release() frees it and queues its index for
 * reuse; the destructor frees whatever slots are still used. Operations that meet an engine
 * exception set exception_pending_ and return the kThrown error. call_host_method builds a host
 * per call, adopts the arguments, runs the method's wrapper and turns its result into a value, a
 * thrown error or a queued pending call.
 */
#include "qev-js/src/value_host.h"

#include <cmath>

#include "qev-js/src/pending_calls.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace el = qev_core::element;
using winlayer::err;

namespace {

const char* const kThrown = "a JS exception was thrown";

}  // namespace

// Only slots still marked used hold a reference; released slots were already freed and reset to
// undefined.
QuickJsScriptValueHost::~QuickJsScriptValueHost() {
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (used_[i]) JS_FreeValue(ctx_, slots_[i]);
}

// Duplicates first so that the host owns its own reference, which release or the destructor frees.
el::ScriptValue QuickJsScriptValueHost::adopt_dup(JSValueConst v) {
  auto r = made(JS_DupValue(ctx_, v));
  return std::move(r.value());
}

// Takes ownership of `v`. Freed slots are reused last-in first-out before the vectors grow.
// Handles are index plus one so that raw 0 never names a slot: the first value gets index 0 and
// handle 1.
el::ValueResult QuickJsScriptValueHost::made(JSValue v) {
  if (JS_IsException(v)) {
    exception_pending_ = true;
    return err(std::string(kThrown));
  }
  std::uint64_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
    slots_[index] = v;
    used_[index] = true;
  } else {
    index = slots_.size();
    slots_.push_back(v);
    used_.push_back(true);
  }
  return el::ScriptValue(this, index + 1);
}

JSValueConst QuickJsScriptValueHost::get(const el::ScriptValue& v) const {
  // Foreign, zero, out-of-range and released handles all read as undefined, so callers see them as
  // the Undefined kind.
  if (v.host() != this || v.raw() == 0 || v.raw() > slots_.size() || !used_[v.raw() - 1]) return JS_UNDEFINED;
  return slots_[v.raw() - 1];
}

JSValue QuickJsScriptValueHost::take_js(el::ScriptValue v) {
  JSValue out = JS_DupValue(ctx_, get(v));
  return out;  // `v` releases its slot as it goes
}

el::ValueResult QuickJsScriptValueHost::make_string(std::string_view text) {
  return made(JS_NewStringLen(ctx_, text.data(), text.size()));
}

el::ValueResult QuickJsScriptValueHost::make_number(double n) {
  // Only integral values in 0..2147483647 become Int32; negatives, -0 (signbit set), fractions and
  // larger values stay Float64. So 7.0 gives Int32 7, while -7.0 and 0.5 give Float64.
  if (std::trunc(n) == n && n >= -2147483648.0 && n <= 2147483647.0 && !std::signbit(n))
    return made(JS_NewInt32(ctx_, static_cast<int32_t>(n)));
  return made(JS_NewFloat64(ctx_, n));
}

el::ValueResult QuickJsScriptValueHost::make_bool(bool b) { return made(JS_NewBool(ctx_, b)); }
el::ValueResult QuickJsScriptValueHost::make_null() { return made(JS_NULL); }
el::ValueResult QuickJsScriptValueHost::make_undefined() { return made(JS_UNDEFINED); }
el::ValueResult QuickJsScriptValueHost::new_object() { return made(JS_NewObject(ctx_)); }

winlayer::Result<void, std::string> QuickJsScriptValueHost::set_property(const el::ScriptValue& object,
                                                                         std::string_view name,
                                                                         el::ScriptValue value) {
  JSValueConst obj = get(object);
  // A foreign or released handle reads as undefined here and is refused like any other non-object.
  if (!JS_IsObject(obj)) return err(std::string("not an object"));
  // An own data property: its place in the key order is where it was first set.
  if (!js_define_named_property(ctx_, obj, std::string(name).c_str(), take_js(std::move(value)))) {
    exception_pending_ = true;
    return err(std::string(kThrown));
  }
  return {};
}

el::ValueResult QuickJsScriptValueHost::array_from_values(std::vector<el::ScriptValue> values) {
  JSValue a = JS_NewArray(ctx_);
  // An allocation failure goes through made() so that the pending-exception flag is set.
  if (JS_IsException(a)) return made(a);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each element is moved out of `values`, and its duplicated reference is handed to the engine
    // call, which consumes it.
    if (JS_DefinePropertyValueUint32(ctx_, a, static_cast<uint32_t>(i), take_js(std::move(values[i])),
                                     JS_PROP_C_W_E) < 0) {
      // The partly filled array is freed; made(JS_EXCEPTION) then flags the pending exception and
      // returns the thrown error.
      JS_FreeValue(ctx_, a);
      return made(JS_EXCEPTION);
    }
  }
  return made(a);
}

// Arrays and functions are tested before the Object fallback because both are objects; a negative
// array-check result falls through to the later tests.
el::ScriptValueKind QuickJsScriptValueHost::kind(const el::ScriptValue& v) {
  JSValueConst j = get(v);
  if (JS_IsUndefined(j)) return el::ScriptValueKind::Undefined;
  if (JS_IsNull(j)) return el::ScriptValueKind::Null;
  if (JS_IsBool(j)) return el::ScriptValueKind::Boolean;
  if (JS_IsNumber(j)) return el::ScriptValueKind::Number;
  if (JS_IsString(j)) return el::ScriptValueKind::String;
  if (JS_IsArray(ctx_, j) > 0) return el::ScriptValueKind::Array;
  if (JS_IsFunction(ctx_, j)) return el::ScriptValueKind::Function;
  return el::ScriptValueKind::Object;
}

std::optional<std::string> QuickJsScriptValueHost::string_of(const el::ScriptValue& v) {
  JSValueConst j = get(v);
  if (!JS_IsString(j)) return std::nullopt;
  auto s = js_value_to_string(ctx_, j);
  // A failed conversion leaves an engine exception, and the flag lets call_host_method surface it.
  if (!s) exception_pending_ = true;
  return s;
}

std::optional<double> QuickJsScriptValueHost::number_of(const el::ScriptValue& v) {
  JSValueConst j = get(v);
  double d = 0;
  // Only values that are already numbers are converted, so no valueOf runs; other kinds give none.
  if (!JS_IsNumber(j) || JS_ToFloat64(ctx_, &d, j) < 0) return std::nullopt;
  return d;
}

std::optional<bool> QuickJsScriptValueHost::bool_of(const el::ScriptValue& v) {
  JSValueConst j = get(v);
  if (!JS_IsBool(j)) return std::nullopt;
  return JS_ToBool(ctx_, j) != 0;
}

winlayer::Result<std::optional<std::uint32_t>, std::string> QuickJsScriptValueHost::array_len(
    const el::ScriptValue& v) {
  JSValueConst j = get(v);
  // A non-array is a success with no length, kept apart from an engine failure while reading
  // length.
  if (JS_IsArray(ctx_, j) <= 0) return std::optional<std::uint32_t>();
  Scoped len(ctx_, JS_GetPropertyStr(ctx_, j, "length"));
  uint32_t n = 0;
  if (len.is_exception() || JS_ToUint32(ctx_, &n, len) < 0) {
    exception_pending_ = true;
    return err(std::string(kThrown));
  }
  return std::optional<std::uint32_t>(n);
}

el::ValueResult QuickJsScriptValueHost::get_index(const el::ScriptValue& array, std::uint32_t index) {
  // Any exception from the read, such as one thrown by a getter, is flagged through made().
  return made(JS_GetPropertyUint32(ctx_, get(array), index));
}

std::string QuickJsScriptValueHost::describe(const el::ScriptValue& v) {
  // Primitives read as the JSON host words them, so refusals say the same on both hosts.
  el::JsonValueHost json;
  // kind() has already checked the type, so the bool and number reads below hold a value.
  switch (kind(v)) {
    case el::ScriptValueKind::Undefined: return "undefined";
    case el::ScriptValueKind::Null: return "null";
    case el::ScriptValueKind::Boolean: return json.describe(json.adopt(*bool_of(v)));
    case el::ScriptValueKind::Number: return json.describe(json.adopt(*number_of(v)));
    case el::ScriptValueKind::String:
      if (auto s = string_of(v)) return json.describe(json.adopt(*s));
      return "a string";
    case el::ScriptValueKind::Array: return "an array";
    case el::ScriptValueKind::Function: return "a function";
    case el::ScriptValueKind::Object: break;
  }
  return "an object";
}

void QuickJsScriptValueHost::release(std::uint64_t raw) {
  // Zero, out-of-range and already released handles are ignored, so a second release of one handle
  // does nothing.
  if (raw == 0 || raw > slots_.size() || !used_[raw - 1]) return;
  JS_FreeValue(ctx_, std::exchange(slots_[raw - 1], JS_UNDEFINED));
  used_[raw - 1] = false;
  free_.push_back(raw - 1);
}

JSValue host_error_to_js(JSContext* ctx, const el::HostError& error) {
  // Kind 0 maps to TypeError, 1 to RangeError and every other kind to plain Error.
  const char* ctor = error.kind == 0 ? "TypeError" : error.kind == 1 ? "RangeError" : "Error";
  return js_new_error(ctx, ctor, error.message);
}

JSValue call_host_method(JSContext* ctx, const el::HostMethodRecord& method, int argc, JSValueConst* argv) {
  // The host lives only for this call; its arguments and any values left in its slots are freed
  // when it goes out of scope.
  QuickJsScriptValueHost host(ctx);
  std::vector<el::ScriptValue> values;
  values.reserve(argc);
  for (int i = 0; i < argc; ++i) values.push_back(host.adopt_dup(argv[i]));
  el::CallArgs args(host, std::move(values));
  // The arguments are already adopted here, and the host's destructor frees them on this early
  // return.
  if (!method.wrapper) return js_throw_internal_error(ctx, method.name + ": no native body");
  auto r = method.wrapper(host, args);
  if (!r) {
    // A script exception met while reading an argument is the one to surface.
    if (host.exception_pending()) return JS_EXCEPTION;
    JSValue e = host_error_to_js(ctx, r.error());
    // If building the error object threw, that exception is already pending and is returned as it
    // is.
    if (JS_IsException(e)) return e;
    return JS_Throw(ctx, e);
  }
  // The result is duplicated out before the host and its slots are destroyed.
  if (auto* v = std::get_if<el::ScriptValue>(&r.value())) return host.take_js(std::move(*v));
  // Otherwise the variant holds a PendingCall, which is passed on with the method name, and the
  // queue produces the return value.
  return queue_pending_call(ctx, std::move(std::get<el::PendingCall>(r.value())), method.name);
}

}  // namespace qev_js
