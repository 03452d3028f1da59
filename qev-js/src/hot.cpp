#include "qev-js/src/hot.h"

namespace qev_js {

void hot_importer_order(const HotUpdateState& state, const std::string& name,
                        std::unordered_set<std::string>& visited, std::vector<std::string>& order) {
  if (!visited.insert(name).second) return;
  for (const auto& [module, record] : state.modules)
    if (record.imports.count(name)) hot_importer_order(state, module, visited, order);
  order.push_back(name);
}

}  // namespace qev_js
