// Hot updates of the bundle: the table of loaded modules and what each imports, and the
// order in which the importers of a changed module are evaluated again.
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace qev_js {

struct HotModuleRecord {
  std::set<std::string> imports;  // names of the modules it imports, ordered by name
};

struct HotUpdateState {
  std::map<std::string, HotModuleRecord> modules;  // ordered by name
};

// Appends `name` after every module that reaches it through imports (each once, depth
// first, importers in name order); a cycle ends at the first module met twice.
void hot_importer_order(const HotUpdateState& state, const std::string& name,
                        std::unordered_set<std::string>& visited, std::vector<std::string>& order);

}  // namespace qev_js

#include "winlayer/src/result.h"

namespace qev_js {

class ScriptHost;

// Replaces the module `name` of the running bundle with `code`: the failure message, or
// whether the change took effect in place. This host checks the new code but cannot swap a
// live module yet, so a change that compiles asks for a reload (false).
winlayer::Result<bool, std::string> hot_update_module(ScriptHost& host, const std::string& name,
                                                      const std::string& code);

}  // namespace qev_js
