// Native components of the core node tree ask for an update; each is queued at most once
// until the core components' update pass takes the list and clears the flags.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qev_core::core {

using NodeId = std::uint32_t;

struct NativeComponentRecord {
  bool queued = false;
};

struct ComponentUpdateQueue {
  std::unordered_map<NodeId, NativeComponentRecord> components;
  std::vector<NodeId> pending;
};

// Appends `id` unless it is queued already; an id without a native component is ignored.
void queue_node_update_once(ComponentUpdateQueue& queue, NodeId id);

using NodeIdSet = std::unordered_set<NodeId>;
bool core_node_set_contains(const NodeIdSet& set, NodeId id);

}  // namespace qev_core::core
