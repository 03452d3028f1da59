/*
 * Exposes the script reactive runtime to scripts as callable Signal, SignalSetter and Memo objects
 * and as the exported functions signal, computed, effect, batch, untracked and cleanup. Each
 * object keeps the packed NodeHandle of its arena node as its opaque pointer. Entry points check
 * that the handle is still live before touching `nodes`, and the setter and update paths check
 * again after script code runs. Signal and memo objects own a hold on their node, which the
 * finalizer releases. Most exported calls end in js_apply_signal_writes, which outside a batch
 * applies queued error writes and throws a pending error.
 */
#include "qev-js/src/reactive/signals.h"

#include <cmath>

#include "qev-js/src/resource.h"
#include "qev-js/src/script_state.h"
#include "qev-js/src/value.h"

namespace qev_js::reactive {

namespace {

// These are process-wide class ids, allocated once by new_class and copied into each runtime
// record on registration.
JSClassID signal_class_id = 0, setter_class_id = 0, memo_class_id = 0;

JSValue arg(int argc, JSValueConst* argv, int i) { return i < argc ? argv[i] : JS_UNDEFINED; }

// JS_GetOpaque gives null when the object is not of class `cls`. A real handle never packs to 0
// because generations start at 1, so null means no handle. For example, index 3 at generation 2
// packs to 0x0000000200000003.
std::optional<NodeHandle> handle_word(JSValueConst obj, JSClassID cls) {
  void* p = JS_GetOpaque(obj, cls);
  if (!p) return std::nullopt;
  return NodeHandle::unpack(reinterpret_cast<uintptr_t>(p));
}

JSValue object_for(JSContext* ctx, JSClassID cls, NodeHandle h) {
  JSValue obj = JS_NewObjectClass(ctx, int(cls));
  if (JS_IsException(obj)) return obj;
  JS_SetOpaque(obj, reinterpret_cast<void*>(uintptr_t(h.pack())));
  return obj;
}

// Setter objects return early and release no hold. For a signal or memo object whose handle is
// still live, the node's hold is released so the arena may free it. A stale handle is ignored,
// because its slot may already belong to another node.
void script_reactive_finalizer(JSRuntime* rt, JSValue val) {
  ScriptVmState* st = script_state_for_runtime(rt);
  if (!st) return;
  JSClassID cls = JS_QevGetClassID(val);
  if (cls == setter_class_id) return;
  auto h = handle_word(val, cls);
  if (h && st->reactive.live(*h)) release_script_hold(st->reactive, h->index);
}

// The engine cannot see values stored in the arena, so the node's value, and its equality function
// in Custom mode, are marked through the object that owns the node.
void script_reactive_gc_mark(JSRuntime* rt, JSValueConst val, JS_MarkFunc* mark) {
  ScriptVmState* st = script_state_for_runtime(rt);
  if (!st) return;
  auto h = handle_word(val, JS_QevGetClassID(val));
  if (!h || !st->reactive.live(*h)) return;
  const auto& n = st->reactive.nodes[h->index];
  JS_MarkValue(rt, n.value, mark);
  if (n.equality == EqualityMode::Custom) JS_MarkValue(rt, n.equality_fn, mark);
}

// Calling a signal or memo object reads its node tracked. The signal class is tried first, then
// the memo class, and a dead handle reads as undefined.
JSValue js_reactive_read_call(JSContext* ctx, JSValueConst func_obj, JSValueConst, int, JSValueConst*, int) {
  auto* rt = script_runtime(ctx);
  if (!rt) return JS_UNDEFINED;
  auto h = live_handle(*rt, func_obj, rt->signal_class);
  if (!h) h = live_handle(*rt, func_obj, rt->memo_class);
  if (!h) return JS_UNDEFINED;
  return js_apply_signal_writes(ctx, read_script_node_tracked(*rt, h->index));
}

JSValue js_signal_setter_call(JSContext* ctx, JSValueConst func_obj, JSValueConst, int argc, JSValueConst* argv,
                              int) {
  auto* rt = script_runtime(ctx);
  if (!rt) return JS_UNDEFINED;
  auto h = live_handle(*rt, func_obj, rt->setter_class);
  if (!h) return JS_UNDEFINED;
  JSValue value;
  JSValueConst given = arg(argc, argv, 0);
  // A function argument is an updater. It gets a duplicated current value, so the updater
  // overwriting the node cannot free the argument mid-call.
  if (JS_IsFunction(ctx, given)) {
    JSValue current = JS_DupValue(ctx, rt->nodes[h->index].value);
    value = JS_Call(ctx, given, JS_UNDEFINED, 1, &current);
    JS_FreeValue(ctx, current);
    if (JS_IsException(value)) return value;
  } else {
    value = JS_DupValue(ctx, given);
  }
  // The setter returns the written value, so an extra reference is kept before `value` is handed
  // to set_script_node_value.
  JSValue written = JS_DupValue(ctx, value);
  // The updater may have disposed the node or let its slot be reused, so liveness is checked again
  // before writing.
  if (rt->live(*h))
    set_script_node_value(*rt, h->index, value);
  else
    JS_FreeValue(ctx, value);
  return js_apply_signal_writes(ctx, written);
}

JSValue js_signal_set(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  auto* rt = script_runtime(ctx);
  auto h = rt ? live_handle(*rt, this_val, rt->signal_class) : std::nullopt;
  if (!h) return js_throw_type_error(ctx, "not a live signal");
  // set_script_node_value takes its value, hence the duplicate of the borrowed argument.
  set_script_node_value(*rt, h->index, JS_DupValue(ctx, arg(argc, argv, 0)));
  return js_apply_signal_writes(ctx, JS_UNDEFINED);
}

JSValue js_signal_update(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  auto* rt = script_runtime(ctx);
  auto h = rt ? live_handle(*rt, this_val, rt->signal_class) : std::nullopt;
  if (!h) return js_throw_type_error(ctx, "not a live signal");
  JSValue current = JS_DupValue(ctx, rt->nodes[h->index].value);
  // The argument is called even when it is not a function, so the engine's own call error is what
  // the script sees.
  JSValue next = JS_Call(ctx, arg(argc, argv, 0), JS_UNDEFINED, 1, &current);
  JS_FreeValue(ctx, current);
  if (JS_IsException(next)) return next;
  if (rt->live(*h))
    set_script_node_value(*rt, h->index, next);
  else
    JS_FreeValue(ctx, next);
  return js_apply_signal_writes(ctx, JS_UNDEFINED);
}

// The equality of an options object; JS_EXCEPTION in `fn` when reading it threw.
bool equality_from_options(JSContext* ctx, JSValueConst options, EqualityMode& mode, JSValue& fn) {
  // Mode is Strict unless options say otherwise. A function `equals` is handed to the caller as
  // the Custom equality, `equals: false` gives Always, and any other value keeps Strict. The
  // result is false only when reading `equals` threw, and `fn` then stays undefined.
  mode = EqualityMode::Strict;
  fn = JS_UNDEFINED;
  if (!JS_IsObject(options)) return true;
  JSValue equals = JS_GetPropertyStr(ctx, options, "equals");
  if (JS_IsException(equals)) return false;
  if (JS_IsFunction(ctx, equals)) {
    mode = EqualityMode::Custom;
    fn = equals;
    return true;
  }
  if (JS_IsBool(equals) && !JS_VALUE_GET_BOOL(equals)) mode = EqualityMode::Always;
  JS_FreeValue(ctx, equals);
  return true;
}

// Runs the user's effect function. A returned function becomes a cleanup of the current owner,
// which is the running effect, and ownership passes with it. Any other result, or a function
// returned with no runtime, is released.
JSValue script_effect_body(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  JSValue r = JS_Call(ctx, data[0], JS_UNDEFINED, 0, nullptr);
  if (JS_IsException(r)) return r;
  if (JS_IsFunction(ctx, r)) {
    if (auto* rt = script_runtime(ctx)) {
      register_script_cleanup(*rt, r);
      return JS_UNDEFINED;
    }
  }
  JS_FreeValue(ctx, r);
  return JS_UNDEFINED;
}

// The id is allocated once per process, but a class is registered once per engine runtime. A
// second context on the same runtime therefore reuses the registration. Returns false only when
// JS_NewClass fails.
bool new_class(JSRuntime* rt, JSClassID& id, const char* name, JSClassCall* call, JSClassGCMark* mark,
               JSClassFinalizer* fin) {
  if (id == 0) JS_NewClassID(&id);
  if (JS_IsRegisteredClass(rt, id)) return true;
  JSClassDef def{name, fin, mark, call, nullptr};
  return JS_NewClass(rt, id, &def) == 0;
}


}  // namespace

JSValue function_prototype(JSContext* ctx) {
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  Scoped function(ctx, JS_GetPropertyStr(ctx, global, "Function"));
  return JS_GetPropertyStr(ctx, function, "prototype");
}

// Null until setup_script_reactive_runtime has set `ctx`, so no entry point touches an unprepared
// arena.
ScriptReactiveRuntime* script_runtime(JSContext* ctx) {
  ScriptVmState* st = script_state(ctx);
  return st && st->reactive.ctx ? &st->reactive : nullptr;
}

std::optional<NodeHandle> live_handle(const ScriptReactiveRuntime& rt, JSValueConst obj, JSClassID cls) {
  auto h = handle_word(obj, cls);
  if (!h || !rt.live(*h)) return std::nullopt;
  return h;
}

bool register_script_reactive_classes(JSContext* ctx, ScriptReactiveRuntime& rt) {
  JSRuntime* jrt = JS_GetRuntime(ctx);
  if (!new_class(jrt, signal_class_id, "Signal", js_reactive_read_call, script_reactive_gc_mark,
                 script_reactive_finalizer) ||
      !new_class(jrt, setter_class_id, "SignalSetter", js_signal_setter_call, nullptr, script_reactive_finalizer) ||
      !new_class(jrt, memo_class_id, "Memo", js_reactive_read_call, script_reactive_gc_mark,
                 script_reactive_finalizer) ||
      !register_resource_class(ctx, rt.resource_class)) {
    JS_ThrowInternalError(ctx, "the reactive classes could not be registered");
    return false;
  }
  // JS_SetClassProto takes the prototype reference. The single function_proto reference is
  // duplicated for the setter and memo classes, and the original goes to the resource class, which
  // balances the count. Signals get their own prototype carrying set and update.
  rt.signal_class = signal_class_id;
  rt.setter_class = setter_class_id;
  rt.memo_class = memo_class_id;
  JSValue function_proto = function_prototype(ctx);
  JSValue signal_proto = JS_NewObjectProto(ctx, function_proto);
  bool ok = !JS_IsException(signal_proto);
  using Method = std::pair<const char*, JSCFunction*>;
  for (auto [name, fn] : {Method{"set", js_signal_set}, Method{"update", js_signal_update}})
    ok = ok && js_define_named_property(ctx, signal_proto, name, JS_NewCFunction(ctx, fn, name, 1), false);
  if (!ok) {
    JS_FreeValue(ctx, signal_proto);
    JS_FreeValue(ctx, function_proto);
    return false;
  }
  JS_SetClassProto(ctx, signal_class_id, signal_proto);
  JS_SetClassProto(ctx, setter_class_id, JS_DupValue(ctx, function_proto));
  JS_SetClassProto(ctx, memo_class_id, JS_DupValue(ctx, function_proto));
  JS_SetClassProto(ctx, rt.resource_class, function_proto);
  // The runtime is set up last, so script_runtime stays null if registration failed.
  setup_script_reactive_runtime(rt, ctx);
  return true;
}

JSValue js_create_signal(JSContext* ctx, JSValueConst value, JSValueConst options) {
  auto* rt = script_runtime(ctx);
  if (!rt) return js_throw_internal_error(ctx, "the script reactive runtime is not set up");
  EqualityMode mode;
  JSValue fn;
  if (!equality_from_options(ctx, options, mode, fn)) return JS_EXCEPTION;
  uint32_t index = alloc_script_node(*rt, ScriptNodeKind::Signal);
  auto& n = rt->nodes[index];
  n.value = JS_DupValue(ctx, value);
  n.equality = mode;
  n.equality_fn = fn;
  // The hold stands for the new object's reference. If the object cannot be made, the hold is
  // released at once so the node can be freed.
  n.held = true;
  JSValue obj = object_for(ctx, rt->signal_class, rt->handle(index));
  if (JS_IsException(obj)) release_script_hold(*rt, index);
  return obj;
}

JSValue js_create_memo(JSContext* ctx, JSValueConst compute, bool truthiness) {
  auto* rt = script_runtime(ctx);
  if (!rt) return js_throw_internal_error(ctx, "the script reactive runtime is not set up");
  // `truthiness` selects the Truthiness equality. Unlike js_computed, this does not pass through
  // js_apply_signal_writes.
  uint32_t index = create_script_memo_node(*rt, JS_DupValue(ctx, compute), JS_UNDEFINED,
                                           truthiness ? EqualityMode::Truthiness : EqualityMode::Strict,
                                           JS_UNDEFINED, true);
  JSValue obj = object_for(ctx, rt->memo_class, rt->handle(index));
  if (JS_IsException(obj)) release_script_hold(*rt, index);
  return obj;
}

// Takes `value`. It is released when `signal` is not a live signal.
void write_script_signal_object(JSContext* ctx, JSValueConst signal, JSValue value) {
  auto* rt = script_runtime(ctx);
  auto h = rt ? live_handle(*rt, signal, rt->signal_class) : std::nullopt;
  if (!h) {
    JS_FreeValue(ctx, value);
    return;
  }
  set_script_node_value(*rt, h->index, value);
}

// A borrowed reference, read without tracking. It stays valid only until the node's value is
// replaced.
JSValueConst peek_script_signal_object(JSContext* ctx, JSValueConst signal) {
  auto* rt = script_runtime(ctx);
  auto h = rt ? live_handle(*rt, signal, rt->signal_class) : std::nullopt;
  return h ? rt->nodes[h->index].value : JS_UNDEFINED;
}

JSValue js_apply_signal_writes(JSContext* ctx, JSValue result) {
  auto* rt = script_runtime(ctx);
  // Inside a batch, writes and errors wait for the batch to close, so the result passes through
  // untouched.
  if (!rt || rt->batch_open()) return result;
  reset_script_run_count(*rt);
  // Writes made here can queue further error writes, so the list is taken out and the loop repeats
  // until it stays empty. Nothing is delivered while a compute is running. Each queued (target,
  // error) sets target's value to the one-element array [error].
  while (rt->compute_depth == 0 && !rt->deferred_error_writes.empty()) {
    auto writes = std::move(rt->deferred_error_writes);
    rt->deferred_error_writes.clear();
    for (auto& [target, value] : writes) {
      JSValue array = JS_NewArray(ctx);
      if (!JS_IsException(array)) JS_SetPropertyUint32(ctx, array, 0, value);
      else JS_FreeValue(ctx, value);
      auto h = live_handle(*rt, target, rt->signal_class);
      if (h && !JS_IsException(array))
        set_script_node_value(*rt, h->index, array);
      else
        JS_FreeValue(ctx, array);
      JS_FreeValue(ctx, target);
    }
  }
  // A pending error replaces the result: the result is released and the error is thrown.
  if (rt->pending_error) {
    JSValue error = *rt->pending_error;
    rt->pending_error.reset();
    JS_FreeValue(ctx, result);
    return JS_Throw(ctx, error);
  }
  return result;
}

namespace {
JSValue scope_disposer(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  auto* rt = script_runtime(ctx);
  uint32_t index = 0, generation = 0;
  JS_ToUint32(ctx, &index, data[0]);
  JS_ToUint32(ctx, &generation, data[1]);
  NodeHandle h{index, generation};
  // The handle is checked as live, so a scope already freed, or whose slot was reused, is left
  // alone.
  if (rt && rt->live(h)) dispose_script_node_untracked(*rt, h.index);
  return JS_UNDEFINED;
}
}  // namespace

bool tie_scope_to_owner(JSContext* ctx, uint32_t scope) {
  auto* rt = script_runtime(ctx);
  // A scope index that is not a node, such as the disposed marker, has nothing to tie and counts
  // as success.
  if (!rt || !rt->is_node(scope)) return true;
  NodeHandle h = rt->handle(scope);
  // Index and generation are stored as int64 so that values above the int32 range survive the
  // round trip through JS_ToUint32.
  JSValue words[2] = {JS_NewInt64(ctx, h.index), JS_NewInt64(ctx, h.generation)};
  JSValue fn = JS_NewCFunctionData(ctx, scope_disposer, 0, 0, 2, words);
  if (JS_IsException(fn)) return false;
  register_script_cleanup(*rt, fn);
  return true;
}

JSValue counter_next(JSContext* ctx, JSValueConst current) {
  // A non-number becomes 1. Otherwise the result is one more, kept as int32 while it is integral
  // and in range. For example, 2147483647 becomes the float 2147483648.0, and 1.5 becomes 2.5.
  if (!JS_IsNumber(current)) return JS_NewInt32(ctx, 1);
  double d = 0;
  JS_ToFloat64(ctx, &d, current);
  d += 1;
  if (d == std::floor(d) && d >= -2147483648.0 && d <= 2147483647.0) return JS_NewInt32(ctx, int32_t(d));
  return JS_NewFloat64(ctx, d);
}

void script_bump_counters(JSContext* ctx, const std::vector<JSValueConst>& signals) {
  auto* rt = script_runtime(ctx);
  if (!rt) return;
  // All writes share one batch, so subscribers run once after the last counter moves rather than
  // once per counter.
  in_script_batch(*rt, [&] {
    for (JSValueConst s : signals) {
      // Held across the write: a notified computation may drop the caller's last reference.
      Scoped held(ctx, JS_DupValue(ctx, s));
      write_script_signal_object(ctx, held, counter_next(ctx, peek_script_signal_object(ctx, held)));
    }
  });
}

JSValue call_script_untracked(JSContext* ctx, JSValueConst fn, JSValueConst argument) {
  auto* rt = script_runtime(ctx);
  // Clearing the observer means reads inside `fn` subscribe no running computation. It is restored
  // even when the call threw.
  uint32_t observer = rt ? std::exchange(rt->observer, kNoNode) : kNoNode;
  JSValue r = JS_Call(ctx, fn, JS_UNDEFINED, 1, &argument);
  if (rt) rt->observer = observer;
  return r;
}

// ---- exports ----------------------------------------------------------------------------

JSValue js_signal(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return js_create_signal(ctx, arg(argc, argv, 0), arg(argc, argv, 1));
}

JSValue js_computed(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto* rt = script_runtime(ctx);
  if (!rt) return js_throw_internal_error(ctx, "the script reactive runtime is not set up");
  EqualityMode mode;
  JSValue fn;
  if (!equality_from_options(ctx, arg(argc, argv, 1), mode, fn)) return JS_EXCEPTION;
  uint32_t index =
      create_script_memo_node(*rt, JS_DupValue(ctx, arg(argc, argv, 0)), JS_UNDEFINED, mode, fn, true);
  JSValue obj = object_for(ctx, rt->memo_class, rt->handle(index));
  if (JS_IsException(obj)) release_script_hold(*rt, index);
  return js_apply_signal_writes(ctx, obj);
}

JSValue js_effect(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto* rt = script_runtime(ctx);
  if (!rt) return js_throw_internal_error(ctx, "the script reactive runtime is not set up");
  JSValue user = JS_DupValue(ctx, arg(argc, argv, 0));
  // JS_NewCFunctionData keeps its own reference to the user function, so the local one is released
  // at once.
  JSValue body = JS_NewCFunctionData(ctx, script_effect_body, 0, 0, 1, &user);
  JS_FreeValue(ctx, user);
  if (JS_IsException(body)) return body;
  create_script_computation(*rt, ScriptNodeKind::Effect, body, JS_UNDEFINED);
  return js_apply_signal_writes(ctx, JS_UNDEFINED);
}

JSValue js_batch(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto* rt = script_runtime(ctx);
  if (!rt) return js_throw_internal_error(ctx, "the script reactive runtime is not set up");
  JSValue r = run_script_batch(*rt, arg(argc, argv, 0));
  // When the function threw, the exception waits as the pending error, and js_apply_signal_writes
  // throws it in place of undefined.
  if (JS_IsException(r)) r = JS_UNDEFINED;
  return js_apply_signal_writes(ctx, r);
}

JSValue js_untracked(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto* rt = script_runtime(ctx);
  // Unlike the other exports, this returns the call's result directly without delivering queued
  // signal writes.
  uint32_t observer = rt ? std::exchange(rt->observer, kNoNode) : kNoNode;
  JSValue r = JS_Call(ctx, arg(argc, argv, 0), JS_UNDEFINED, 0, nullptr);
  if (rt) rt->observer = observer;
  return r;
}

JSValue js_cleanup(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  JSValueConst fn = arg(argc, argv, 0);
  // The duplicate goes to the current owner's cleanups, or is released without an owner. The
  // function itself is returned to the caller.
  if (auto* rt = script_runtime(ctx)) register_script_cleanup(*rt, JS_DupValue(ctx, fn));
  return JS_DupValue(ctx, fn);
}

}  // namespace qev_js::reactive
