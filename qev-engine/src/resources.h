// Loads by URL for the element tree's nodes and the script host: one table of pending
// requests keyed by (origin, id), a serial per started request so that late answers of a
// cancelled or replaced request are dropped, and the pump that takes new requests each pass.
// Everything here runs on the engine thread; the network stack and the asset loads answer
// only by posting messages into the engine's own channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "qev-core/src/access/manifest.h"
#include "qev-core/src/core/resource.h"
#include "winlayer/src/result.h"

namespace qev_engine {

// The records are the tree's, which queues the requests of its nodes.
using qev_core::core::Bytes;
using qev_core::core::HeaderList;

enum class RequestOrigin : std::uint32_t { Script = 0, Node = 1 };

using qev_core::core::StreamedBody;
using qev_core::core::RequestBody;
using qev_core::core::ResourceRequest;
using qev_core::core::ResponseHead;
using qev_core::core::BodyWanted;
using qev_core::core::ResourceChunk;
using qev_core::core::ResourceEnd;
using qev_core::core::ResourceError;
using qev_core::core::ResourceEvent;
bool is_terminal(const ResourceEvent& event);

struct Denied {
  std::string message;
  std::string url;
};

// The handle of one started request. Releasing it without `cancel` lets the request run on.
class RequestControl {
 public:
  virtual ~RequestControl() = default;
  virtual void send_body(Bytes bytes) = 0;
  virtual void finish_body() = 0;
  virtual void set_paused(bool paused) = 0;
  virtual void cancel() = 0;
};

// The control of a request with nothing to steer (asset loads, refusals).
class InertControl final : public RequestControl {
 public:
  void send_body(Bytes) override {}
  void finish_body() override {}
  void set_paused(bool) override {}
  void cancel() override {}
};

// ---- Messages into the engine's own channel ----

struct ResourceMessage {
  ResourceMessage(ResourceEvent e, RequestOrigin o, std::uint32_t i, std::uint64_t s);
  // Out of line: moves of this record inlined into the engine's message variant make g++ 12
  // report uninitialised reads that cannot happen.
  ResourceMessage(ResourceMessage&& o) noexcept;
  ResourceMessage& operator=(ResourceMessage&& o) noexcept;
  ~ResourceMessage();

  ResourceEvent event;
  RequestOrigin origin = RequestOrigin::Script;
  std::uint32_t id = 0;
  std::uint64_t serial = 0;
};

struct AssetLoadedMessage {
  winlayer::Result<Bytes, std::string> result = Bytes{};
  ResourceRequest request;
  RequestOrigin origin = RequestOrigin::Script;
  std::uint32_t id = 0;
  std::uint64_t serial = 0;
};

// The engine's own sending end as these services use it: each post sends one message; when
// the engine is gone the message is dropped. Copies may be used from any thread.
struct ResourceMailbox {
  std::function<void(ResourceMessage)> resource;
  std::function<void(AssetLoadedMessage)> asset_loaded;
};

// The mailbox over the engine's own sending end, whose message type holds both kinds.
template <class EngineSender>
std::shared_ptr<const ResourceMailbox> resource_mailbox(const EngineSender& sender) {
  auto mailbox = std::make_shared<ResourceMailbox>();
  mailbox->resource = [sender](ResourceMessage m) { (void)sender.send(std::move(m)); };
  mailbox->asset_loaded = [sender](AssetLoadedMessage m) { (void)sender.send(std::move(m)); };
  return mailbox;
}

// What the network stack reports through for one request.
class ResourceSink {
 public:
  ResourceSink(std::shared_ptr<const ResourceMailbox> mailbox, RequestOrigin origin, std::uint32_t id,
               std::uint64_t serial)
      : mailbox_(std::move(mailbox)), origin_(origin), id_(id), serial_(serial) {}
  void send(ResourceEvent event) const;
  // Reports the last event and releases the sink.
  void finish(ResourceEvent event);

 private:
  std::shared_ptr<const ResourceMailbox> mailbox_;
  RequestOrigin origin_;
  std::uint32_t id_;
  std::uint64_t serial_;
};

class NetworkStack {
 public:
  virtual ~NetworkStack() = default;
  virtual std::unique_ptr<RequestControl> start(ResourceRequest request, ResourceSink sink) = 0;
};

// Reads the app's files by "asset:" URL; called from several blocking workers at once.
class AssetHost {
 public:
  virtual ~AssetHost() = default;
  virtual winlayer::Result<Bytes, std::string> load(const std::string& url) const = 0;
  // The folder of the app's files, when they are files of a folder.
  virtual std::optional<std::filesystem::path> location() const { return std::nullopt; }
  // Another address to fetch the asset from when `load` failed.
  virtual std::optional<std::string> fallback_url(const std::string&) const { return std::nullopt; }
};

// ---- The table ----

struct PendingRequest {
  // The request as the requester gave it and the redirects followed, when the engine follows
  // redirects itself.
  std::optional<std::pair<ResourceRequest, std::uint32_t>> source_request;
  // The asset URL a fallback address is serving.
  std::optional<std::string> asset_url;
  std::unique_ptr<RequestControl> control;
  std::uint64_t serial = 0;
};

struct RequestKey {
  RequestOrigin origin;
  std::uint32_t id;
  bool operator==(const RequestKey&) const = default;
};
struct RequestKeyHash {
  std::size_t operator()(const RequestKey& k) const {
    return std::hash<std::uint64_t>()((std::uint64_t(k.origin) << 32) | k.id);
  }
};

// Script-side operations on its requests, in the order the script queued them.
struct ScriptRequestStart {
  std::uint32_t id = 0;
  ResourceRequest request;
};
struct ScriptBodyChunk {
  std::uint32_t id = 0;
  Bytes bytes;
};
struct ScriptBodyEnd {
  std::uint32_t id = 0;
};
struct ScriptPause {
  std::uint32_t id = 0;
  bool paused = false;
};
struct ScriptCancel {
  std::uint32_t id = 0;
};
using ScriptResourceOp = std::variant<ScriptRequestStart, ScriptBodyChunk, ScriptBodyEnd, ScriptPause, ScriptCancel>;

// The requesters: the element tree and the script host, as the engine wires them.
class ResourceRequesters {
 public:
  virtual ~ResourceRequesters() = default;
  // Moves the tree's newly queued node requests to the end of `out`.
  virtual void take_node_requests(std::vector<std::pair<std::uint32_t, ResourceRequest>>& out) = 0;
  // Adds the nodes whose resource entries only the tree still holds, taking them out.
  virtual void take_released_nodes(std::vector<std::uint32_t>& out) = 0;
  // False when the node no longer waits for the event.
  virtual bool deliver_to_node(std::uint32_t node, ResourceEvent event) = 0;
  virtual bool has_script() const = 0;
  virtual void take_script_ops(std::vector<ScriptResourceOp>& out) = 0;
  virtual void deliver_to_script(std::uint32_t id, ResourceEvent event) = 0;
  virtual void refuse_to_script(std::uint32_t id, Denied denied) = 0;
};

// The engine state's part for resource requests.
struct Resources {
  std::shared_ptr<const ResourceMailbox> mailbox;
  std::shared_ptr<const qev_core::access::AccessPolicy> grants;
  std::shared_ptr<NetworkStack> net;
  std::shared_ptr<const AssetHost> assets;
  // Runs a job on the task runtime's blocking pool.
  std::function<void(std::function<void()>)> spawn_blocking;

  std::vector<ScriptResourceOp> script_requests;
  std::vector<std::pair<std::uint32_t, ResourceRequest>> tree_requests;
  std::vector<std::uint32_t> request_ids;
  std::unordered_map<RequestKey, PendingRequest, RequestKeyHash> pending_requests;
  std::uint64_t request_serial = 0;
};

struct IgnoreOutcome {};
struct DeliverOutcome {
  ResourceEvent event;
};
using ResourceOutcome = std::variant<IgnoreOutcome, DeliverOutcome, Denied>;

// The refusal of a URL the network grants do not admit; it names the host to add.
Denied network_refusal(const std::string& method, const std::string& url);

// None when accepted: the answers follow as messages.
std::optional<Denied> start_resource_request(Resources& engine, RequestOrigin origin, std::uint32_t id,
                                             ResourceRequest request);
void start_network_request(Resources& engine, RequestOrigin origin, std::uint32_t id, ResourceRequest request,
                           std::optional<std::pair<ResourceRequest, std::uint32_t>> source);
ResourceOutcome on_resource_event(Resources& engine, ResourceMessage message);
void cancel_resource_request(Resources& engine, RequestOrigin origin, std::uint32_t id);
// Hands an outcome to its requester; a node that no longer waits has its request cancelled.
void deliver_resource_outcome(Resources& engine, ResourceRequesters& requesters, RequestOrigin origin,
                              std::uint32_t id, ResourceOutcome outcome);
// Once per pass: releases, starts and script operations.
void pump_resource_requests(Resources& engine, ResourceRequesters& requesters);

}  // namespace qev_engine
