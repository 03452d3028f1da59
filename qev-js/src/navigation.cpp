#include "qev-js/src/navigation.h"

#include <cmath>
#include <optional>
#include <vector>

#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

using reactive::js_apply_signal_writes;
using reactive::peek_script_signal_object;
using reactive::write_script_signal_object;

enum StackMethod { kPush = 0, kPop = 1, kPopToRoot = 2, kReplace = 3, kSetRoutes = 4, kRemove = 5 };

JSValue new_entry(JSContext* ctx, JSValueConst route) {
  JSValue entry = JS_NewObject(ctx);
  if (JS_IsException(entry)) return entry;
  if (JS_DefinePropertyValueStr(ctx, entry, "route", JS_DupValue(ctx, route), JS_PROP_C_W_E) < 0) {
    JS_FreeValue(ctx, entry);
    return JS_EXCEPTION;
  }
  return entry;
}

enum class Read { NotArray, Ok, Failed };

// The elements of an array value as new references; Failed leaves the exception pending.
Read array_elements(JSContext* ctx, JSValueConst array, std::vector<Value>& out) {
  int is = JS_IsArray(ctx, array);
  if (is < 0) return Read::Failed;
  if (is == 0) return Read::NotArray;
  uint32_t length = 0;
  Scoped len(ctx, JS_GetPropertyStr(ctx, array, "length"));
  if (len.is_exception() || JS_ToUint32(ctx, &length, len) < 0) return Read::Failed;
  for (uint32_t i = 0; i < length; ++i) {
    JSValue v = JS_GetPropertyUint32(ctx, array, uint32_t(i));
    if (JS_IsException(v)) return Read::Failed;
    out.emplace_back(ctx, v);
  }
  return Read::Ok;
}

JSValue array_of(JSContext* ctx, const std::vector<Value>& values) {
  JSValue array = JS_NewArray(ctx);
  if (JS_IsException(array)) return array;
  for (uint32_t i = 0; i < values.size(); ++i) {
    if (JS_DefinePropertyValueUint32(ctx, array, i, values[i].dup_value(), JS_PROP_C_W_E) < 0) {
      JS_FreeValue(ctx, array);
      return JS_EXCEPTION;
    }
  }
  return array;
}

// Entries for each route of an array; none (exception pending) when one cannot be made.
std::optional<std::vector<Value>> entries_for(JSContext* ctx, const std::vector<Value>& routes) {
  std::vector<Value> entries;
  for (const auto& r : routes) {
    JSValue e = new_entry(ctx, r.get());
    if (JS_IsException(e)) return std::nullopt;
    entries.emplace_back(ctx, e);
  }
  return entries;
}

bool route_equals(JSContext* ctx, JSValueConst entry, JSValueConst route) {
  if (!JS_IsObject(entry)) return false;
  Scoped r(ctx, JS_GetPropertyStr(ctx, entry, "route"));
  if (r.is_exception()) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  return reactive::js_strict_equal(ctx, r, route);
}

// data[0]: the entries signal.
JSValue nav_stack_method(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic, JSValue* data) {
  JSValueConst arg = argc > 0 ? argv[0] : JS_UNDEFINED;
  Value signal = Value::dup(ctx, data[0]);
  std::vector<Value> entries;
  if (array_elements(ctx, peek_script_signal_object(ctx, signal.get()), entries) == Read::Failed) return JS_EXCEPTION;
  switch (magic) {
    case kPush:
    case kReplace: {
      if (magic == kReplace && !entries.empty()) entries.pop_back();
      JSValue e = new_entry(ctx, arg);
      if (JS_IsException(e)) return e;
      entries.emplace_back(ctx, e);
      break;
    }
    case kPop: {
      double n = 1;
      if (!JS_IsUndefined(arg) && JS_ToFloat64(ctx, &n, arg) < 0) return JS_EXCEPTION;
      if (std::isnan(n) || n < 0) n = 0;
      size_t removable = entries.empty() ? 0 : entries.size() - 1;
      size_t count = n >= double(removable) ? removable : size_t(n);
      entries.resize(entries.size() - count);
      break;
    }
    case kPopToRoot:
      if (entries.size() > 1) entries.resize(1);
      break;
    case kSetRoutes: {
      std::vector<Value> routes;
      if (array_elements(ctx, arg, routes) == Read::Failed) return JS_EXCEPTION;
      auto made = entries_for(ctx, routes);
      if (!made) return JS_EXCEPTION;
      entries = std::move(*made);
      break;
    }
    case kRemove:
      for (size_t i = 0; i < entries.size(); ++i) {
        if (route_equals(ctx, entries[i].get(), arg)) {
          entries.erase(entries.begin() + long(i));
          break;
        }
      }
      break;
  }
  JSValue array = array_of(ctx, entries);
  if (JS_IsException(array)) return array;
  write_script_signal_object(ctx, signal.get(), array);
  return js_apply_signal_writes(ctx, JS_UNDEFINED);
}

// The computed routes of a stack: data[0] is the entries signal, read tracked.
JSValue nav_stack_routes(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  Scoped entries(ctx, JS_Call(ctx, data[0], JS_UNDEFINED, 0, nullptr));
  if (entries.is_exception()) return JS_EXCEPTION;
  std::vector<Value> list;
  if (array_elements(ctx, entries, list) == Read::Failed) return JS_EXCEPTION;
  std::vector<Value> routes;
  for (const auto& e : list) {
    JSValue r = JS_IsObject(e.get()) ? JS_GetPropertyStr(ctx, e.get(), "route") : JS_UNDEFINED;
    if (JS_IsException(r)) return r;
    routes.emplace_back(ctx, r);
  }
  return array_of(ctx, routes);
}

JSValue not_yet(JSContext* ctx, const char* name) {
  return js_throw_internal_error(ctx, std::string("qev: `") + name + "` is not available yet");
}

}  // namespace

JSValue js_create_nav_stack(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  std::vector<Value> routes;
  Read read = array_elements(ctx, argc > 0 ? argv[0] : JS_UNDEFINED, routes);
  if (read == Read::Failed) return JS_EXCEPTION;
  if (read == Read::NotArray) return js_throw_type_error(ctx, "createNavStack: an array of routes");
  auto entries = entries_for(ctx, routes);
  if (!entries) return JS_EXCEPTION;
  Scoped initial(ctx, array_of(ctx, *entries));
  if (initial.is_exception()) return JS_EXCEPTION;
  Scoped signal(ctx, reactive::js_create_signal(ctx, initial));
  if (signal.is_exception()) return JS_EXCEPTION;
  Scoped stack(ctx, JS_NewObject(ctx));
  if (stack.is_exception()) return JS_EXCEPTION;
  static const std::pair<const char*, int> methods[] = {{"push", 1},    {"pop", 1},      {"popToRoot", 0},
                                                        {"replace", 1}, {"setRoutes", 1}, {"remove", 1}};
  for (int code = kPush; code <= kRemove; ++code) {
    JSValue data = signal.get();
    JSValue fn = JS_NewCFunctionData(ctx, nav_stack_method, methods[code].second, code, 1, &data);
    if (JS_IsException(fn) || !js_define_named_property(ctx, stack, methods[code].first, fn)) return JS_EXCEPTION;
  }
  JSValue data = signal.get();
  Scoped compute(ctx, JS_NewCFunctionData(ctx, nav_stack_routes, 0, 0, 1, &data));
  if (compute.is_exception()) return JS_EXCEPTION;
  JSValue routes_memo = reactive::js_create_memo(ctx, compute, false);
  if (JS_IsException(routes_memo) || !js_define_named_property(ctx, stack, "routes", routes_memo)) return JS_EXCEPTION;
  if (JS_DefinePropertyValueStr(ctx, stack, "__qevEntries", JS_DupValue(ctx, signal), 0) < 0) return JS_EXCEPTION;
  return js_apply_signal_writes(ctx, stack.release());
}

JSValue js_nav_stack(JSContext* ctx, JSValueConst, int, JSValueConst*) { return not_yet(ctx, "NavStack"); }
JSValue js_nav_page(JSContext* ctx, JSValueConst, int, JSValueConst*) { return not_yet(ctx, "NavPage"); }
JSValue js_dialog(JSContext* ctx, JSValueConst, int, JSValueConst*) { return not_yet(ctx, "Dialog"); }

}  // namespace qev_js
