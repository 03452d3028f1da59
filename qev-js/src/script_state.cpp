/*
 * Keeps one ScriptVmState per engine runtime in a thread-local map, keyed by the runtime rather
 * than the context, so that lookups from a context and from the garbage collector's hooks reach
 * the same record. script_state_install creates the record and registers a host release hook that
 * frees it together with every script value it holds. Node ids and request ids are handed out from
 * counters kept in the record.
 */
#include "qev-js/src/script_state.h"

#include "qev-js/src/components.h"
#include "qev-js/src/dom/node.h"
#include "qev-js/src/host.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/state.h"

namespace qev_js {

namespace {
// Engine thread only; the garbage collector's hooks receive the engine runtime alone.
thread_local std::map<JSRuntime*, ScriptVmState*> states;

// Does nothing when the runtime has no record. Otherwise it frees the resolve and reject pair of
// each pending reply, every retained value and every native-object wrapper. It then releases the
// env, canvas and reactive parts, and the unique_ptr deletes the record on return.
void script_state_release(JSContext* ctx) {
  auto it = states.find(JS_GetRuntime(ctx));
  if (it == states.end()) return;
  std::unique_ptr<ScriptVmState> st(it->second);
  // Unregistered first: finalizers run by the releases below find nothing to touch.
  states.erase(it);
  for (auto& [id, reply] : st->dom.pending_replies) {
    JS_FreeValue(ctx, reply.resolve);
    JS_FreeValue(ctx, reply.reject);
  }
  st->dom.pending_replies.clear();
  for (auto& [n, v] : st->held.retained) JS_FreeValue(ctx, v);
  for (auto& [p, v] : st->held.native_objects) JS_FreeValue(ctx, v);
  st->held = {};
  env_release(st->env);
  canvas_release(st->canvas);
  reactive::teardown_script_reactive_runtime(st->reactive);
}
}  // namespace

ScriptVmState* script_state(JSContext* ctx) { return script_state_for_runtime(JS_GetRuntime(ctx)); }

ScriptVmState* script_state_for_runtime(JSRuntime* rt) {
  auto it = states.find(rt);
  return it == states.end() ? nullptr : it->second;
}

bool script_state_install(JSContext* ctx) {
  VmState* vm = vm_state(ctx);
  // Either check failing leaves an internal error pending and registers nothing.
  if (!vm || !vm->host) {
    JS_ThrowInternalError(ctx, "the VM state is not installed");
    return false;
  }
  auto* st = new ScriptVmState;
  st->dom.change_limit = vm->host->limits.count_limit_1;
  // The record is registered before the classes and globals are set up, so a failed setup below
  // still leaves a record that the release hook frees.
  states[JS_GetRuntime(ctx)] = st;
  vm->host->release_hooks.push_back([ctx] { script_state_release(ctx); });
  return reactive::register_script_reactive_classes(ctx, st->reactive) && dom::dom_state_setup(ctx, *st) &&
         env_init(ctx, st->env);
}

// Counts 2, 4, 6 and so on, so ids stay even and never collide with the root's id 1.
uint32_t take_node_id(ScriptVmState& st) {
  uint32_t id = st.dom.next_node_id;
  st.dom.next_node_id += 2;
  return id;
}

uint32_t take_request_id(ScriptVmState& st) {
  // Skips 0 on wraparound: after 4294967295 the increment gives 0, which is replaced by 1.
  if (++st.dom.request_counter == 0) st.dom.request_counter = 1;
  return st.dom.request_counter;
}

}  // namespace qev_js
