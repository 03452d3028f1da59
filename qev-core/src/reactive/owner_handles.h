// Node identities for code that outlives the moment it saw a node: a handler entry that
// remembers the scope that built it, and the runtime's collected entries (node, text)
// turned into handles when the core drains them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qev-core/src/reactive/runtime.h"

namespace qev_core::reactive {

// A handler that does nothing when its event comes; it only carries its builder's owner.
struct NoopHandler {
  void operator()() const {}
};

struct OwnerCapturedHandler {
  std::shared_ptr<const NoopHandler> callable;
  OptionalHandle owner;  // absent without an owner (or a runtime); the disposed marker kept
};

OwnerCapturedHandler owner_capture_handler();

struct ResolvedEntry {
  OptionalHandle node;  // by each node's generation at the time of resolving
  std::string text;
};

// In order; the input's storage is released. An empty list touches no node.
std::vector<ResolvedEntry> resolve_node_entry_handles(std::vector<Failure> entries, ReactiveRuntime& rt);

// Takes the runtime's collected entries (leaving none) with `rt` installed for the call, and
// resolves them.
std::vector<ResolvedEntry> drain_node_entries(ReactiveRuntime& rt);

}  // namespace qev_core::reactive
