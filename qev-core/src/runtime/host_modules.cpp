#include "qev-core/src/runtime/host_modules.h"

namespace qev_core::runtime {

namespace {
// Each host module adds its set here as it is built; none is a UI set yet.
std::vector<element::UiSet> register_host_modules() { return {}; }
}  // namespace

const std::vector<element::UiSet>& host_modules() {
  static const std::vector<element::UiSet> modules = register_host_modules();
  return modules;
}

}  // namespace qev_core::runtime
