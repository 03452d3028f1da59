/*
 * Keeps, per VM, a table of bundle modules with their text, imports and disposers, fed by the
 * module loader through hot_module_loaded and hot_import_name, and uses it to replace a changed
 * module in place. hot_update_module enters the VM and runs swap, which compiles the new text,
 * orders the module's importers with hot_importer_order, runs their disposers, then recompiles and
 * evaluates each under a name carrying a fresh generation. HotEvaluating marks the module whose
 * body runs so hot_track_disposer can tie disposers to it, and originals maps live names back so
 * imports stay recorded under each module's own name.
 */
#include "qev-js/src/hot.h"

#include <algorithm>

#include "qev-js/src/host.h"
#include "qev-js/src/state.h"

namespace qev_js {

// Post-order walk: with A importing B and B importing C, a call for C yields [A, B, C]; visited
// keeps each module to one entry and stops cycles.
void hot_importer_order(const HotUpdateState& state, const std::string& name,
                        std::unordered_set<std::string>& visited, std::vector<std::string>& order) {
  if (!visited.insert(name).second) return;
  for (const auto& [module, record] : state.modules)
    if (record.imports.count(name)) hot_importer_order(state, module, visited, order);
  order.push_back(name);
}

namespace {
// Null once the VM state is gone, for example after the VM stopped; every caller here checks for
// it.
HotUpdateState* hot_state(JSContext* ctx) {
  VmState* st = vm_state(ctx);
  return st ? &st->hot : nullptr;
}

// Maps a live name such as "x#3" back to "x"; a name with no entry in originals is its own.
const std::string& own_name(const HotUpdateState& hot, const std::string& name) {
  auto it = hot.originals.find(name);
  return it == hot.originals.end() ? name : it->second;
}

// The module value of `text` compiled under `name` with its imports bound, or the pending
// exception.
JSValue compile_bound(JSContext* ctx, const std::string& name, const std::string& text) {
  // Compiles without evaluating; resolving then runs the loader's name hook, which records this
  // copy's imports and redirects them to the live copies of swapped modules.
  JSValue m = JS_Eval(ctx, text.c_str(), text.size(), name.c_str(),
                      JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(m)) return m;
  if (JS_ResolveModule(ctx, m) < 0) {
    JS_FreeValue(ctx, m);
    return JS_EXCEPTION;
  }
  return m;
}

winlayer::Result<bool, std::string> swap(ScriptHost& host, JSContext* ctx, const std::string& name,
                                         const std::string& code) {
  // Without hot state the answer is false, which asks the caller for a reload.
  HotUpdateState* hot = hot_state(ctx);
  if (!hot) return false;
  // Reads hot and its generation at call time, so every name made during one swap shares the
  // generation bumped just below, e.g. "ui/list.js#4".
  auto live = [&](const std::string& module) { return module + "#" + std::to_string(hot->generation); };
  ++hot->generation;
  auto known = hot->modules.find(name);
  // Its imports are recorded while it compiles, under its own name.
  std::set<std::string> old_imports;
  // For a known module the old import set is set aside and the record emptied, and the live name
  // is mapped back, so whatever the compile records lands in an empty set under the module's own
  // name.
  if (known != hot->modules.end()) {
    old_imports = std::move(known->second.imports);
    known->second.imports.clear();
    hot->originals[live(name)] = name;
  }
  // The new text is checked before anything of the running bundle changes.
  JSValue changed = JS_Eval(ctx, code.c_str(), code.size(), live(name).c_str(),
                            JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
  // A module the bundle never loaded only has its text checked: a compile error is reported,
  // otherwise false asks for a reload.
  if (known == hot->modules.end()) {
    if (JS_IsException(changed)) return winlayer::err(host.describe_error(host.take_exception(ctx)));
    JS_FreeValue(ctx, changed);
    return false;
  }
  // Until the new copy is evaluated the old one stays what importers reach.
  std::set<std::string> new_imports = std::move(known->second.imports);
  // The old set goes back so that a failure from here on leaves the record as it was.
  known->second.imports = old_imports;
  if (JS_IsException(changed)) return winlayer::err(host.describe_error(host.take_exception(ctx)));
  Value changed_module(ctx, changed);
  std::unordered_set<std::string> visited;
  std::vector<std::string> order;
  hot_importer_order(*hot, name, visited, order);
  // An importer without source (read as bytecode) cannot be evaluated again, so the update falls
  // back to a reload before any disposer has run.
  for (const auto& m : order)
    if (m != name && !hot->modules[m].source) return false;

  for (const auto& m : order) {
    // Moved out and cleared so each disposer runs once and the record starts empty for disposers
    // the new copy registers.
    auto disposers = std::move(hot->modules[m].disposers);
    hot->modules[m].disposers.clear();
    for (auto& fn : disposers) {
      JSValue r = JS_Call(ctx, fn.get(), JS_UNDEFINED, 0, nullptr);
      // A throwing disposer is reported and the remaining ones still run.
      if (JS_IsException(r)) host.report_uncaught(host.take_exception(ctx));
      JS_FreeValue(ctx, r);
    }
    // A disposer may have stopped the VM.
    if (host.stop_reason()) return winlayer::err(*host.stop_reason());
  }

  // Dependencies first: each copy's imports of the others find their new copies.
  std::reverse(order.begin(), order.end());
  // After the reverse, name comes first and each importer after the modules it imports.
  for (const auto& m : order) {
    auto& record = hot->modules[m];
    std::string text = m == name ? code : *record.source;
    std::string live_name = live(m);
    // Importers start from an empty set that resolving their new copy fills again.
    record.imports = m == name ? new_imports : std::set<std::string>{};
    // The record is updated before compiling: the originals entry lets the loader file imports
    // under m, and importers compiled later in this loop find m's live name.
    record.live_name = live_name;
    record.source = text;
    hot->originals[live_name] = m;
    JSValue module;
    if (m == name) {
      // The copy compiled at the start is reused for name; importers are compiled from their
      // stored text now.
      module = changed_module.take();
      if (JS_ResolveModule(ctx, module) < 0) {
        JS_FreeValue(ctx, module);
        module = JS_EXCEPTION;
      }
    } else {
      module = compile_bound(ctx, live_name, text);
    }
    if (JS_IsException(module)) return winlayer::err(host.describe_error(host.take_exception(ctx)));
    winlayer::Result<void, std::string> evaluated;
    {
      // Scoped so the mark is cleared before the result is inspected; disposers the body registers
      // go to m.
      HotEvaluating evaluating(ctx, m);
      evaluated = host.evaluate_module(module);
    }
    if (!evaluated) return winlayer::err(evaluated.error());
    // Evaluation may have stopped the VM and freed its state, so the pointer is fetched again
    // before the next module.
    hot = hot_state(ctx);
    if (!hot) return winlayer::err(host.stop_reason().value_or("the script VM is gone"));
  }
  return true;
}
}  // namespace

// Called before the module's imports resolve; operator[] creates the record if needed and its live
// name starts as its own name.
void hot_module_loaded(JSContext* ctx, const std::string& name, std::optional<std::string> source) {
  HotUpdateState* hot = hot_state(ctx);
  if (!hot) return;
  auto& record = hot->modules[name];
  record.source = std::move(source);
  record.live_name = name;
}

// base may be a swapped copy's live name, so own_name files the import under the module's own
// record.
std::string hot_import_name(JSContext* ctx, const std::string& base, const std::string& resolved) {
  HotUpdateState* hot = hot_state(ctx);
  if (!hot) return resolved;
  if (auto it = hot->modules.find(own_name(*hot, base)); it != hot->modules.end())
    it->second.imports.insert(resolved);
  if (auto it = hot->modules.find(resolved); it != hot->modules.end() && !it->second.live_name.empty())
    return it->second.live_name;
  return resolved;
}

// Works only while a module body is being evaluated under HotEvaluating; the record keeps the
// function in a Value.
bool hot_track_disposer(JSContext* ctx, JSValue fn) {
  HotUpdateState* hot = hot_state(ctx);
  if (!hot || !hot->current) return false;
  hot->modules[*hot->current].disposers.emplace_back(ctx, fn);
  return true;
}

HotEvaluating::HotEvaluating(JSContext* ctx, const std::string& name) : ctx_(ctx) {
  if (HotUpdateState* hot = hot_state(ctx)) hot->current = name;
}

HotEvaluating::~HotEvaluating() {
  // The VM state may be gone when the evaluation stopped the VM.
  if (HotUpdateState* hot = hot_state(ctx_)) hot->current.reset();
}

winlayer::Result<bool, std::string> hot_update_module(ScriptHost& host, const std::string& name,
                                                      const std::string& code) {
  winlayer::Result<bool, std::string> out = false;
  // The swap runs only inside the VM under the LoadingBundle phase; out stays false if the
  // callback does not run.
  bool entered = host.enter(BudgetPhase::LoadingBundle, [&](JSContext* ctx) {
    out = swap(host, ctx, name, code);
  });
  if (!entered) return winlayer::err(host.stop_reason().value_or("the script VM is gone"));
  return out;
}

}  // namespace qev_js
