#include "qev-js/src/hot.h"

#include "qev-js/src/host.h"

namespace qev_js {

void hot_importer_order(const HotUpdateState& state, const std::string& name,
                        std::unordered_set<std::string>& visited, std::vector<std::string>& order) {
  if (!visited.insert(name).second) return;
  for (const auto& [module, record] : state.modules)
    if (record.imports.count(name)) hot_importer_order(state, module, visited, order);
  order.push_back(name);
}

winlayer::Result<bool, std::string> hot_update_module(ScriptHost& host, const std::string& name,
                                                      const std::string& code) {
  winlayer::Result<bool, std::string> out = false;
  bool entered = host.enter(BudgetPhase::LoadingBundle, [&](JSContext* ctx) {
    JSValue m = JS_Eval(ctx, code.c_str(), code.size(), name.c_str(),
                        JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
    if (JS_IsException(m)) {
      out = winlayer::err(host.describe_error(host.take_exception(ctx)));
      return;
    }
    JS_FreeValue(ctx, m);
  });
  if (!entered) return winlayer::err(host.stop_reason().value_or("the script VM is gone"));
  return out;
}

}  // namespace qev_js
