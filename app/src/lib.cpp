#include "app/src/lib.h"

#include "qev-platform-windows/src/app.h"

namespace qev_app {

namespace {
// This program adds no native views.
void no_native_views(qev_platform_windows::app::NativeViewRegistry&) {}
}  // namespace

int main_entry() {
  qev_platform_windows::app::set_startup_hook(no_native_views);
  return qev_platform_windows::app::run_app();
}

}  // namespace qev_app
