/*
 * Starts, steers and answers the URL loads that tree nodes and the script ask for. Every started
 * load gets an entry in `pending_requests` under (origin, id), carrying a fresh serial, its
 * control handle and, when the engine follows redirects itself, the original request. Answers come
 * back as messages through `on_resource_event`, which drops any whose serial no longer matches the
 * entry. `pump_resource_requests` runs once per pass and does three things in order: it handles
 * releases, starts queued node requests, then applies script operations.
 * `deliver_resource_outcome` routes the result to the node or to the script.
 */
#include "qev-engine/src/resources.h"

#include <fmt/format.h>

#include <algorithm>

#include "qev-core/src/access/ascii.h"
#include "qev-core/src/access/checks.h"
#include "qev-engine/src/lib.h"
#include "qev-engine/src/assets.h"
#include "qev-engine/src/fetch_gate.h"

namespace qev_engine {

namespace access = qev_core::access;

bool is_terminal(const ResourceEvent& event) {
  return std::holds_alternative<ResourceEnd>(event) || std::holds_alternative<ResourceError>(event);
}

ResourceMessage::ResourceMessage(ResourceEvent e, RequestOrigin o, std::uint32_t i, std::uint64_t s)
    : event(std::move(e)), origin(o), id(i), serial(s) {}
ResourceMessage::ResourceMessage(ResourceMessage&& o) noexcept = default;
ResourceMessage& ResourceMessage::operator=(ResourceMessage&& o) noexcept = default;
ResourceMessage::~ResourceMessage() = default;

void ResourceSink::send(ResourceEvent event) const {
  // This is a no-op once `finish` has released the mailbox, or when the mailbox has no resource
  // function, so late sends from the network stack post nothing.
  if (mailbox_ && mailbox_->resource) mailbox_->resource(ResourceMessage{std::move(event), origin_, id_, serial_});
}

void ResourceSink::finish(ResourceEvent event) {
  send(std::move(event));
  // Dropping the mailbox makes every later `send` through this sink a no-op.
  mailbox_.reset();
}

Denied network_refusal(const std::string& method, const std::string& url) {
  auto parsed = access::parse_policy_url(url);
  // When the URL does not parse or has an empty host, the whole URL is named as the thing to add.
  const std::string& host = parsed && !parsed->host.empty() ? parsed->host : url;
  return Denied{fmt::format("fetch {} {} is not granted: add `{}` to capabilities.network in qev.json", method,
                            url, host),
                url};
}

std::optional<Denied> start_resource_request(Resources& engine, RequestOrigin origin, std::uint32_t id,
                                             ResourceRequest request) {
  // Asset URLs bypass the network grants entirely and go to the asset loader.
  if (is_asset_url(request.url)) {
    start_asset_request(engine, origin, id, std::move(request));
    return std::nullopt;
  }
  // A missing grant set falls back to the default policy.
  const auto& grants = engine.grants ? *engine.grants : access::access_policy_default();
  if (access::access_is_unrestricted(grants)) {
    start_network_request(engine, origin, id, std::move(request), std::nullopt);
    return std::nullopt;
  }
  if (!access::access_allows_request(grants, request.method, request.url))
    return network_refusal(request.method, request.url);
  // With grants in force, the engine follows redirects itself. The first hop goes out with
  // `follow_redirects` off, so each redirect comes back as a `ResponseHead` and is checked against
  // the grants. The pair holds the original request and a redirect count starting at 0.
  if (request.follow_redirects) {
    ResourceRequest first = copy_request(request);
    first.follow_redirects = false;
    start_network_request(engine, origin, id, std::move(first), std::pair{std::move(request), 0u});
  } else {
    start_network_request(engine, origin, id, std::move(request), std::nullopt);
  }
  return std::nullopt;
}

void start_network_request(Resources& engine, RequestOrigin origin, std::uint32_t id, ResourceRequest request,
                           std::optional<std::pair<ResourceRequest, std::uint32_t>> source) {
  // Pre-increment makes the first serial 1. Each start, including each redirect hop, gets a new
  // serial, so answers to an older start under the same key fail the check in `on_resource_event`.
  std::uint64_t serial = ++engine.request_serial;
  RequestKey key{origin, id};
  ResourceSink sink(engine.mailbox, origin, id, serial);
  if (!engine.net) {
    // Entered like any request, so that a cancel or a newer request under the key also
    // silences this answer.
    engine.pending_requests.insert_or_assign(key, PendingRequest{{}, {}, std::make_unique<InertControl>(), serial});
    // The error is posted as a message rather than returned, so it arrives through
    // `on_resource_event` with this entry's serial like any other answer.
    sink.finish(ResourceError{"this host has no network stack"});
    return;
  }
  auto control = engine.net->start(std::move(request), std::move(sink));
  // A null control is replaced so that `cancel_entry` and the script's body and pause operations
  // always have a handle to call.
  if (!control) control = std::make_unique<InertControl>();
  // `insert_or_assign` replaces any entry already under this key, and with it the older serial.
  engine.pending_requests.insert_or_assign(key, PendingRequest{std::move(source), {}, std::move(control), serial});
}

namespace {

std::optional<PendingRequest> take_entry(Resources& engine, RequestKey key) {
  auto it = engine.pending_requests.find(key);
  if (it == engine.pending_requests.end()) return std::nullopt;
  // The entry is moved out before erasing so the caller can cancel it after the table no longer
  // holds it.
  PendingRequest entry = std::move(it->second);
  engine.pending_requests.erase(it);
  return entry;
}

void cancel_entry(PendingRequest& entry) {
  if (entry.control) entry.control->cancel();
  entry.control.reset();
}

bool has_header(const HeaderList& headers, std::string_view name) {
  // The comparison ignores ASCII case, so "Content-Type" counts as "content-type".
  for (const auto& [n, v] : headers)
    if (access::ascii::iequals(n, name)) return true;
  return false;
}

}  // namespace

ResourceOutcome on_resource_event(Resources& engine, ResourceMessage message) {
  RequestKey key{message.origin, message.id};
  auto it = engine.pending_requests.find(key);
  // Unknown keys and stale serials are dropped. For example, if id 3 was started with serial 5 and
  // then restarted with serial 6, a late chunk carrying serial 5 is ignored.
  if (it == engine.pending_requests.end() || it->second.serial != message.serial) return IgnoreOutcome{};
  if (is_terminal(message.event)) {
    // An end or an error closes the request, so its entry goes before the event is delivered.
    engine.pending_requests.erase(it);
    return DeliverOutcome{std::move(message.event)};
  }
  auto* head = std::get_if<ResponseHead>(&message.event);
  // Chunks and other non-head events pass through unchanged; only a response head can change the
  // course of the request.
  if (!head) return DeliverOutcome{std::move(message.event)};

  PendingRequest& entry = it->second;
  if (entry.asset_url) {
    // For an asset served from a fallback address, any status outside 200–299 ends the load. For
    // example, a 404 becomes the error "<asset url>: HTTP 404".
    if (head->status < 200 || head->status > 299) {
      auto taken = take_entry(engine, key);
      cancel_entry(*taken);
      return DeliverOutcome{ResourceError{fmt::format("{}: HTTP {}", *taken->asset_url, head->status)}};
    }
    // The requester sees the asset URL it asked for, not the fallback address or any redirect.
    head->url = *entry.asset_url;
    head->redirected = false;
    if (!has_header(head->headers, "content-type")) head->headers.emplace_back("content-type", mime_type(*entry.asset_url));
    return DeliverOutcome{std::move(message.event)};
  }
  if (entry.source_request) {
    const auto& grants = engine.grants ? *engine.grants : access::access_policy_default();
    auto& [source, redirects] = *entry.source_request;
    // A final answer is delivered as it is. Every other decision first removes and cancels the
    // current hop.
    RedirectDecision decision = decide_redirect(grants, source, redirects, *head);
    if (std::holds_alternative<RedirectFinal>(decision)) return DeliverOutcome{std::move(message.event)};
    auto taken = take_entry(engine, key);
    cancel_entry(*taken);
    if (auto* failed = std::get_if<RedirectFailed>(&decision)) return DeliverOutcome{ResourceError{failed->text}};
    if (auto* denied = std::get_if<Denied>(&decision)) return std::move(*denied);
    auto& follow = std::get<RedirectFollow>(decision);
    follow.next.follow_redirects = false;
    // The next hop runs under the same key with a new serial, carrying the original request and
    // count along, so it is checked again when its head arrives.
    start_network_request(engine, message.origin, message.id, std::move(follow.next),
                          std::move(taken->source_request));
    return IgnoreOutcome{};
  }
  return DeliverOutcome{std::move(message.event)};
}

void cancel_resource_request(Resources& engine, RequestOrigin origin, std::uint32_t id) {
  if (auto entry = take_entry(engine, RequestKey{origin, id})) cancel_entry(*entry);
}

void deliver_resource_outcome(Resources& engine, ResourceRequesters& requesters, RequestOrigin origin,
                              std::uint32_t id, ResourceOutcome outcome) {
  if (std::holds_alternative<IgnoreOutcome>(outcome)) return;
  if (origin == RequestOrigin::Node) {
    // Nodes have no refusal path, so a refusal reaches them as a `ResourceError` carrying the
    // refusal message.
    ResourceEvent event = std::holds_alternative<Denied>(outcome)
                              ? ResourceEvent{ResourceError{std::get<Denied>(outcome).message}}
                              : std::move(std::get<DeliverOutcome>(outcome).event);
    if (!requesters.deliver_to_node(id, std::move(event))) cancel_resource_request(engine, origin, id);
    return;
  }
  // Without a script host, outcomes for script requests are dropped.
  if (!requesters.has_script()) return;
  if (auto* denied = std::get_if<Denied>(&outcome))
    requesters.refuse_to_script(id, std::move(*denied));
  else
    requesters.deliver_to_script(id, std::move(std::get<DeliverOutcome>(outcome).event));
}

void pump_resource_requests(Resources& engine, ResourceRequesters& requesters) {
  // New node requests are taken before releases, so a request queued and released in the same pass
  // is removed before it can start.
  requesters.take_node_requests(engine.tree_requests);

  // `clear` leaves the vector empty after the move, whose moved-from contents are otherwise
  // unspecified.
  std::vector<std::uint32_t> ended = std::move(engine.request_ids);
  engine.request_ids.clear();
  requesters.take_released_nodes(ended);
  if (!ended.empty()) {
    std::erase_if(engine.tree_requests, [&](const auto& r) {
      return std::find(ended.begin(), ended.end(), r.first) != ended.end();
    });
    // Cancelling also covers nodes with no pending entry, since `cancel_resource_request` is a
    // no-op for them.
    for (std::uint32_t node : ended) cancel_resource_request(engine, RequestOrigin::Node, node);
  }

  auto starts = std::move(engine.tree_requests);
  engine.tree_requests.clear();
  for (auto& [node, request] : starts) {
    // Refusals are delivered at once, because a refused request gets no table entry and no
    // messages will follow.
    if (auto denied = start_resource_request(engine, RequestOrigin::Node, node, std::move(request)))
      deliver_resource_outcome(engine, requesters, RequestOrigin::Node, node, std::move(*denied));
  }

  // Without a script host, script operations are not taken and stay in `engine.script_requests`.
  if (!requesters.has_script()) return;
  requesters.take_script_ops(engine.script_requests);
  auto ops = std::move(engine.script_requests);
  engine.script_requests.clear();
  // Returns null for ids with no pending entry, so chunks, body ends and pauses for unknown or
  // finished requests are skipped.
  auto control = [&](std::uint32_t id) -> RequestControl* {
    auto it = engine.pending_requests.find(RequestKey{RequestOrigin::Script, id});
    return it == engine.pending_requests.end() ? nullptr : it->second.control.get();
  };
  for (auto& op : ops) {
    if (auto* start = std::get_if<ScriptRequestStart>(&op)) {
      if (auto denied = start_resource_request(engine, RequestOrigin::Script, start->id, std::move(start->request)))
        requesters.refuse_to_script(start->id, std::move(*denied));
    } else if (auto* chunk = std::get_if<ScriptBodyChunk>(&op)) {
      if (auto* c = control(chunk->id)) c->send_body(std::move(chunk->bytes));
    } else if (auto* end = std::get_if<ScriptBodyEnd>(&op)) {
      if (auto* c = control(end->id)) c->finish_body();
    } else if (auto* pause = std::get_if<ScriptPause>(&op)) {
      if (auto* c = control(pause->id)) c->set_paused(pause->paused);
    } else if (auto* cancel = std::get_if<ScriptCancel>(&op)) {
      cancel_resource_request(engine, RequestOrigin::Script, cancel->id);
    }
  }
}

}  // namespace qev_engine
