// Navigation stacks (`createNavStack`, `NavStack`, `NavPage`) and the modal `Dialog`, as
// the runtime serves them by name.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

namespace qev_js {

JSValue js_create_nav_stack(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_nav_stack(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_nav_page(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_dialog(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

}  // namespace qev_js
