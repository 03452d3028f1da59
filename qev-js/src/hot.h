// Hot updates of the bundle: the table of loaded modules and what each imports, the
// disposers each module registered, and the swap of a changed module and its importers.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "qev-js/src/value.h"
#include "winlayer/src/result.h"

namespace qev_js {

struct HotModuleRecord {
  std::set<std::string> imports;  // names of the modules it imports, ordered by name
  // The module's text as last evaluated; absent for modules read as bytecode, which cannot
  // be evaluated again.
  std::optional<std::string> source;
  // The name the module's current copy was evaluated under (its own name until swapped).
  std::string live_name;
  std::vector<Value> disposers;  // run when the module is replaced
};

struct HotUpdateState {
  std::map<std::string, HotModuleRecord> modules;  // ordered by name
  // The module whose body is being evaluated: disposers registered outside a scope go to it.
  std::optional<std::string> current;
  // Live names of swapped copies back to the module's own name.
  std::map<std::string, std::string> originals;
  uint64_t generation = 0;
};

// Appends `name` after every module that reaches it through imports (each once, depth
// first, importers in name order); a cycle ends at the first module met twice.
void hot_importer_order(const HotUpdateState& state, const std::string& name,
                        std::unordered_set<std::string>& visited, std::vector<std::string>& order);

// Bookkeeping of the module loader. A bundle module about to be evaluated, with its text when
// it has one.
void hot_module_loaded(JSContext* ctx, const std::string& name, std::optional<std::string> source);
// The name an import of `resolved` from the module `base` loads: the live copy of a swapped
// module, else `resolved`. Records the import when `base` is a bundle module.
std::string hot_import_name(JSContext* ctx, const std::string& base, const std::string& resolved);
// Ties a disposer to the module being evaluated; false (the function untouched) with none.
bool hot_track_disposer(JSContext* ctx, JSValue fn);

// Marks `name` as the module being evaluated while it lives.
class HotEvaluating {
 public:
  HotEvaluating(JSContext* ctx, const std::string& name);
  ~HotEvaluating();
  HotEvaluating(const HotEvaluating&) = delete;
  HotEvaluating& operator=(const HotEvaluating&) = delete;

 private:
  JSContext* ctx_;
};

}  // namespace qev_js

namespace qev_js {

class ScriptHost;

// Replaces the module `name` of the running bundle with `code`: the failure message, or
// whether the change took effect in place. In place, the disposers of the module and of
// every module that imports it run in importer order, then each of them is evaluated again
// under a fresh name, dependencies first, its imports of the others bound to their new
// copies. A module the bundle never loaded, or an importer without its text, asks for a
// reload (false).
winlayer::Result<bool, std::string> hot_update_module(ScriptHost& host, const std::string& name,
                                                      const std::string& code);

}  // namespace qev_js
