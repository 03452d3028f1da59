// The per-VM state record: the context's opaque pointer, gathering the module table,
// caches, listener lists and bookkeeping of every part of the script host. Released
// before the context is freed so that no script value outlives it.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qev-core/src/element/ui_set.h"
#include "qev-core/src/time.h"
#include "qev-js/src/hot.h"
#include "qev-js/src/value.h"

namespace qev_js {

struct HostState;
struct HostChannelState;

// A chunk of the bundle as delivered: source text only (bytecode is read from the
// packaged bundle alone).
struct ChunkStore {
  std::map<std::string, std::string> sources;
  std::set<std::string> loaded;
  bool present(const std::string& name) const {
    return name == "bundle.js" || sources.count(name) || loaded.count(name);
  }
};

struct ModuleTable {
  std::vector<qev_core::element::UiSet> ui_sets;  // host-module sets first
  size_t host_module_count = 0;
  ChunkStore chunks;
  std::map<std::pair<std::string, std::string>, Value> module_objects;
  std::map<std::pair<std::string, std::string>, Value> table_exports;
  void clear_export_caches() {
    // Values are moved out first: releasing one may run script finalisers.
    auto objects = std::move(module_objects);
    auto exports = std::move(table_exports);
    module_objects.clear();
    table_exports.clear();
  }
};

struct PendingImport {
  std::string primary;
  std::vector<std::string> ids;
  Value promise, resolve, reject;
};

struct ChunkImports {
  std::vector<PendingImport> pending;
  std::vector<std::string> to_fetch;
  std::set<std::string> requested;
};

struct KeyBinding {
  std::string keystroke;
  Value handler;
  uint32_t id = 0;
};

struct BackHandlerListener {
  uint32_t id = 0;
  Value listener;
};

struct HostListener {
  std::string event;
  Value listener;
  uint32_t id = 0;
};

// The least of the script DOM that this host needs: the node table (node objects at
// index id / 2) and the handlers set on nodes by event kind.
struct DomNode {
  uint32_t id = 0;
  Value object;
};

struct DomState {
  std::vector<DomNode> nodes;
  Value root;
  std::map<std::pair<uint32_t, uint8_t>, Value> handlers;
  std::any pass_through;
};

struct VmState {
  std::shared_ptr<HostState> host;
  ModuleTable modules;
  DomState dom;
  std::vector<std::pair<std::string, Value>> native_module_cache;
  std::vector<BackHandlerListener> back_listeners;
  std::vector<HostListener> host_listeners;
  uint32_t listener_counter = 0;
  std::vector<KeyBinding> key_bindings;
  std::vector<std::shared_ptr<const qev_core::element::ComponentRecord>> components;
  ChunkImports chunk_imports;
  Value chunk_importer;  // the function that imports a chunk relative to "bundle.js"
  std::optional<qev_core::Instant> time_origin;
  Value builtin_date;
  std::optional<std::string> base_url;
  uint8_t lazy_globals = 0;  // bit 0 process, bit 1 crypto
  std::shared_ptr<HostChannelState> host_channel;  // made on first use
  HotUpdateState hot;
};

// The record of a context, or null (never installed, or released).
VmState* vm_state(JSContext* ctx);

// Builds the record and makes it the context's opaque pointer; the root element (node 1)
// is created in the node table.
void vm_state_install(JSContext* ctx, std::shared_ptr<HostState> host,
                      std::vector<qev_core::element::UiSet> ui_sets, std::any pass_through);
// Releases every script value the record holds, then the record. Nothing without one.
void vm_state_release(JSContext* ctx);

// Ties a disposer to the current scope, else to the module being evaluated, which runs it
// when a hot update replaces the module. With neither, the function is released unrun.
void track_disposer(JSContext* ctx, JSValue fn);

// The process-wide host-module sets of the runtime, built once.
const std::vector<qev_core::element::UiSet>& host_module_sets();
// Set by the runtime at start, before the first VM is made.
void set_host_module_sets(std::vector<qev_core::element::UiSet> sets);

}  // namespace qev_js
