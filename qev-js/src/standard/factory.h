// Standard modules written in script: their source is one function expression that takes
// the native helpers and returns the object of the module's exports.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <initializer_list>
#include <string_view>
#include <utility>

namespace qev_js::standard {

// Evaluates `source` (file name `name`) and calls the function with `helpers`; the object
// or JS_EXCEPTION.
JSValue run_module_factory(JSContext* ctx, const char* name, std::string_view source, JSValueConst helpers);

// Defines each (name, value) on `obj`, consuming every value; false when a value is
// JS_EXCEPTION or a definition fails.
bool define_values(JSContext* ctx, JSValueConst obj, std::initializer_list<std::pair<const char*, JSValue>> items);

}  // namespace qev_js::standard
