// What a node asks to be loaded by URL and what it receives back: the records the tree
// queues for the engine's request pump, and the node's side of a pending load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qev_core::core {

using Bytes = std::vector<std::uint8_t>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request body fed chunk by chunk by the requester; it cannot be sent twice.
struct StreamedBody {
  bool operator==(const StreamedBody&) const = default;
};
using RequestBody = std::variant<std::monostate, Bytes, StreamedBody>;

struct ResourceRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  RequestBody body;
  bool follow_redirects = true;
};

struct ResponseHead {
  std::string status_text;
  std::string url;
  HeaderList headers;
  std::uint16_t status = 0;
  bool redirected = false;
};

struct BodyWanted {};
struct ResourceChunk {
  Bytes bytes;
};
struct ResourceEnd {};
struct ResourceError {
  std::string text;
};
// At most one head, then chunks, then one `End`; an `Error` may end it at any point.
using ResourceEvent = std::variant<BodyWanted, ResponseHead, ResourceChunk, ResourceEnd, ResourceError>;

// The node's pending resource. The node and the tree's entry share it; once the node lets
// go, the tree's entry is the last holder and the load is given up.
struct NodeResource {
  std::function<void(ResourceEvent)> receive;
};

struct NodeResources {
  // Requests made since the engine last took them, in order.
  std::vector<std::pair<std::uint32_t, ResourceRequest>> requests;
  std::unordered_map<std::uint32_t, std::shared_ptr<NodeResource>> entries;
};

// Asks for `request` on behalf of `node`; a new request of the node replaces its entry.
void request_node_resource(NodeResources& resources, std::uint32_t node, ResourceRequest request,
                           std::shared_ptr<NodeResource> resource);
void take_node_resource_requests(NodeResources& resources, std::vector<std::pair<std::uint32_t, ResourceRequest>>& out);
// Drops the entries that only the tree still holds, adding their node ids to `out`.
void take_released_node_resources(NodeResources& resources, std::vector<std::uint32_t>& out);
// Hands one event to the node that asked; false when nobody there waits for it any more
// (an entry only the tree held is dropped).
bool deliver_node_resource_event(NodeResources& resources, std::uint32_t node, ResourceEvent event);

}  // namespace qev_core::core
