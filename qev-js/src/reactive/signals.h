// The script-facing side of the script reactive runtime: the classes Signal, SignalSetter
// and Memo, the reactive exports of module "qev", and the entry points that the rest of the
// script host uses to make and touch script signals and memos.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <optional>
#include <vector>

#include "qev-js/src/reactive/runtime.h"

namespace qev_js {
struct ScriptVmState;
}

namespace qev_js::reactive {

// Registers Signal, SignalSetter, Memo and Resource and sets the runtime's fields up.
bool register_script_reactive_classes(JSContext* ctx, ScriptReactiveRuntime& rt);

// Function.prototype of the context (a new reference).
JSValue function_prototype(JSContext* ctx);

// The runtime of a context; none before set-up.
ScriptReactiveRuntime* script_runtime(JSContext* ctx);

// The node handle of an object of the given class, when it has one and it is live.
std::optional<NodeHandle> live_handle(const ScriptReactiveRuntime& rt, JSValueConst obj, JSClassID cls);

// The exports.
JSValue js_signal(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_computed(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_effect(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_batch(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_untracked(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_cleanup(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

// Entry points for native code.
JSValue js_create_signal(JSContext* ctx, JSValueConst value, JSValueConst options = JS_UNDEFINED);
// A memo over `compute` (borrowed), strict or (with the flag) truthiness equality; no ending call.
JSValue js_create_memo(JSContext* ctx, JSValueConst compute, bool truthiness);
// Takes `value`; released when the object is not a live signal.
void write_script_signal_object(JSContext* ctx, JSValueConst signal, JSValue value);
// The value without tracking and without a new reference; undefined when not live.
JSValueConst peek_script_signal_object(JSContext* ctx, JSValueConst signal);
// The ending of every script-facing reactive call: applies the deferred error writes and
// throws the pending error. Takes `result`.
JSValue js_apply_signal_writes(JSContext* ctx, JSValue result);
// Registers with the current owner a cleanup that disposes `scope` (a scope is not among
// its owner's children). False with an exception pending.
bool tie_scope_to_owner(JSContext* ctx, uint32_t scope);
// The next value of a counter: a number n gives n + 1 (an integer when whole and within
// the signed 32-bit range), anything else gives 1.
JSValue counter_next(JSContext* ctx, JSValueConst current);
// Adds 1 to each counter signal, read without tracking, in one batch; handles that name no
// live signal are skipped.
void script_bump_counters(JSContext* ctx, const std::vector<JSValueConst>& signals);
// Calls `fn` with one argument and tracking off.
JSValue call_script_untracked(JSContext* ctx, JSValueConst fn, JSValueConst arg);

}  // namespace qev_js::reactive
