/*
 * Serves the native-module lookup and the BackHandler and host listener objects for a VM.
 * Listeners live in the VmState lists back_listeners and host_listeners, with ids from one shared
 * counter. The first listener added to a list installs a root-node event handler (on_back_press or
 * on_host), and the unsubscribe function that empties the list removes it again. nativeModule
 * builds an export object from the app's UI sets and caches it per specifier, while
 * platform_object builds its object from the host-module sets at the front of the same ui_sets
 * array.
 */
#include "qev-js/src/platform_modules.h"

#include <algorithm>

#include "qev-js/src/dom.h"
#include "qev-js/src/host.h"
#include "qev-js/src/host_channel.h"
#include "qev-js/src/modules.h"
#include "qev-js/src/state.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

// Node id that the back-press and host event handlers are attached to.
constexpr uint32_t kRootNode = 1;

uint32_t next_listener_id(VmState& st) {
  st.listener_counter += 1;  // wraps after 4294967295
  return st.listener_counter;
}

// Reads the id stored as the unsubscribe function's data. Anything not positive (NaN, 0 or a
// failed conversion) gives 0, fractions are dropped (3.7 gives 3), and values from 4294967295 up
// give 4294967295.
uint32_t id_from_data(JSContext* ctx, JSValueConst v) {
  double d = 0;
  if (JS_ToFloat64(ctx, &d, v) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 0;
  }
  if (!(d > 0)) return 0;
  if (d >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(d);
}

// Removes the listener with `id` from `list`; true when the list became empty.
template <class List>
bool remove_listener(List& list, uint32_t id, bool& found) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& l) { return l.id == id; });
  found = it != list.end();
  if (!found) return false;
  // The removed listener is kept until return, so its value is released only after the list is
  // already updated.
  auto gone = std::move(*it);
  list.erase(it);
  return list.empty();
}

// The unsubscribe function of a listener; magic 0 for the BackHandler list, 1 for host.
JSValue unsubscribe(JSContext* ctx, JSValueConst, int, JSValueConst*, int magic, JSValue* data) {
  VmState* st = vm_state(ctx);
  if (!st) return JS_UNDEFINED;
  bool found = false;
  uint32_t id = id_from_data(ctx, data[0]);
  bool emptied = magic == 0 ? remove_listener(st->back_listeners, id, found)
                            : remove_listener(st->host_listeners, id, found);
  // Only the call that removed the last listener clears the root handler; a second call of the
  // same unsubscribe finds nothing and changes nothing.
  if (emptied && found)
    dom_set_event_handler(ctx, kRootNode, magic == 0 ? kEventBackPress : kEventHost, JS_UNDEFINED);
  return JS_UNDEFINED;
}

JSValue unsubscribe_function(JSContext* ctx, int list, uint32_t id) {
  JSValue data = JS_NewUint32(ctx, id);
  return JS_NewCFunctionData(ctx, unsubscribe, 0, list, 1, &data);
}

JSValue on_back_press(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  VmState* st = vm_state(ctx);
  if (!st) return JS_UNDEFINED;
  // Listeners are copied first, newest first, so a listener that unsubscribes while running does
  // not disturb the loop.
  std::vector<Value> listeners;
  for (auto it = st->back_listeners.rbegin(); it != st->back_listeners.rend(); ++it)
    listeners.push_back(it->listener);
  for (auto& l : listeners) {
    JSValue r = JS_Call(ctx, l.get(), JS_UNDEFINED, 0, nullptr);
    if (JS_IsException(r)) return r;
    int truthy = JS_ToBool(ctx, r);
    JS_FreeValue(ctx, r);
    // A truthy return marks the press handled and stops both the loop and the platform Back
    // request.
    if (truthy > 0) return JS_UNDEFINED;
  }
  // The state is read again after running script.
  st = vm_state(ctx);
  if (!st) return JS_UNDEFINED;
  HostState& host = *st->host;
  // Back requests share the host's count_limit_1 cap. Reaching it records the first stop reason
  // and throws a RangeError instead of queuing.
  if (host.platform_requests.size() >= host.limits.count_limit_1) {
    std::string message = "the app made more than " + std::to_string(host.limits.count_limit_1) +
                          " changes at once and was stopped";
    if (!host.stop_reason) host.stop_reason = message;
    return js_throw_range_error(ctx, message);
  }
  host.platform_requests.push_back({kRootNode, PlatformRequest::Back});
  return JS_UNDEFINED;
}

JSValue on_host(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  VmState* st = vm_state(ctx);
  if (!st || argc < 1) return JS_UNDEFINED;
  // Only messages whose type is the string "event" and whose event is a string reach listeners;
  // anything else is ignored.
  if (js_string_property(ctx, argv[0], "type") != std::optional<std::string>("event")) return JS_UNDEFINED;
  auto event = js_string_property(ctx, argv[0], "event");
  if (!event) return JS_UNDEFINED;
  Scoped payload(ctx, JS_GetPropertyStr(ctx, argv[0], "payload"));
  if (payload.is_exception()) return JS_EXCEPTION;
  std::vector<Value> listeners;
  for (const auto& l : st->host_listeners)
    if (l.event == *event) listeners.push_back(l.listener);
  std::optional<Value> remembered;
  // Every listener for the event runs even when one throws, and the first error is rethrown
  // afterwards. An uncatchable error instead stops the loop and is the one rethrown.
  for (auto& l : listeners) {
    JSValue arg = payload.get();
    JSValue r = JS_Call(ctx, l.get(), JS_UNDEFINED, 1, &arg);
    if (!JS_IsException(r)) {
      JS_FreeValue(ctx, r);
      continue;
    }
    Value error(ctx, JS_GetException(ctx));
    if (JS_IsUncatchableError(ctx, error.get())) {
      remembered = std::move(error);
      break;
    }
    if (!remembered) remembered = std::move(error);
  }
  if (!remembered) return JS_UNDEFINED;
  // The error object keeps its uncatchable mark when thrown again.
  return JS_Throw(ctx, remembered->take());
}

// Installs a root handler when the list was empty before the new listener.
JSValue ensure_root_handler(JSContext* ctx, bool was_empty, uint8_t kind, JSCFunction* fn,
                            const char* name, int length) {
  if (!was_empty) return JS_UNDEFINED;
  JSValue handler = JS_NewCFunction(ctx, fn, name, length);
  if (JS_IsException(handler)) return handler;
  dom_set_event_handler(ctx, kRootNode, kind, handler);  // skipped without a root element
  return JS_UNDEFINED;
}

JSValue back_handler_on(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  VmState* st = vm_state(ctx);
  if (!st) return JS_UNDEFINED;
  auto event = js_value_to_string(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
  // A failed string conversion falls through to the same TypeError as any name other than "press".
  if (!event) JS_FreeValue(ctx, JS_GetException(ctx));
  if (event != std::optional<std::string>("press"))
    return js_throw_type_error(ctx, "BackHandler.on: the event is \"press\"");
  if (argc < 2 || !JS_IsFunction(ctx, argv[1])) return js_throw_type_error(ctx, "BackHandler.on: a function");
  uint32_t id = next_listener_id(*st);
  bool was_empty = st->back_listeners.empty();
  // The listener function gets its own reference, released when unsubscribe erases it.
  st->back_listeners.push_back({id, Value::dup(ctx, argv[1])});
  JSValue r = ensure_root_handler(ctx, was_empty, kEventBackPress, on_back_press, "onBackPress", 0);
  if (JS_IsException(r)) return r;
  JSValue unsubscribe = unsubscribe_function(ctx, 0, id);
  if (JS_IsException(unsubscribe)) return unsubscribe;
  // The unsubscribe function is also handed to track_disposer with a second reference; host.on's
  // is not.
  track_disposer(ctx, JS_DupValue(ctx, unsubscribe));
  return unsubscribe;
}

JSValue host_on(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  VmState* st = vm_state(ctx);
  if (!st) return JS_UNDEFINED;
  auto event = js_value_to_string(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
  if (!event) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return js_throw_type_error(ctx, "host.on: an event name");
  }
  if (argc < 2 || !JS_IsFunction(ctx, argv[1])) return js_throw_type_error(ctx, "host.on: a function");
  uint32_t id = next_listener_id(*st);
  bool was_empty = st->host_listeners.empty();
  // Each listener keeps the event name it was registered for, and on_host matches it exactly.
  st->host_listeners.push_back({*event, Value::dup(ctx, argv[1]), id});
  JSValue r = ensure_root_handler(ctx, was_empty, kEventHost, on_host, "onHost", 1);
  if (JS_IsException(r)) return r;
  return unsubscribe_function(ctx, 1, id);
}

// A new object with the functions of a module of the runtime's host-module sets, or an
// empty object; then `on`.
JSValue platform_object(JSContext* ctx, const char* set_name, const char* module_name, JSCFunction* on) {
  Scoped obj(ctx, JS_NewObject(ctx));
  if (obj.is_exception()) return JS_EXCEPTION;
  VmState* st = vm_state(ctx);
  if (st) {
    // Only the first host_module_count entries of ui_sets are host-module sets. The search stops
    // at the first set whose specifier and module name both match.
    for (size_t i = 0; i < st->modules.host_module_count; ++i) {
      const auto& set = st->modules.ui_sets[i];
      if (set.effective_specifier() != set_name) continue;
      if (auto m = set.module_named(module_name)) {
        for (size_t k = 0; k < m->functions.size(); ++k) {
          JSValue fn = module_member_function(ctx, m, k);
          if (JS_IsException(fn) ||
              !js_define_named_property(ctx, obj, m->functions[k].name.c_str(), fn))
            return JS_EXCEPTION;
        }
        break;
      }
    }
  }
  // An object is returned even when no set matches; it then holds only "on".
  if (!js_define_named_property(ctx, obj, "on", JS_NewCFunction(ctx, on, "on", 2))) return JS_EXCEPTION;
  return obj.release();
}

}  // namespace

std::string native_module_refusal(const std::string& specifier) {
  return "nativeModule: nothing is registered under \"" + specifier +
         "\"; the embedding app registers its functions as a UI set of that name (`Registry::ui_set(\"" +
         specifier + "\")` in its engines' UI sets)";
}

JSValue native_module_fn(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto specifier = js_value_to_string(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
  if (!specifier) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return js_throw_type_error(ctx, "nativeModule: a specifier string");
  }
  VmState* st = vm_state(ctx);
  if (!st) return js_throw_internal_error(ctx, "native module table is not installed");
  // A cached object is returned with a new reference, so repeated calls with one specifier give
  // the same object.
  for (const auto& [name, value] : st->native_module_cache)
    if (name == *specifier) return value.dup_value();
  std::vector<ExportItem> items;
  bool matched = false;
  // Specifiers that table_module recognises are never looked up among the UI sets and so are
  // refused. Otherwise the items of every app set with that specifier are gathered.
  if (!table_module(*specifier)) {
    auto& sets = st->modules.ui_sets;
    for (size_t i = st->modules.host_module_count; i < sets.size(); ++i) {
      if (sets[i].effective_specifier() != *specifier) continue;
      matched = true;
      ui_set_export_items(sets[i], items);
    }
  }
  if (!matched) {
    // A specifier holding a NUL character is refused with an empty message.
    if (specifier->find('\0') != std::string::npos) return js_throw_reference_error(ctx, "");
    return js_throw_reference_error(ctx, native_module_refusal(*specifier));
  }
  drop_duplicate_names(items);
  auto def = default_flat_module(items);
  Scoped obj(ctx, JS_NewObject(ctx));
  if (obj.is_exception()) return JS_EXCEPTION;
  for (const auto& item : items) {
    JSValue v = export_item_value(ctx, st->modules, *specifier, def, item);
    if (JS_IsException(v)) return JS_EXCEPTION;
    if (JS_DefinePropertyValueStr(ctx, obj, item.name.c_str(), v, JS_PROP_C_W_E) < 0) return JS_EXCEPTION;
  }
  // vm_state is read again after building the exports, before caching.
  st = vm_state(ctx);
  if (st) st->native_module_cache.emplace_back(*specifier, Value::dup(ctx, obj.get()));
  return obj.release();
}

JSValue back_handler_value(JSContext* ctx, const char*, const NativeExport&) {
  return platform_object(ctx, "qev/mobile", "BackHandler", back_handler_on);
}

JSValue host_value(JSContext* ctx, const char*, const NativeExport&) {
  JSValue obj = platform_object(ctx, "qev", "host", host_on);
  return JS_IsException(obj) ? obj : host_channel_install(ctx, obj);
}

}  // namespace qev_js
