// Navigation stacks (`createNavStack`, `NavStack`, `NavPage`) and the modal `Dialog`, as
// the runtime serves them by name.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <optional>
#include <string>

namespace qev_js {

JSValue js_create_nav_stack(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_nav_stack(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_nav_page(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_dialog(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

// The pieces that pages and dialogs are built from.

// A computed value of the insets a page (`page` true: the top inset is 0) or a dialog
// provides: the insets signal's value unless it holds null, else the environment's safe
// area.
JSValue safe_area_insets_computed(JSContext* ctx, JSValueConst insets_signal, bool page);
// The children (from `children_getter`) rendered with `value` as the provided safe area.
JSValue safe_area_provide(JSContext* ctx, JSValueConst value, JSValueConst children_getter);

// A header slot of a page: null for null, undefined and false, else a header slot node
// named `slot` holding what `value_fn` gave.
JSValue nav_page_slot(JSContext* ctx, JSValueConst value_fn, JSValueConst slot);

// Whether the dialog has a backdrop: `backdropClass` or `backdropStyle` given. None with
// an exception pending.
std::optional<bool> dialog_has_backdrop(JSContext* ctx, JSValueConst props);
// Whether the dialog's content slides in.
std::optional<bool> dialog_slides_in(JSContext* ctx, JSValueConst props);
// The class of the backdrop: "absolute inset-0 " and the `backdropClass` text.
JSValue dialog_backdrop_class(JSContext* ctx, JSValueConst props);
// Dismisses the dialog for `reason` ("backdropPress", "swipe", an escape reason): asks
// `onCancel`, honours the matching close prop, then closes in one batch.
JSValue dialog_dismiss(JSContext* ctx, JSValueConst props, JSValueConst state, JSValueConst version_signal,
                       const std::string& reason);

}  // namespace qev_js
