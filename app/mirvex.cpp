// The program's entry: decides which native modules the bundle can reach, registers them
// with the start-up hook, and hands over to the launcher, whose result is the exit code.
// The command line is not read.
#include <vector>

#include "app/src/lib.h"
#include "qev-base/src/lib.h"
#include "qev-platform-windows/src/app.h"

namespace {
// This program adds no native views.
void no_native_views(qev_platform_windows::app::NativeViewRegistry&) {}
}  // namespace

int main() {
  namespace launcher = qev_platform_windows::app;
  std::vector<qev_core::element::UiSet> sets;
  sets.reserve(2);
  sets.push_back(qev_base::base_module_init());
  sets.push_back(app::app_module_init());
  launcher::set_ui_sets(std::move(sets));
  launcher::set_startup_hook(no_native_views);
  return launcher::run_app();
}
