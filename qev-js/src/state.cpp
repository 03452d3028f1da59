#include "qev-js/src/state.h"

#include <map>

#include "qev-js/src/host.h"

namespace qev_js {

namespace {
std::vector<qev_core::element::UiSet>& host_sets_cell() {
  static std::vector<qev_core::element::UiSet> sets;
  return sets;
}

// Engine thread only: a context map lets native code find the record of a context.
thread_local std::map<JSContext*, VmState*> context_map;
}  // namespace

const std::vector<qev_core::element::UiSet>& host_module_sets() { return host_sets_cell(); }

void set_host_module_sets(std::vector<qev_core::element::UiSet> sets) {
  host_sets_cell() = std::move(sets);
}

VmState* vm_state(JSContext* ctx) { return static_cast<VmState*>(JS_GetContextOpaque(ctx)); }

void vm_state_install(JSContext* ctx, std::shared_ptr<HostState> host,
                      std::vector<qev_core::element::UiSet> ui_sets, std::any pass_through) {
  auto* st = new VmState;
  st->host = std::move(host);
  const auto& hosts = host_module_sets();
  st->modules.ui_sets = hosts;
  st->modules.host_module_count = hosts.size();
  for (auto& s : ui_sets) st->modules.ui_sets.push_back(std::move(s));
  st->dom.pass_through = std::move(pass_through);
  JS_SetContextOpaque(ctx, st);
  context_map[ctx] = st;
  // The root element, node id 1, at index 1 / 2.
  st->dom.root = Value(ctx, JS_NewObject(ctx));
  st->dom.nodes.push_back({1, st->dom.root});
}

void vm_state_release(JSContext* ctx) {
  VmState* st = vm_state(ctx);
  if (!st) return;
  if (st->host) {
    auto hooks = std::move(st->host->release_hooks);
    st->host->release_hooks.clear();
    for (auto& h : hooks) h();
  }
  context_map.erase(ctx);
  JS_SetContextOpaque(ctx, nullptr);
  st->modules.clear_export_caches();
  st->modules.chunks = {};
  st->chunk_imports = {};
  st->chunk_importer.reset();
  st->key_bindings.clear();
  st->back_listeners.clear();
  st->host_listeners.clear();
  st->native_module_cache.clear();
  st->dom.handlers.clear();
  st->dom.nodes.clear();
  st->dom.root.reset();
  st->builtin_date.reset();
  st->hot = {};
  delete st;
}

void track_disposer(JSContext* ctx, JSValue fn) {
  // No reactive owner scope exists in this VM yet; outside a module's evaluation nothing
  // will call it.
  if (!hot_track_disposer(ctx, fn)) JS_FreeValue(ctx, fn);
}

}  // namespace qev_js
