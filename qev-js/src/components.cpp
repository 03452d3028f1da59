/*
 * Native component elements for scripts: component_function stores a ComponentRecord in the VM's
 * list and returns a script function that keeps only the record's index. Calling it runs
 * native_component_element, which builds a view node with element-prop slots, one list slot, a
 * method handle, event bookkeeping, a render-request handler, an eager props effect, the ref and
 * the children. The handler, effect and method functions are C functions whose data arrays carry
 * the node, props and indexes. type_at looks the record up again on each call. Cleanups registered
 * with the script runtime drop a node's event list and dispose item scopes.
 */
#include "qev-js/src/components.h"

#include "qev-js/src/dom.h"
#include "qev-js/src/dom/node.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/script_state.h"
#include "qev-js/src/state.h"
#include "qev-js/src/value.h"

namespace qev_js::components {

namespace {

using namespace reactive;

// Non-objects and a failing lookup both give false. The lookup also sees inherited properties.
bool has_property(JSContext* ctx, JSValueConst obj, const std::string& name) {
  if (!JS_IsObject(obj)) return false;
  JSAtom atom = JS_NewAtom(ctx, name.c_str());
  int has = JS_HasProperty(ctx, obj, atom);
  JS_FreeAtom(ctx, atom);
  return has > 0;
}

// For example, "press" becomes "onPress". Only an ASCII lowercase first letter is raised, and ""
// gives "on".
std::string handler_prop(const std::string& event) {
  std::string name = "on" + event;
  if (name.size() > 2 && name[2] >= 'a' && name[2] <= 'z') name[2] = char(name[2] - 'a' + 'A');
  return name;
}

// The type a component function is bound to; held for the call.
std::shared_ptr<const ComponentRecord> type_at(JSContext* ctx, uint32_t index) {
  // An index out of range, or a missing VM, gives null. The shared pointer keeps the record alive
  // while the caller uses it.
  VmState* vm = vm_state(ctx);
  return vm && index < vm->components.size() ? vm->components[index] : nullptr;
}

// data[0] is the type index set by component_function. A call without arguments passes undefined
// as props.
JSValue function_call(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  uint32_t index = 0;
  JS_ToUint32(ctx, &index, data[0]);
  return native_component_element(ctx, index, argc > 0 ? argv[0] : JS_UNDEFINED);
}

// component_method_call: data = node, method index, type index.
JSValue method_call(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  uint32_t method = 0, index = 0;
  JS_ToUint32(ctx, &method, data[1]);
  JS_ToUint32(ctx, &index, data[2]);
  auto* st = script_state(ctx);
  auto type = type_at(ctx, index);
  auto node = dom::dom_node_id(ctx, data[0]);
  if (!st || !type || method >= type->methods.size() || !node) return js_throw_type_error(ctx, "qev: not a component");
  const MethodSpec& entry = type->methods[method];
  // Each argument must convert to JSON. The conversion's own exception is dropped and replaced by
  // a TypeError that names the method and the 1-based argument.
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) {
    auto j = json_from_js(ctx, argv[i]);
    if (!j) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return js_throw_type_error(ctx, type->name + "." + entry.name + ": argument " + std::to_string(i + 1) +
                                          " cannot be sent to the component");
    }
    args.push_back(std::move(*j));
  }
  // The change carries a fresh request id. A method without a result returns undefined once the
  // change is pushed. Otherwise the promise's resolving functions are kept under that id in
  // pending_replies.
  uint32_t request = take_request_id(*st);
  if (!dom::dom_push_change(ctx, dom::ComponentCall{*node, request, entry.name, std::move(args)})) return JS_EXCEPTION;
  if (!entry.has_result) return JS_UNDEFINED;
  JSValue funcs[2];
  JSValue promise = JS_NewPromiseCapability(ctx, funcs);
  if (JS_IsException(promise)) return promise;
  st->dom.pending_replies[request] = {funcs[0], funcs[1]};
  return promise;
}

JSValue remove_component_events(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  uint32_t node = 0;
  JS_ToUint32(ctx, &node, data[0]);
  if (auto* st = script_state(ctx)) st->dom.component_events.erase(node);
  return JS_UNDEFINED;
}

// A registry entry is [scope index, scope generation, slot node].
void dispose_item_scope(JSContext* ctx, ScriptReactiveRuntime& rt, JSValueConst entry) {
  // The scope is disposed only if its index is still live with the stored generation. A slot
  // reused by a newer scope is left alone.
  uint32_t index = 0, generation = 0;
  Scoped a(ctx, JS_GetPropertyUint32(ctx, entry, 0));
  Scoped b(ctx, JS_GetPropertyUint32(ctx, entry, 1));
  JS_ToUint32(ctx, &index, a);
  JS_ToUint32(ctx, &generation, b);
  if (rt.live({index, generation})) dispose_script_node_untracked(rt, index);
}

// The registry's cleanup: disposes the scope of every item still rendered.
JSValue dispose_registry(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  // data[0] is the registry. Each string key is disposed and then deleted, so the registry is left
  // empty and a second run does nothing.
  auto* rt = script_runtime(ctx);
  JSPropertyEnum* names = nullptr;
  uint32_t count = 0;
  if (!rt || JS_GetOwnPropertyNames(ctx, &names, &count, data[0], JS_GPN_STRING_MASK) < 0) return JS_UNDEFINED;
  for (uint32_t i = 0; i < count; ++i) {
    Scoped entry(ctx, JS_GetProperty(ctx, data[0], names[i].atom));
    dispose_item_scope(ctx, *rt, entry);
    JS_DeleteProperty(ctx, data[0], names[i].atom, 0);
    JS_FreeAtom(ctx, names[i].atom);
  }
  js_free(ctx, names);
  return JS_UNDEFINED;
}

// component_render_request_handler: data = props, children signal, registry, node, owner.
JSValue render_request(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  // The event carries `name` and `data`. "$children" writes the payload into the children signal
  // (data[1]), which the cond from step 12 watches.
  JSValueConst event = argc > 0 ? argv[0] : JS_UNDEFINED;
  auto name = js_string_property(ctx, event, "name").value_or("");
  Scoped payload(ctx, JS_IsObject(event) ? JS_GetPropertyStr(ctx, event, "data") : JS_UNDEFINED);
  auto* rt = script_runtime(ctx);
  if (name == "$children") {
    if (!JS_IsUndefined(data[1])) write_script_signal_object(ctx, data[1], JS_DupValue(ctx, payload));
    return js_apply_signal_writes(ctx, JS_UNDEFINED);
  }
  if (name == "$render" || name == "$unrender") {
    if (JS_IsUndefined(data[2]) || !rt) return JS_UNDEFINED;
    auto key = js_string_property(ctx, payload, "key").value_or("");
    Scoped old(ctx, JS_GetPropertyStr(ctx, data[2], key.c_str()));
    // A key that is already rendered is torn down first, with its scope disposed, its slot removed
    // and its entry deleted. So "$render" replaces content and "$unrender" only removes it.
    if (JS_IsArray(ctx, old) > 0) {
      dispose_item_scope(ctx, *rt, old);
      Scoped slot(ctx, JS_GetPropertyUint32(ctx, old, 2));
      if (dom::dom_node_id(ctx, slot) && !dom::dom_remove_node(ctx, slot)) return JS_EXCEPTION;
      JSAtom atom = JS_NewAtom(ctx, key.c_str());
      JS_DeleteProperty(ctx, data[2], atom, 0);
      JS_FreeAtom(ctx, atom);
    }
    if (name == "$unrender") return js_apply_signal_writes(ctx, JS_UNDEFINED);
    // `prop` names the render function on the props. A non-function ends here, after any old item
    // was removed.
    auto prop = js_string_property(ctx, payload, "prop").value_or("");
    Scoped render(ctx, JS_GetPropertyStr(ctx, data[0], prop.c_str()));
    if (render.is_exception()) return JS_EXCEPTION;
    if (!JS_IsFunction(ctx, render)) return JS_UNDEFINED;
    Scoped item(ctx, JS_GetPropertyStr(ctx, payload, "item"));
    Scoped slot(ctx, dom::dom_new_node(ctx, dom::kSlot));
    Scoped slot_name(ctx, JS_NewString(ctx, key.c_str()));
    if (slot.is_exception() || !dom::dom_set_node_prop(ctx, slot, "componentSlot", slot_name)) return JS_EXCEPTION;
    // The new scope becomes the owner while the render function runs untracked. What it creates
    // then belongs to the item scope and dies with it. The owner is restored before failures are
    // checked.
    uint32_t scope = new_script_scope(*rt);
    SavedOwner saved = save_script_owner(*rt);
    rt->owner = scope;
    JSValueConst a[1] = {item.get()};
    Scoped content(ctx, call_script_untracked(ctx, render, a[0]));
    bool ok = !content.is_exception() && dom::dom_insert_children(ctx, slot, content, JS_UNDEFINED);
    restore_script_owner(*rt, saved);
    JSValue entry = JS_NewArray(ctx);
    JS_SetPropertyUint32(ctx, entry, 0, JS_NewInt64(ctx, scope));
    // The generation lets dispose_item_scope tell this scope from a later reuse of its index. It
    // is 0 when the index is not a node.
    JS_SetPropertyUint32(ctx, entry, 1, JS_NewInt64(ctx, rt->is_node(scope) ? rt->nodes[scope].generation : 0));
    JS_SetPropertyUint32(ctx, entry, 2, JS_DupValue(ctx, slot));
    // The entry is stored even when rendering failed, so the scope is still disposed on a later
    // unrender or registry cleanup.
    JS_SetPropertyStr(ctx, data[2], key.c_str(), entry);
    if (!ok || !dom::dom_insert_before(ctx, data[3], slot, JS_UNDEFINED)) return JS_EXCEPTION;
    return js_apply_signal_writes(ctx, JS_UNDEFINED);
  }
  // Any other event goes to the matching handler prop. For example, "change" calls
  // props.onChange(payload) and returns its result.
  Scoped handler(ctx, JS_GetPropertyStr(ctx, data[0], handler_prop(name).c_str()));
  if (handler.is_exception()) return JS_EXCEPTION;
  if (!JS_IsFunction(ctx, handler)) return JS_UNDEFINED;
  JSValueConst a[1] = {payload.get()};
  return JS_Call(ctx, handler, JS_UNDEFINED, 1, a);
}

// component_props_effect: data = node, props, cache, type index.
JSValue props_effect(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  uint32_t index = 0;
  JS_ToUint32(ctx, &index, data[3]);
  auto type = type_at(ctx, index);
  if (!type) return JS_UNDEFINED;
  struct Sent {
    std::string name;
    const PropSpec* entry;
  };
  std::vector<Sent> names;
  for (const auto& p : type->props)
    if (p.kind == PropSpecKind::Value || p.kind == PropSpecKind::Render) names.push_back({p.name, &p});
  for (const char* common : common_element_props()) names.push_back({common, nullptr});
  uint32_t slot = 0;
  for (const auto& [name, entry] : names) {
    Scoped value(ctx, JS_GetPropertyStr(ctx, data[1], name.c_str()));
    if (value.is_exception()) return JS_EXCEPTION;
    Scoped cached(ctx, JS_GetPropertyUint32(ctx, data[2], slot));
    bool same = js_strict_equal(ctx, cached, value);
    JS_SetPropertyUint32(ctx, data[2], slot++, JS_DupValue(ctx, value));
    if (same) continue;
    // A prop with a converter has its non-function values passed through JSON, then the converter,
    // then back to a script value. A converter error becomes "Type.prop: " followed by the error,
    // and functions are sent unchanged.
    if (entry && entry->convert && !JS_IsFunction(ctx, value)) {
      auto json = json_from_js(ctx, value);
      if (!json) return JS_EXCEPTION;
      auto converted = entry->convert(*json);
      if (!converted.ok())
        return js_throw_type_error(ctx, type->name + "." + name + ": " + converted.error());
      JSValue shaped = json_to_js(ctx, converted.value());
      Scoped held(ctx, shaped);
      if (!dom::dom_set_node_prop(ctx, data[0], name, shaped)) return JS_EXCEPTION;
      continue;
    }
    if (!dom::dom_set_node_prop(ctx, data[0], name, value)) return JS_EXCEPTION;
  }
  return JS_UNDEFINED;
}

// Wraps `fn` with its data in a script function and registers it as a cleanup of the script
// runtime.
bool register_cleanup(JSContext* ctx, JSCFunctionData* fn, int count, JSValue* data) {
  JSValue f = JS_NewCFunctionData(ctx, fn, 0, 0, count, data);
  if (JS_IsException(f)) return false;
  register_script_cleanup(*script_runtime(ctx), f);
  return true;
}

// The list built from the list props; a node that carries them until the script list of
// the list module takes its place.
JSValue script_list_from_props(JSContext* ctx, JSValueConst list_props) {
  // A scroll node that takes the list props as element props.
  JSValue node = dom::dom_new_node(ctx, dom::kScroll);
  if (JS_IsException(node)) return node;
  if (!dom::dom_apply_element_props(ctx, node, list_props, false)) {
    JS_FreeValue(ctx, node);
    return JS_EXCEPTION;
  }
  return node;
}

}  // namespace

const std::vector<const char*>& list_prop_names() {
  static const std::vector<const char*> names = {
      "each",       "children", "keyExtractor", "stickyHeaderIndices", "initialScrollIndex",
      "onViewableItemsChange", "viewabilityConfig", "refreshing", "onRefresh", "onLoadMore",
      "loadMoreThreshold", "header", "footer", "empty"};
  return names;
}

const std::vector<const char*>& common_element_props() {
  static const std::vector<const char*> names = {"class",      "classList",        "style",         "activeStyle",
                                                 "hoverStyle", "focusStyle",       "focusWithinStyle",
                                                 "disabledStyle", "testID",        "onLayout"};
  return names;
}

// The new record's index is its position in the VM's list. It is stored as an int32 when it fits,
// otherwise as a float64. The function's `name` is set to the type name.
JSValue component_function(JSContext* ctx, std::shared_ptr<const ComponentRecord> type) {
  VmState* vm = vm_state(ctx);
  if (!vm) return js_throw_internal_error(ctx, "native module table is not installed");
  std::string name = type->name;
  vm->components.push_back(std::move(type));
  double position = double(vm->components.size() - 1);
  JSValue index = position <= 2147483647.0 ? JS_NewInt32(ctx, int32_t(position)) : JS_NewFloat64(ctx, position);
  JSValue fn = JS_NewCFunctionData(ctx, function_call, 1, 0, 1, &index);
  if (!JS_IsException(fn)) JS_DefinePropertyValueStr(ctx, fn, "name", JS_NewString(ctx, name.c_str()), JS_PROP_CONFIGURABLE);
  return fn;
}

JSValue native_component_element(JSContext* ctx, uint32_t index, JSValueConst props) {
  auto* st = script_state(ctx);
  auto* rt = script_runtime(ctx);
  std::shared_ptr<const ComponentRecord> type = type_at(ctx, index);
  if (!st || !rt || !type) return js_throw_type_error(ctx, "qev: not a component");

  // 1-2. The component node.
  Scoped node(ctx, dom::dom_new_node(ctx, dom::kView));
  if (node.is_exception()) return JS_EXCEPTION;
  // anchor ends up as the first slot or list node. Children are inserted before it in step 12, so
  // they come ahead of every slot.
  uint32_t node_id = *dom::dom_node_id(ctx, node);
  Scoped short_name(ctx, JS_NewString(ctx, type->name.c_str()));
  if (!dom::dom_set_node_prop(ctx, node, "component", short_name)) return JS_EXCEPTION;

  // 3. One slot node per element prop present, in table order.
  Value anchor;
  auto remember_anchor = [&](JSValueConst n) {
    if (!anchor) anchor = Value::dup(ctx, n);
  };
  // Only element props that are present get a slot, each filled from a getter of that prop.
  for (const auto& p : type->props) {
    if (p.kind != PropSpecKind::Element || !has_property(ctx, props, p.name)) continue;
    Scoped slot(ctx, dom::dom_new_node(ctx, dom::kView));
    Scoped slot_name(ctx, JS_NewString(ctx, p.name.c_str()));
    if (slot.is_exception() || !dom::dom_set_node_prop(ctx, slot, "componentSlot", slot_name)) return JS_EXCEPTION;
    Scoped getter(ctx, dom::props_getter(ctx, props, p.name.c_str()));
    if (getter.is_exception() || !dom::dom_insert_children(ctx, slot, getter, JS_UNDEFINED) ||
        !dom::dom_insert_before(ctx, node, slot, JS_UNDEFINED))
      return JS_EXCEPTION;
    remember_anchor(slot);
  }

  // 4. The list slot.
  for (const auto& p : type->props) {
    if (p.kind != PropSpecKind::List) continue;
    Scoped list_props(ctx, JS_NewObject(ctx));
    if (list_props.is_exception()) return JS_EXCEPTION;
    for (const char* name : list_prop_names()) {
      if (!has_property(ctx, props, name)) continue;
      Scoped getter(ctx, dom::props_getter(ctx, props, name));
      if (getter.is_exception()) return JS_EXCEPTION;
      JSAtom atom = JS_NewAtom(ctx, name);
      int r = JS_DefinePropertyGetSet(ctx, list_props, atom, JS_DupValue(ctx, getter), JS_UNDEFINED,
                                      JS_PROP_ENUMERABLE | JS_PROP_CONFIGURABLE);
      JS_FreeAtom(ctx, atom);
      if (r < 0) return JS_EXCEPTION;
    }
    Scoped list(ctx, script_list_from_props(ctx, list_props));
    Scoped slot_name(ctx, JS_NewString(ctx, p.name.c_str()));
    if (list.is_exception() || !dom::dom_set_node_prop(ctx, list, "componentSlot", slot_name) ||
        !dom::dom_insert_before(ctx, node, list, JS_UNDEFINED))
      return JS_EXCEPTION;
    remember_anchor(list);
    break;
  }

  // 5. The method handle.
  Value handle;
  // The handle exists only for types with methods. It exposes `node` and one function per method,
  // whose length is the method's param count and whose data is node, method index and type index.
  if (!type->methods.empty()) {
    JSValue h = JS_NewObject(ctx);
    if (JS_IsException(h)) return JS_EXCEPTION;
    handle = Value(ctx, h);
    if (!js_define_named_property(ctx, h, "node", JS_DupValue(ctx, node))) return JS_EXCEPTION;
    for (uint32_t m = 0; m < type->methods.size(); ++m) {
      JSValue data[3] = {node.get(), JS_NewInt64(ctx, m), JS_NewInt64(ctx, index)};
      JSValue fn = JS_NewCFunctionData(ctx, method_call, int(type->methods[m].params), 0, 3, data);
      if (JS_IsException(fn)) return JS_EXCEPTION;
      JS_DefinePropertyValueStr(ctx, fn, "name", JS_NewString(ctx, type->methods[m].name.c_str()), JS_PROP_CONFIGURABLE);
      if (!js_define_named_property(ctx, h, type->methods[m].name.c_str(), fn)) return JS_EXCEPTION;
    }
  }

  // 6. Events whose handler props are present.
  std::vector<std::string> events;
  // Only events whose handler prop is present are listed under the node id. A cleanup erases that
  // list.
  for (const auto& e : type->events)
    if (has_property(ctx, props, handler_prop(e.name))) events.push_back(e.name);
  if (!events.empty()) {
    st->dom.component_events[node_id] = events;
    JSValue id = JS_NewInt64(ctx, node_id);
    if (!register_cleanup(ctx, remove_component_events, 1, &id)) return JS_EXCEPTION;
  }

  // 7. Deferred children wait for the native side.
  bool has_children_entry = false;
  for (const auto& p : type->props) has_children_entry = has_children_entry || p.kind == PropSpecKind::Children;
  bool has_children = has_children_entry && has_property(ctx, props, "children");
  Value children_signal;
  // When the type defers children, the signal starts false. Children then stay hidden until a
  // "$children" event writes a truthy payload.
  if (type->defer_children && has_children) {
    JSValue s = js_create_signal(ctx, JS_FALSE);
    if (JS_IsException(s)) return JS_EXCEPTION;
    children_signal = Value(ctx, s);
  }

  // 8. The item registry of render-function props.
  bool any_render = false;
  for (const auto& p : type->props)
    any_render = any_render || (p.kind == PropSpecKind::Render && has_property(ctx, props, p.name));
  Value registry;
  if (any_render) {
    JSValue r = JS_NewObject(ctx);
    if (JS_IsException(r)) return JS_EXCEPTION;
    registry = Value(ctx, r);
    JSValue data = r;
    if (!register_cleanup(ctx, dispose_registry, 1, &data)) return JS_EXCEPTION;
  }

  // 9. The render-request handler.
  if (!events.empty() || children_signal || any_render) {
    JSValue data[5] = {JS_IsObject(props) ? props : JS_UNDEFINED, children_signal.get(), registry.get(), node.get(),
                       JS_NewInt64(ctx, rt->owner)};
    JSValue handler = JS_NewCFunctionData(ctx, render_request, 1, 0, 5, data);
    if (JS_IsException(handler)) return JS_EXCEPTION;
    qev_js::dom_set_event_handler(ctx, node_id, qev_js::kEventNativeEvent, handler);
  }

  // 10. The props effect.
  {
    // The function's data holds its own reference to the cache, so the local one is freed. The
    // effect is created as an eager computation and runs its body at once.
    JSValue cache = JS_NewArray(ctx);
    if (JS_IsException(cache)) return JS_EXCEPTION;
    JSValue data[4] = {node.get(), JS_IsObject(props) ? props : JS_UNDEFINED, cache, JS_NewInt64(ctx, index)};
    JSValue body = JS_NewCFunctionData(ctx, props_effect, 0, 0, 4, data);
    JS_FreeValue(ctx, cache);
    if (JS_IsException(body)) return JS_EXCEPTION;
    create_script_computation(*rt, ScriptNodeKind::Eager, body, JS_UNDEFINED);
  }

  // 11. The ref gets the handle, or the node for a type without methods.
  if (JS_IsObject(props)) {
    Scoped ref(ctx, JS_GetPropertyStr(ctx, props, "ref"));
    if (ref.is_exception()) return JS_EXCEPTION;
    if (JS_IsFunction(ctx, ref)) {
      JSValueConst target = type->methods.empty() ? node.get() : handle.get();
      if (!dom::assign_ref(ctx, ref, target)) return JS_EXCEPTION;
    }
  }

  // 12. Children, always before the slot nodes.
  if (has_children) {
    Scoped getter(ctx, dom::props_getter(ctx, props, "children"));
    if (getter.is_exception()) return JS_EXCEPTION;
    Scoped none(ctx, JS_UNDEFINED);
    // With deferred children, a cond shows the children getter only while the signal is true.
    // Otherwise a memo of the getter is inserted directly.
    Scoped content(ctx, children_signal ? dom::cond(ctx, children_signal.get(), getter, none)
                                        : js_create_memo(ctx, getter, false));
    if (content.is_exception() || !dom::dom_insert_children(ctx, node, content, anchor.get())) return JS_EXCEPTION;
  }
  return js_apply_signal_writes(ctx, node.release());
}

}  // namespace qev_js::components
