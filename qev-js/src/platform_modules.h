// Script-facing services of the platform modules: `nativeModule`, `BackHandler.on` and
// the listener half of `host.on`.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <string>

namespace qev_js {

struct NativeExport;

JSValue native_module_fn(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
// Value builders of the exports `BackHandler` ("qev/android") and `host` ("qev/host").
JSValue back_handler_value(JSContext* ctx, const char* name, const NativeExport& e);
JSValue host_value(JSContext* ctx, const char* name, const NativeExport& e);

// The message of a refused `nativeModule` specifier.
std::string native_module_refusal(const std::string& specifier);

}  // namespace qev_js
