/*
 * Tracks loads that nodes ask for. Requesting queues a (node, request) record and sets the node's
 * shared `NodeResource` entry. The engine drains the queued records with
 * `take_node_resource_requests` and sends events back by node id. Sweeping or delivering drops any
 * entry whose `use_count` is one, since only the map still holds it.
 */
#include "qev-core/src/core/resource.h"

namespace qev_core::core {

void request_node_resource(NodeResources& resources, std::uint32_t node, ResourceRequest request,
                           std::shared_ptr<NodeResource> resource) {
  resources.requests.emplace_back(node, std::move(request));
  // Assignment replaces an earlier entry of the same node, but that node's earlier request stays
  // in `requests` until the engine takes it.
  resources.entries[node] = std::move(resource);
}

void take_node_resource_requests(NodeResources& resources, std::vector<std::pair<std::uint32_t, ResourceRequest>>& out) {
  auto taken = std::move(resources.requests);
  // After a move the vector's state is only valid, not specified, so `clear` makes it empty for
  // the requests that follow.
  resources.requests.clear();
  for (auto& r : taken) out.push_back(std::move(r));
}

void take_released_node_resources(NodeResources& resources, std::vector<std::uint32_t>& out) {
  std::erase_if(resources.entries, [&](const auto& e) {
    // A count above one means the node still holds the resource, so the entry stays and its id is
    // not reported.
    if (e.second.use_count() > 1) return false;
    out.push_back(e.first);
    return true;
  });
}

bool deliver_node_resource_event(NodeResources& resources, std::uint32_t node, ResourceEvent event) {
  auto it = resources.entries.find(node);
  if (it == resources.entries.end()) return false;
  // A count of one means the node has let go: the entry is dropped at once and the event is
  // discarded.
  if (it->second.use_count() == 1) {
    resources.entries.erase(it);
    return false;
  }
  // A shared copy: the receiver may make the node let go of its resource meanwhile.
  auto resource = it->second;
  if (resource->receive) resource->receive(std::move(event));
  return true;
}

}  // namespace qev_core::core
