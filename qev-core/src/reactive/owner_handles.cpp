/*
 * Gives code that outlives a node a way to name it. A no-op handler is paired with the owner
 * current when it was made. The runtime's recorded failures (node index and message) are turned
 * into handles with their text, with the runtime installed while the indices are resolved.
 */
#include "qev-core/src/reactive/owner_handles.h"

#include <utility>

#include "qev-core/src/reactive/entry.h"

namespace qev_core::reactive {

OwnerCapturedHandler owner_capture_handler() {
  auto callable = std::make_shared<const NoopHandler>();
  return OwnerCapturedHandler{std::move(callable), reactive_current_owner_try()};
}

std::vector<ResolvedEntry> resolve_node_entry_handles(std::vector<Failure> entries, ReactiveRuntime& rt) {
  std::vector<ResolvedEntry> out;
  if (entries.empty()) return out;
  // node_handle_from_index reaches the node through the thread's runtime, so rt is installed for
  // the loop, and only when there is something to resolve.
  InstalledRuntime installed(rt);
  out.reserve(entries.size());
  // Each handle takes the node's generation at this moment, so a slot reused since the failure
  // resolves to its new occupant. A no-node index resolves to nothing.
  for (Failure& e : entries) out.push_back(ResolvedEntry{node_handle_from_index(e.node), std::move(e.message)});
  return out;
}

std::vector<ResolvedEntry> drain_node_entries(ReactiveRuntime& rt) {
  std::vector<Failure> taken = std::exchange(rt.failures, {});
  return resolve_node_entry_handles(std::move(taken), rt);
}

}  // namespace qev_core::reactive
