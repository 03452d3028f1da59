/*
 * Implements a callable Resource object whose state lives in four script signals held by a native
 * record: value, error, state word and refetch trigger. js_resource builds the record, the signals
 * and the method functions, then creates an eager computation running resource_effect. That effect
 * tracks the trigger and the source, registers a cleanup that aborts the outstanding fetch, and
 * starts a fetch with tracking off. Each fetch gets a number from request_counter. resource_settle
 * writes an outcome only while its number is still current and the resource is loading, so results
 * of superseded fetches are dropped. Calling the object reads the value signal with tracking.
 */
#include "qev-js/src/resource.h"

#include <cstdint>

#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/script_state.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

using namespace reactive;

// Allocated once for the process by register_resource_class; zero means not yet allocated.
JSClassID resource_class_id = 0;

enum StateCode : uint8_t { Unresolved = 0, Pending = 1, Ready = 2, Refreshing = 3, Errored = 4 };

// Codes outside the five states fall back to "unresolved".
const char* state_word(uint8_t code) {
  static const char* const words[] = {"unresolved", "pending", "ready", "refreshing", "errored"};
  return code < 5 ? words[code] : "unresolved";
}

// Owned through the object's opaque pointer and deleted by the finalizer. The JSValue fields are
// owned references.
struct ResourceRecord {
  bool has_source = false;
  JSValue source = JS_UNDEFINED;
  // Bumped on every fetch start, on a falsy source and on cleanup. A settle carrying any older
  // number is ignored.
  uint64_t request_counter = 0;
  uint8_t state = Unresolved;
  bool loading = false;
  // Set by the first successful settle, by mutate or by an initialValue option. It selects
  // Refreshing over Pending and Ready over Unresolved.
  bool has_value = false;
  JSValue value_signal = JS_UNDEFINED, error_signal = JS_UNDEFINED, state_signal = JS_UNDEFINED,
          refetch_trigger = JS_UNDEFINED;
  JSValue fetcher = JS_UNDEFINED;
  JSValue abort = JS_UNDEFINED;  // the controller (or bare signal) of the outstanding fetch
  // Set by refetch() and consumed by the next fetch start, which passes it to the fetcher as
  // info.refetching.
  bool refetching = false;

  // Visits every owned JSValue field. The finalizer, the GC mark and js_resource's failure path
  // all rely on it, so any new JSValue field must be listed here.
  template <class F>
  void each_value(F&& f) {
    for (JSValue* v : {&value_signal, &error_signal, &state_signal, &refetch_trigger, &fetcher, &abort, &source})
      f(*v);
  }
};

ResourceRecord* record_of(JSValueConst obj) {
  return static_cast<ResourceRecord*>(JS_GetOpaque(obj, resource_class_id));
}

void resource_finalizer(JSRuntime* rt, JSValue val) {
  auto* rec = record_of(val);
  if (!rec) return;
  rec->each_value([&](JSValue& v) { JS_FreeValueRT(rt, v); });
  delete rec;
}

void resource_gc_mark(JSRuntime* rt, JSValueConst val, JS_MarkFunc* mark) {
  if (auto* rec = record_of(val)) rec->each_value([&](JSValue& v) { JS_MarkValue(rt, v, mark); });
}

// Yields undefined when the runtime is missing or the object is not a live signal, so callers
// never see a stale read.
JSValue read_signal_tracked(JSContext* ctx, JSValueConst signal) {
  auto* rt = script_runtime(ctx);
  auto h = rt ? live_handle(*rt, signal, rt->signal_class) : std::nullopt;
  return h ? read_script_node_tracked(*rt, h->index) : JS_UNDEFINED;
}

// Installed as the class call handler, so resource() reads the value with tracking and ends with
// the deferred-write step.
JSValue resource_call(JSContext* ctx, JSValueConst func_obj, JSValueConst, int, JSValueConst*, int) {
  auto* rec = record_of(func_obj);
  if (!rec) return js_throw_type_error(ctx, "not a resource");
  return js_apply_signal_writes(ctx, read_signal_tracked(ctx, rec->value_signal));
}

void write_state(JSContext* ctx, ResourceRecord& rec) {
  write_script_signal_object(ctx, rec.state_signal, JS_NewString(ctx, state_word(rec.state)));
}

// A new abort controller: the web's AbortController when the VM has one, else a bare
// signal object that abort marks.
JSValue new_abort_controller(JSContext* ctx) {
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  Scoped ctor(ctx, JS_GetPropertyStr(ctx, global, "AbortController"));
  if (JS_IsException(ctor)) return JS_EXCEPTION;
  if (JS_IsFunction(ctx, ctor)) return JS_CallConstructor(ctx, ctor, 0, nullptr);
  JSValue signal = JS_NewObject(ctx);
  if (JS_IsException(signal)) return signal;
  JS_SetPropertyStr(ctx, signal, "aborted", JS_FALSE);
  return signal;
}

// Uses the controller's signal property when it is an object. A bare signal object made by
// new_abort_controller has none, so the controller itself is passed.
JSValue signal_of_controller(JSContext* ctx, JSValueConst controller) {
  JSValue s = JS_GetPropertyStr(ctx, controller, "signal");
  if (JS_IsException(s) || JS_IsObject(s)) return s;
  JS_FreeValue(ctx, s);
  return JS_DupValue(ctx, controller);
}

// Aborts without a reason; what abort listeners throw is dropped.
void abort_controller(JSContext* ctx, JSValueConst controller) {
  Scoped abort(ctx, JS_GetPropertyStr(ctx, controller, "abort"));
  if (JS_IsFunction(ctx, abort)) {
    JSValue r = JS_Call(ctx, abort, controller, 0, nullptr);
    if (JS_IsException(r)) JS_FreeValue(ctx, JS_GetException(ctx));
    JS_FreeValue(ctx, r);
    return;
  }
  if (JS_IsException(abort)) JS_FreeValue(ctx, JS_GetException(ctx));
  // Fallback for the bare signal object: it sets aborted and an AbortError reason, then calls
  // onabort when present, swallowing every error on the way.
  JS_SetPropertyStr(ctx, controller, "aborted", JS_TRUE);
  JSValue reason = js_new_error(ctx, "Error", "signal is aborted without reason");
  if (JS_IsException(reason)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  } else {
    JS_SetPropertyStr(ctx, reason, "name", JS_NewString(ctx, "AbortError"));
    JS_SetPropertyStr(ctx, controller, "reason", reason);
  }
  Scoped onabort(ctx, JS_GetPropertyStr(ctx, controller, "onabort"));
  if (JS_IsFunction(ctx, onabort)) {
    JSValue r = JS_Call(ctx, onabort, controller, 0, nullptr);
    if (JS_IsException(r)) JS_FreeValue(ctx, JS_GetException(ctx));
    JS_FreeValue(ctx, r);
  } else if (JS_IsException(onabort)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  }
}

// Settles a fetch: stale numbers are dropped. Takes `value`.
void resource_settle(JSContext* ctx, JSValueConst obj, uint64_t number, bool ok, JSValue value) {
  auto* rec = record_of(obj);
  auto* rt = script_runtime(ctx);
  // Example: fetch 1 is still out when the source changes, so cleanup bumps the counter to 2 and
  // the new fetch takes 3. Fetch 1 then settles with number 1, which is not 3, and is dropped.
  if (!rec || !rt || number != rec->request_counter || !rec->loading) {
    JS_FreeValue(ctx, value);
    return;
  }
  rec->loading = false;
  // A failed fetch keeps has_value, so the previous value signal stays readable next to the error.
  if (ok) rec->has_value = true;
  rec->state = ok ? Ready : Errored;
  // A settled fetch needs no abort, so the controller is released without being aborted.
  JS_FreeValue(ctx, std::exchange(rec->abort, JS_UNDEFINED));
  // Batching the writes means observers see value, error and state change together rather than one
  // at a time.
  in_script_batch(*rt, [&] {
    // The record stays with `obj`, which the caller keeps alive.
    if (ok) {
      write_script_signal_object(ctx, rec->value_signal, value);
      write_script_signal_object(ctx, rec->error_signal, JS_UNDEFINED);
    } else {
      write_script_signal_object(ctx, rec->error_signal, value);
    }
    write_state(ctx, *rec);
  });
}

JSValue resource_then_callback(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic,
                               JSValue* data) {
  int64_t number = 0;
  // data[1] holds the fetch number captured when the callbacks were made. The magic tells success
  // (1) from failure (0).
  JS_ToInt64(ctx, &number, data[1]);
  resource_settle(ctx, data[0], uint64_t(number), magic == 1, JS_DupValue(ctx, argc > 0 ? argv[0] : JS_UNDEFINED));
  return JS_UNDEFINED;
}

// The fetch start; `source` is absent when the resource has none. Undefined or JS_EXCEPTION.
JSValue resource_run_fetch(JSContext* ctx, JSValueConst obj, std::optional<JSValueConst> source) {
  auto* rec = record_of(obj);
  if (!rec) return js_throw_type_error(ctx, "not a resource");
  // Only null, undefined and false count as no source; 0 and an empty string still fetch. The bump
  // invalidates any outstanding fetch, and the state falls back to ready or unresolved.
  if (source && (JS_IsNull(*source) || JS_IsUndefined(*source) || (JS_IsBool(*source) && !JS_ToBool(ctx, *source)))) {
    rec->refetching = false;
    ++rec->request_counter;
    rec->loading = false;
    rec->state = rec->has_value ? Ready : Unresolved;
    write_state(ctx, *rec);
    return JS_UNDEFINED;
  }
  // Read and cleared before anything can fail, so a refetch flag never carries over to a later
  // fetch.
  bool refetching = std::exchange(rec->refetching, false);
  uint64_t number = ++rec->request_counter;
  rec->loading = true;
  rec->state = rec->has_value ? Refreshing : Pending;
  JSValue controller = new_abort_controller(ctx);
  if (JS_IsException(controller)) return controller;
  // Looked up again after the controller constructor, which may have run script.
  rec = record_of(obj);
  JS_FreeValue(ctx, std::exchange(rec->abort, controller));
  write_state(ctx, *rec);

  Scoped info(ctx, JS_NewObject(ctx));
  if (info.is_exception()) return JS_EXCEPTION;
  JSValue signal = signal_of_controller(ctx, record_of(obj)->abort);
  if (JS_IsException(signal)) return signal;
  JS_SetPropertyStr(ctx, info, "signal", signal);
  JS_SetPropertyStr(ctx, info, "refetching", JS_NewBool(ctx, refetching));
  Scoped fetcher(ctx, JS_DupValue(ctx, record_of(obj)->fetcher));
  // With a source the fetcher is called as (source, info); without one it is called as (info),
  // where info holds signal and refetching.
  JSValueConst args[2] = {source ? *source : JS_UNDEFINED, info.get()};
  JSValue result = source ? JS_Call(ctx, fetcher, JS_UNDEFINED, 2, args)
                          : JS_Call(ctx, fetcher, JS_UNDEFINED, 1, args + 1);
  // A synchronous throw settles the fetch as errored and returns undefined, so the effect itself
  // does not fail.
  if (JS_IsException(result)) {
    resource_settle(ctx, obj, number, false, JS_GetException(ctx));
    return JS_UNDEFINED;
  }
  Scoped held(ctx, result);
  // Only an object with a callable then is awaited. Any other result, including a non-thenable
  // object, settles at once as a success with the result as value.
  if (JS_IsObject(result)) {
    Scoped then(ctx, JS_GetPropertyStr(ctx, result, "then"));
    if (then.is_exception()) {
      resource_settle(ctx, obj, number, false, JS_GetException(ctx));
      return JS_UNDEFINED;
    }
    if (JS_IsFunction(ctx, then)) {
      // The callbacks capture the resource and this fetch's number, so resource_settle can detect
      // that they are stale.
      JSValue data[2] = {JS_DupValue(ctx, obj), JS_NewInt64(ctx, int64_t(number))};
      JSValue on_ok = JS_NewCFunctionData(ctx, resource_then_callback, 1, 1, 2, data);
      JSValue on_fail = JS_NewCFunctionData(ctx, resource_then_callback, 1, 0, 2, data);
      // Frees this function's own reference; the callbacks keep the one they were given.
      JS_FreeValue(ctx, data[0]);
      if (JS_IsException(on_ok) || JS_IsException(on_fail)) {
        JS_FreeValue(ctx, on_ok);
        JS_FreeValue(ctx, on_fail);
        return JS_EXCEPTION;
      }
      JSValueConst callbacks[2] = {on_ok, on_fail};
      JSValue r = JS_Call(ctx, then, result, 2, callbacks);
      JS_FreeValue(ctx, on_ok);
      JS_FreeValue(ctx, on_fail);
      if (JS_IsException(r))
        resource_settle(ctx, obj, number, false, JS_GetException(ctx));
      else
        JS_FreeValue(ctx, r);
      return JS_UNDEFINED;
    }
  }
  resource_settle(ctx, obj, number, true, held.release());
  return JS_UNDEFINED;
}

// When run, it invalidates the outstanding fetch by bumping the counter, then aborts and releases
// its controller.
JSValue resource_cleanup(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  auto* rec = record_of(data[0]);
  if (!rec) return JS_UNDEFINED;
  ++rec->request_counter;
  rec->loading = false;
  JSValue controller = std::exchange(rec->abort, JS_UNDEFINED);
  if (!JS_IsUndefined(controller)) abort_controller(ctx, controller);
  JS_FreeValue(ctx, controller);
  return JS_UNDEFINED;
}

JSValue resource_effect(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  JSValueConst obj = data[0];
  auto* rec = record_of(obj);
  auto* rt = script_runtime(ctx);
  if (!rec || !rt) return JS_UNDEFINED;
  // The result is discarded. The tracked read only makes the effect rerun when refetch() writes
  // the trigger.
  JS_FreeValue(ctx, read_signal_tracked(ctx, rec->refetch_trigger));
  std::optional<Scoped> source;
  if (rec->has_source) {
    JSValue s = JS_DupValue(ctx, rec->source);
    // A function source is called here while tracking is still on, so the signals it reads become
    // dependencies of the effect.
    if (JS_IsFunction(ctx, s)) {
      JSValue r = JS_Call(ctx, s, JS_UNDEFINED, 0, nullptr);
      JS_FreeValue(ctx, s);
      if (JS_IsException(r)) return r;
      s = r;
    }
    source.emplace(ctx, s);
  }
  JSValue cleanup = JS_NewCFunctionData(ctx, resource_cleanup, 0, 0, 1, data);
  if (JS_IsException(cleanup)) return cleanup;
  // Registered before the fetch starts, so the cleanup is in place even when the fetch start
  // fails.
  register_script_cleanup(*rt, cleanup);
  // Tracking is switched off around the fetch, so signals read by the fetcher do not become
  // dependencies, and it is restored afterwards.
  uint32_t observer = std::exchange(rt->observer, kNoNode);
  JSValue r = source ? resource_run_fetch(ctx, obj, source->get()) : resource_run_fetch(ctx, obj, std::nullopt);
  rt->observer = observer;
  return r;
}

// The magic values of the five method functions, in the same order as the names in js_resource.
enum Method { Loading, Error, State, Refetch, Mutate };

JSValue resource_method(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic, JSValue* data) {
  auto* rec = record_of(data[0]);
  auto* rt = script_runtime(ctx);
  // Once the record or runtime is gone, refetch and mutate do nothing, while the reading methods
  // throw.
  if (!rec || !rt) return magic == Refetch || magic == Mutate ? JS_UNDEFINED : js_throw_type_error(ctx, "not a resource");
  switch (magic) {
    case Loading: {
      Scoped word(ctx, read_signal_tracked(ctx, rec->state_signal));
      auto text = JS_IsString(word) ? js_value_to_string(ctx, word) : std::nullopt;
      // Derived from the state signal read with tracking, so a computation that calls loading()
      // depends on the state.
      return JS_NewBool(ctx, text && (*text == "pending" || *text == "refreshing"));
    }
    case Error:
      return read_signal_tracked(ctx, rec->error_signal);
    case State:
      return read_signal_tracked(ctx, rec->state_signal);
    case Refetch: {
      rec->refetching = true;
      Scoped trigger(ctx, JS_DupValue(ctx, rec->refetch_trigger));
      // The trigger is read without tracking and advanced by one, for example 0 to 1. Writing it
      // reruns the effect that tracked it.
      write_script_signal_object(ctx, trigger, counter_next(ctx, peek_script_signal_object(ctx, trigger)));
      return js_apply_signal_writes(ctx, JS_UNDEFINED);
    }
    case Mutate: {
      rec->has_value = true;
      // During a fetch the state stays pending or refreshing. The outstanding fetch is not
      // cancelled, so its later settle still overwrites the mutated value.
      if (!rec->loading) rec->state = Ready;
      JSValueConst value = argc > 0 ? argv[0] : JS_UNDEFINED;
      resource_write_signals(ctx, data[0], value, rec->state);
      // Returns the written value.
      return js_apply_signal_writes(ctx, JS_DupValue(ctx, value));
    }
  }
  return JS_UNDEFINED;
}

}  // namespace

void resource_write_signals(JSContext* ctx, JSValueConst resource, JSValueConst value, uint8_t state) {
  auto* rt = script_runtime(ctx);
  if (!rt) return;
  // The object, and with it the record, is kept alive across the writes.
  Scoped held(ctx, JS_DupValue(ctx, resource));
  in_script_batch(*rt, [&] {
    if (auto* rec = record_of(held)) write_script_signal_object(ctx, rec->value_signal, JS_DupValue(ctx, value));
    if (auto* rec = record_of(held)) write_script_signal_object(ctx, rec->error_signal, JS_UNDEFINED);
    if (auto* rec = record_of(held))
      write_script_signal_object(ctx, rec->state_signal, JS_NewString(ctx, state_word(state)));
  });
}

bool register_resource_class(JSContext* ctx, JSClassID& id) {
  JSRuntime* rt = JS_GetRuntime(ctx);
  // The id is process-wide while the class is registered per runtime, so a second call on the same
  // runtime just reports the id.
  if (resource_class_id == 0) JS_NewClassID(&resource_class_id);
  id = resource_class_id;
  if (JS_IsRegisteredClass(rt, resource_class_id)) return true;
  JSClassDef def{"Resource", resource_finalizer, resource_gc_mark, resource_call, nullptr};
  return JS_NewClass(rt, resource_class_id, &def) == 0;
}

JSValue js_resource(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto* rt = script_runtime(ctx);
  if (!rt) return js_throw_internal_error(ctx, "the script reactive runtime is not set up");
  auto a = [&](int i) { return i < argc ? argv[i] : JS_UNDEFINED; };
  // A callable second argument selects the (source, fetcher, options) form; otherwise the first
  // argument is the fetcher.
  bool with_source = JS_IsFunction(ctx, a(1));
  JSValueConst source = with_source ? a(0) : JS_UNDEFINED;
  JSValueConst fetcher = with_source ? a(1) : a(0);
  JSValueConst options = with_source ? a(2) : a(1);
  if (!JS_IsFunction(ctx, fetcher)) return js_throw_type_error(ctx, "resource: the fetcher is not a function");

  JSValue initial = JS_UNDEFINED;
  bool has_initial = false;
  if (JS_IsObject(options)) {
    JSAtom atom = JS_NewAtom(ctx, "initialValue");
    // Presence is checked rather than the value, so initialValue: undefined still counts as a
    // value and the resource starts ready.
    int has = JS_HasProperty(ctx, options, atom);
    JS_FreeAtom(ctx, atom);
    if (has < 0) return JS_EXCEPTION;
    if (has) {
      initial = JS_GetPropertyStr(ctx, options, "initialValue");
      if (JS_IsException(initial)) return initial;
      has_initial = true;
    }
  }
  Scoped initial_held(ctx, initial);
  auto rec = std::make_unique<ResourceRecord>();
  rec->has_source = with_source;
  rec->state = has_initial ? Ready : Unresolved;
  rec->has_value = has_initial;
  // These are the value, error, state and refetch-trigger signals, with the trigger starting at 0.
  JSValue signals[4] = {js_create_signal(ctx, initial), js_create_signal(ctx, JS_UNDEFINED),
                        js_create_signal(ctx, JS_UNDEFINED), js_create_signal(ctx, JS_NewInt32(ctx, 0))};
  // If any creation fails, all four are freed, and freeing an exception value does nothing.
  for (JSValue s : signals) {
    if (!JS_IsException(s)) continue;
    for (JSValue t : signals) JS_FreeValue(ctx, t);
    return JS_EXCEPTION;
  }
  rec->value_signal = signals[0];
  rec->error_signal = signals[1];
  rec->state_signal = signals[2];
  rec->refetch_trigger = signals[3];
  // Puts the initial state word into the state signal before the object exists.
  write_state(ctx, *rec);
  rec->fetcher = JS_DupValue(ctx, fetcher);
  rec->source = JS_DupValue(ctx, source);
  JSValue obj = JS_NewObjectClass(ctx, int(resource_class_id));
  if (JS_IsException(obj)) {
    // Before the opaque pointer is set, the finalizer cannot see the record, so its references are
    // freed here and unique_ptr deletes it.
    rec->each_value([&](JSValue& v) { JS_FreeValue(ctx, v); });
    return obj;
  }
  JS_SetOpaque(obj, rec.release());
  Scoped object(ctx, obj);
  static const char* const names[] = {"loading", "error", "state", "refetch", "mutate"};
  for (int m = Loading; m <= Mutate; ++m) {
    JSValue data = obj;
    // Each method function captures the object as its data and uses the magic to select its case.
    // Only mutate declares a length of 1.
    JSValue fn = JS_NewCFunctionData(ctx, resource_method, m == Mutate ? 1 : 0, m, 1, &data);
    if (JS_IsException(fn) || !js_define_named_property(ctx, obj, names[m], fn)) return JS_EXCEPTION;
  }
  JSValue data = obj;
  JSValue body = JS_NewCFunctionData(ctx, resource_effect, 1, 0, 1, &data);
  if (JS_IsException(body)) return body;
  // The effect body does the fetching. It captures the object, so the resource stays reachable
  // from the computation.
  create_script_computation(*rt, ScriptNodeKind::Eager, body, JS_UNDEFINED);
  return js_apply_signal_writes(ctx, object.release());
}

}  // namespace qev_js
