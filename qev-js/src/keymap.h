// The trigger of script key bindings: the element's KeyCommand handler finds the binding
// by id and calls its script handler with { keystroke }.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

namespace qev_js {

// The native function "onKeyCommand" (length 1).
JSValue keymap_trigger_function(JSContext* ctx);

}  // namespace qev_js
