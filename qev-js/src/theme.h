// Theme tokens for scripts: the export `token`, the installation of a new token set (by
// the engine, or by name through the theme source) and the version signal that makes
// `token` readers re-run when a different set is installed.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <string>

#include "qev-core/src/core/theme_tokens.h"

namespace qev_js {

struct ThemeState {
  qev_core::core::SharedThemeTokenSet tokens = std::make_shared<const qev_core::core::ThemeTokenSet>();
  uint32_t version = 0;
  qev_core::core::ThemeSource source;
};

// Installs `tokens` unless equal to the current set; a different set bumps the version
// signal.
void theme_set_tokens(JSContext* ctx, qev_core::core::SharedThemeTokenSet tokens);
// Resolves `name` through the theme source and installs what it gives; nothing otherwise.
void theme_apply_named(JSContext* ctx, const std::string& name);
// Sets the host's theme callback and base set.
void theme_set_source(JSContext* ctx, qev_core::core::ThemeSource source);

// The export `setup` of "qev:rt": a theme name second, a colour scheme third.
JSValue js_rt_setup(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

// The export `token` of "qev".
JSValue js_token(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

}  // namespace qev_js
