/*
 * Sets each record's queued flag as its id is appended, so the pending list holds no duplicates;
 * ids not in the map are left out.
 */
#include "qev-core/src/core/update_queue.h"

namespace qev_core::core {

void queue_node_update_once(ComponentUpdateQueue& queue, NodeId id) {
  if (queue.components.empty()) return;
  auto it = queue.components.find(id);
  if (it == queue.components.end() || it->second.queued) return;
  it->second.queued = true;
  queue.pending.push_back(id);
}

bool core_node_set_contains(const NodeIdSet& set, NodeId id) { return !set.empty() && set.contains(id); }

}  // namespace qev_core::core
