// Running native code under an owner or a new scope of the script reactive runtime, with
// tracking off and inside a batch, and the element-building closures run that way:
// component renders, list slots, modal headers and close steps, and the body of `mount`.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <optional>
#include <string>
#include <utility>

#include "qev-js/src/reactive/runtime.h"

namespace qev_js::reactive {

// Runs `closure` under `owner` with tracking off. Outside a batch the run queue is opened
// (the memo list is not, so memos dirtied inside refresh as they are written) and drained
// afterwards when this call opened it.
template <class F>
auto run_under_script_owner(ScriptReactiveRuntime& rt, uint32_t owner, F&& closure) {
  SavedOwner saved = save_script_owner(rt);
  rt.owner = owner;
  uint32_t observer = std::exchange(rt.observer, kNoNode);
  std::optional<decltype(closure())> result;
  if (rt.batch_open()) {
    result.emplace(closure());
  } else {
    bool nested = rt.effect_queue.has_value();
    if (!nested) rt.effect_queue.emplace();
    ++rt.batch;
    result.emplace(closure());
    flush_script_effects(rt, nested);
  }
  restore_script_owner(rt, saved);
  rt.observer = observer;
  return std::move(*result);
}

// With a parent (a live node, else no owner) or, without one, under the current owner.
// Gives the scope index (the disposed marker when the current owner was disposed) and the
// closure's result.
template <class F>
auto run_in_new_script_scope(ScriptReactiveRuntime& rt, std::optional<uint32_t> parent, F&& closure) {
  SavedOwner outer = save_script_owner(rt);
  if (parent) rt.owner = rt.is_node(*parent) && !rt.nodes[*parent].disposed ? *parent : kNoNode;
  uint32_t scope = new_script_scope(rt);
  auto result = run_under_script_owner(rt, scope, std::forward<F>(closure));
  if (parent) restore_script_owner(rt, outer);
  return std::make_pair(scope, std::move(result));
}

// Each closure gives the node it made (or undefined), or JS_EXCEPTION.
JSValue component_render(JSContext* ctx, JSValueConst component, JSValueConst props, const std::string& name);
// A slot node of a list, rendering the list prop `prop` of `list_props` into it.
JSValue list_slot(JSContext* ctx, JSValueConst list_node, JSValueConst list_props, const std::string& slot,
                  const std::string& prop);
// Takes `child`.
JSValue modal_header(JSContext* ctx, JSValue child, JSValueConst header_slot);
JSValue modal_close_step(JSContext* ctx, JSValueConst props, JSValueConst request, JSValueConst close_counter,
                         const std::string& reason);
JSValue mount_body(JSContext* ctx, JSValueConst component, JSValueConst props, JSValueConst target);

// The export `mount`: (component, target node, props).
JSValue js_mount(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

}  // namespace qev_js::reactive
