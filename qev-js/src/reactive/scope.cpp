/*
 * Native closures that build element nodes for components, list slots and modal headers, run a
 * modal close step, and mount a component into a target node. Each closure returns a new reference
 * to the node it made, or JS_EXCEPTION, and Scoped releases any partial work on an early return.
 * js_mount runs mount_body inside a new script scope under the current owner, then disposes that
 * scope if mounting threw. modal_header and mount_body clear the runtime's observer around engine
 * calls, so building nodes subscribes no running computation.
 */
#include "qev-js/src/reactive/scope.h"

#include <cmath>

#include "qev-js/src/dom/node.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/value.h"

namespace qev_js::reactive {

namespace {

// list_slot_renderer: data = the list's props, the prop name. A function prop is called.
JSValue list_slot_renderer(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  // data[1] is turned into an atom for the lookup. The read value is returned as it is, with
  // ownership passing to the caller, when the read threw or is not a function, so a plain prop
  // renders directly.
  JSAtom atom = JS_ValueToAtom(ctx, data[1]);
  JSValue v = JS_GetProperty(ctx, data[0], atom);
  JS_FreeAtom(ctx, atom);
  if (JS_IsException(v) || !JS_IsFunction(ctx, v)) return v;
  JSValue r = JS_Call(ctx, v, JS_UNDEFINED, 0, nullptr);
  JS_FreeValue(ctx, v);
  return r;
}

// Scoped releases the string after the call. The result is false when the DOM setter failed.
bool set_text_prop(JSContext* ctx, JSValueConst node, const char* name, const std::string& text) {
  Scoped v(ctx, JS_NewString(ctx, text.c_str()));
  return dom::dom_set_node_prop(ctx, node, name, v);
}

}  // namespace

JSValue component_render(JSContext* ctx, JSValueConst component, JSValueConst props, const std::string& name) {
  Scoped node(ctx, dom::dom_new_node(ctx, dom::kView));
  // On any failure Scoped releases the node and any content already made, so nothing leaks when
  // JS_EXCEPTION is returned.
  if (node.is_exception() || !set_text_prop(ctx, node, "componentRender", name)) return JS_EXCEPTION;
  Scoped content(ctx, JS_Call(ctx, component, JS_UNDEFINED, 1, &props));
  if (content.is_exception() || !dom::dom_insert_children(ctx, node, content, JS_UNDEFINED)) return JS_EXCEPTION;
  return node.release();
}

JSValue list_slot(JSContext* ctx, JSValueConst list_node, JSValueConst list_props, const std::string& slot,
                  const std::string& prop) {
  Scoped node(ctx, dom::dom_new_node(ctx, dom::kSlot));
  if (node.is_exception() || !set_text_prop(ctx, node, "slot", slot) ||
      !dom::dom_insert_before(ctx, list_node, node, JS_UNDEFINED))
    return JS_EXCEPTION;
  // JS_NewCFunctionData keeps its own references to the data values, so both are released right
  // after, whether or not it succeeded.
  JSValue data[2] = {JS_DupValue(ctx, list_props), JS_NewString(ctx, prop.c_str())};
  Scoped renderer(ctx, JS_NewCFunctionData(ctx, list_slot_renderer, 0, 0, 2, data));
  JS_FreeValue(ctx, data[0]);
  JS_FreeValue(ctx, data[1]);
  if (renderer.is_exception() || !dom::dom_insert_children(ctx, node, renderer, JS_UNDEFINED)) return JS_EXCEPTION;
  return node.release();
}

JSValue modal_header(JSContext* ctx, JSValue child_value, JSValueConst header_slot) {
  Scoped child(ctx, child_value);
  auto* rt = script_runtime(ctx);
  // The observer is cleared for the DOM calls so their reads do not subscribe the running
  // computation. It is put back before the failure check, so both paths restore it.
  uint32_t observer = rt ? std::exchange(rt->observer, kNoNode) : kNoNode;
  JSValue node = dom::dom_new_node(ctx, dom::kModalHeader);
  bool ok = !JS_IsException(node) && dom::dom_set_node_prop(ctx, node, "headerSlot", header_slot) &&
            dom::dom_insert_children(ctx, node, child, JS_UNDEFINED);
  if (rt) rt->observer = observer;
  if (!ok) {
    JS_FreeValue(ctx, node);
    return JS_EXCEPTION;
  }
  return node;
}

JSValue modal_close_step(JSContext* ctx, JSValueConst props, JSValueConst request, JSValueConst close_counter,
                         const std::string& reason) {
  Scoped change(ctx, JS_NewObject(ctx));
  if (change.is_exception()) return JS_EXCEPTION;
  // JS_SetPropertyStr takes the values it is given, so the change object {open: false, reason}
  // owns the new string.
  JS_SetPropertyStr(ctx, change, "open", JS_FALSE);
  JS_SetPropertyStr(ctx, change, "reason", JS_NewString(ctx, reason.c_str()));
  if (JS_IsObject(props)) {
    Scoped on_open_change(ctx, JS_GetPropertyStr(ctx, props, "onOpenChange"));
    if (on_open_change.is_exception()) return JS_EXCEPTION;
    if (JS_IsFunction(ctx, on_open_change)) {
      JSValueConst a[1] = {change.get()};
      JSValue r = JS_Call(ctx, on_open_change, JS_UNDEFINED, 1, a);
      // An exception from the handler ends the step before the request is marked closed or the
      // counter moves.
      if (JS_IsException(r)) return r;
      JS_FreeValue(ctx, r);
    }
  }
  if (JS_SetPropertyStr(ctx, request, "closed", JS_TRUE) < 0) return JS_EXCEPTION;
  // The counter is peeked without tracking and advanced by counter_next, where a non-number
  // becomes 1. js_apply_signal_writes then delivers deferred error writes and throws any pending
  // error.
  JSValue next = counter_next(ctx, peek_script_signal_object(ctx, close_counter));
  write_script_signal_object(ctx, close_counter, next);
  return js_apply_signal_writes(ctx, JS_UNDEFINED);
}

JSValue mount_body(JSContext* ctx, JSValueConst component, JSValueConst given_props, JSValueConst target) {
  // A missing or non-object props argument becomes an empty object, so the component always
  // receives an object.
  Scoped props(ctx, JS_IsObject(given_props) ? JS_DupValue(ctx, given_props) : JS_NewObject(ctx));
  if (props.is_exception()) return JS_EXCEPTION;
  Scoped result(ctx, call_script_untracked(ctx, component, props));
  if (result.is_exception() || !dom::dom_insert_children(ctx, target, result, JS_UNDEFINED)) return JS_EXCEPTION;
  return JS_UNDEFINED;
}

JSValue js_mount(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto* rt = script_runtime(ctx);
  if (!rt) return js_throw_internal_error(ctx, "the script reactive runtime is not set up");
  auto a = [&](int i) { return i < argc ? argv[i] : JS_UNDEFINED; };
  // Arguments arrive as (component, target, props), so props is a(2) and target is a(1). With no
  // parent given, the scope is made under the current owner.
  auto [scope, result] =
      run_in_new_script_scope(*rt, std::nullopt, [&] { return mount_body(ctx, a(0), a(2), a(1)); });
  if (JS_IsException(result)) {
    // The failure stays pending while the scope's cleanups run.
    JSValue error = JS_GetException(ctx);
    // When the current owner was disposed, the scope is the disposed marker, which is not a node,
    // so there is nothing to dispose.
    if (rt->is_node(scope)) dispose_script_node_untracked(*rt, scope);
    return JS_Throw(ctx, error);
  }
  return js_apply_signal_writes(ctx, result);
}

}  // namespace qev_js::reactive
