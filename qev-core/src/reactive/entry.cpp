/*
 * Thin entry points over the runtime. Owner and handle queries return nothing instead of stopping
 * when the thread has no runtime, typed reads stop the program on a type mismatch, and one read
 * refreshes a memo without recording a dependency. The command drain repeats until no more
 * commands are queued.
 */
#include "qev-core/src/reactive/entry.h"

#include "winlayer/src/fatal.h"

namespace qev_core::reactive {

OptionalHandle reactive_current_owner() { return current_owner_handle(); }

OptionalHandle reactive_current_owner_try() {
  // Reads the slot directly, so a thread without a runtime gets nothing instead of a fatal stop.
  ReactiveRuntime* r = reactive_runtime_tls_slot();
  if (!r) return std::nullopt;
  return node_handle_from_index(r->owner);
}

OptionalHandle node_handle_from_index_try(std::uint32_t index) {
  if (!reactive_runtime_tls_slot()) return std::nullopt;
  return node_handle_from_index(index);
}

OptionalHandle owner_of_node(OptionalHandle handle) {
  if (!handle || !reactive_node_alive(*handle)) return std::nullopt;
  // The owner index is turned back into a handle with that owner's current generation:
  // kDisposedOwner becomes the disposed marker, and the no-node values become nothing.
  std::uint32_t owner = node_at(reactive_runtime_or_panic(), handle->index).owner;
  return node_handle_from_index(owner);
}

bool reactive_owner_is_live(OptionalHandle handle) {
  if (!handle || !reactive_node_alive(*handle)) return false;
  return !node_at(reactive_runtime_or_panic(), handle->index).disposed;
}

Value reactive_read_typed(std::uint32_t index, bool track, TypeId expected) {
  Value v = reactive_read_value(index, track);
  if (v.type() != expected) winlayer::fatal(std::string(kWrongType));
  return v;
}

Value reactive_read_refreshed(std::uint32_t index, TypeId expected) {
  ReactiveRuntime& r = reactive_runtime_or_panic();
  // Clearing the observer makes reactive_read_value's tracking step find no observer, so no edge
  // is added, while it still reruns a Dirty memo or checks a Check one. PutBack restores the
  // observer however the read exits, but only while a runtime is still installed.
  std::uint32_t observer = std::exchange(r.observer, kNoNode);
  struct PutBack {
    std::uint32_t observer;
    ~PutBack() {
      if (ReactiveRuntime* x = reactive_runtime_tls_slot()) x->observer = observer;
    }
  } put_back{observer};
  return reactive_read_typed(index, true, expected);
}

Value node_value_downcast_opt(NodeHandle h, TypeId expected) {
  ReactiveRuntime* r = reactive_runtime_tls_slot();
  // The same checks as reactive_node_alive (bounds, generation, Free), but a missing runtime or a
  // value of another type yields an empty Value instead of a stop.
  if (!r || h.index >= r->nodes.size()) return {};
  const ReactiveNode& n = r->nodes[h.index];
  if (n.generation != h.generation || n.kind == NodeKind::Free) return {};
  if (n.value.type() != expected) return {};
  return n.value;
}

void drain_runtime_commands(ReactiveRuntime& rt, const std::function<void(RuntimeCommand&)>& apply) {
  for (;;) {
    // Each pass swaps in an empty list before applying, so commands queued by apply land in the
    // fresh list and run in the next pass. A command that always queues another keeps the loop
    // going.
    std::vector<RuntimeCommand> taken = std::exchange(rt.commands, {});
    if (taken.empty()) return;
    for (RuntimeCommand& c : taken) apply(c);
  }
}

}  // namespace qev_core::reactive
