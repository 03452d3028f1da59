/*
 * Keeps the context's theme token set and its version. New sets are installed directly or by name
 * through the theme source, and the script functions `setup` and `token` are served from here.
 * Installing a different set bumps the version and writes it to a script signal, which `token`
 * reads so that its callers re-run.
 */
#include "qev-js/src/theme.h"

#include <fmt/format.h>

#include "qev-js/src/env.h"
#include "qev-js/src/reactive/signals.h"

namespace qev_js {

namespace core = qev_core::core;

void theme_set_tokens(JSContext* ctx, core::SharedThemeTokenSet tokens) {
  EnvState* env = env_state(ctx);
  if (!env || !tokens) return;
  ThemeState& theme = env->theme;
  // An equal set is ignored, so the version and the signal stay put and no reader re-runs.
  if (theme.tokens && core::theme_token_sets_equal(*theme.tokens, *tokens)) return;
  theme.tokens = std::move(tokens);
  ++theme.version;
  // The copy holds its own reference to the signal while the write runs.
  Value signal = env->theme_version;
  // The signal carries the version as a number; starting from 0, the third different set installed
  // writes 3.
  reactive::write_script_signal_object(ctx, signal.get(), script_number_from_f32(ctx, float(theme.version)));
}

void theme_apply_named(JSContext* ctx, const std::string& name) {
  EnvState* env = env_state(ctx);
  if (!env) return;
  // A name the source cannot resolve leaves the current set in place.
  auto resolved = core::theme_source_resolve(env->theme.source, name);
  if (resolved) theme_set_tokens(ctx, std::make_shared<const core::ThemeTokenSet>(std::move(*resolved)));
}

void theme_set_source(JSContext* ctx, core::ThemeSource source) {
  if (EnvState* env = env_state(ctx)) env->theme.source = std::move(source);
}

JSValue js_rt_setup(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  // The first argument is not read, and the theme name applies before the scheme. A recognised
  // scheme returns the result of env_set_color_scheme. Unknown scheme text, or no scheme, ends in
  // js_apply_signal_writes.
  if (argc > 1 && JS_IsString(argv[1])) {
    auto name = js_value_to_string(ctx, argv[1]);
    if (!name) return JS_EXCEPTION;
    theme_apply_named(ctx, *name);
  }
  if (argc > 2 && JS_IsString(argv[2])) {
    auto scheme = js_value_to_string(ctx, argv[2]);
    if (!scheme) return JS_EXCEPTION;
    static const std::pair<const char*, uint8_t> codes[] = {
        {"light", kSchemeLight}, {"dark", kSchemeDark}, {"system", kSchemeSystem}};
    for (const auto& [text, code] : codes)
      if (*scheme == text) return env_set_color_scheme(ctx, code);
  }
  return reactive::js_apply_signal_writes(ctx, JS_UNDEFINED);
}

JSValue js_token(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  EnvState* env = env_state(ctx);
  if (!env) return js_throw_internal_error(ctx, "the environment is not set up");
  // Both reads are tracked: the caller re-runs when the scheme or the token set changes.
  for (Value reader : {env->accessors[kColorScheme], env->theme_version}) {
    JSValue r = JS_Call(ctx, reader.get(), JS_UNDEFINED, 0, nullptr);
    if (JS_IsException(r)) return r;
    JS_FreeValue(ctx, r);
  }
  // A name that cannot be converted yields undefined and its exception is dropped. This happens
  // after the tracking reads, so the caller still re-runs.
  auto name = js_value_to_string(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
  if (!name) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return JS_UNDEFINED;
  }
  bool dark = env_effective_dark(ctx);
  core::SharedThemeTokenSet tokens = env->theme.tokens;
  if (!tokens) return JS_UNDEFINED;
  core::ThemeToken t = core::theme_token_lookup(*tokens, *name);
  switch (t.kind) {
    case core::ThemeToken::Color: {
      // A colour takes its dark or light variant from the effective scheme and prints as #
      // followed by eight zero-padded lowercase hex digits, so 0xff gives #000000ff.
      std::string hex = fmt::format("#{:08x}", qev_core::css::hsl_to_rgba_u32(dark ? t.color->dark : t.color->light));
      return JS_NewStringLen(ctx, hex.data(), hex.size());
    }
    case core::ThemeToken::Number:
      return script_number_from_f32(ctx, t.number);
    case core::ThemeToken::String:
      return JS_NewStringLen(ctx, t.text->data(), t.text->size());
    case core::ThemeToken::NotFound:
      break;
  }
  return JS_UNDEFINED;
}

}  // namespace qev_js
