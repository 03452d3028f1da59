/*
 * Keeps the host core's view of the script DOM in VmState: node objects in dom.nodes, with node n
 * in slot n / 2, and event handlers in dom.handlers keyed by node id and event kind.
 */
#include "qev-js/src/dom.h"

#include "qev-js/src/state.h"

namespace qev_js {

namespace {
// For example, id 5 maps to slot 2; if that slot holds node 4, id 5 is absent.
bool node_present(const VmState& st, uint32_t node_id) {
  // A slot answers only for the id it holds (ids 0 and 1 share slot 0).
  size_t index = node_id / 2;
  return index < st.dom.nodes.size() && st.dom.nodes[index].object && st.dom.nodes[index].id == node_id;
}
}  // namespace

bool dom_set_event_handler(JSContext* ctx, uint32_t node_id, uint8_t kind, JSValue handler) {
  VmState* st = vm_state(ctx);
  if (!st || !node_present(*st, node_id)) {
    // The handler is consumed on every path, so it is freed here when it cannot be stored.
    JS_FreeValue(ctx, handler);
    return false;
  }
  auto key = std::make_pair(node_id, kind);
  if (JS_IsUndefined(handler)) {
    auto it = st->dom.handlers.find(key);
    if (it != st->dom.handlers.end()) {
      // The handler is moved out before the erase and released when gone leaves scope, after the
      // map entry is removed.
      Value gone = std::move(it->second);
      st->dom.handlers.erase(it);
    }
    return true;
  }
  st->dom.handlers[key] = Value(ctx, handler);
  return true;
}

JSValue dom_event_handler(JSContext* ctx, uint32_t node_id, uint8_t kind) {
  VmState* st = vm_state(ctx);
  if (!st) return JS_UNDEFINED;
  // The node table is not checked here, so a handler whose node has left the table is still
  // returned.
  auto it = st->dom.handlers.find({node_id, kind});
  return it == st->dom.handlers.end() ? JS_UNDEFINED : it->second.dup_value();
}

JSValue dom_node_object(JSContext* ctx, uint32_t node_id) {
  VmState* st = vm_state(ctx);
  if (!st || !node_present(*st, node_id)) return JS_NULL;
  return st->dom.nodes[node_id / 2].object.dup_value();
}

}  // namespace qev_js
