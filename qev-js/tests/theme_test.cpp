/*
 * Tests theme tokens as scripts see them: `token()` lookup by kind and colour scheme, a version
 * signal that moves only when the token content changes, named themes supplied by a source
 * callback, and `setup` from 'qev:rt'. `theme_host` loads a bundle that puts `token`, `effect`,
 * `setColorScheme` and a `log` helper on `globalThis`, so later `run` calls can use them.
 * `install` replaces the token set inside an entry, and `version` reads the version signal without
 * subscribing to it.
 */
#include <gtest/gtest.h>

#include "qev-js/src/env.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/theme.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

namespace core = qev_core::core;
using qev_core::element::environment_default;
using testing::joined;
using testing::LogCapture;
using testing::make_host;
using testing::run;
using testing::run_bundle;

// `accent` exists both as a colour and as a number, to show which kind wins. The first value of a
// colour pair is what the light scheme reads and the second what dark reads. The number named
// "undefined" is what `token()` with no argument finds.
core::ThemeTokenSet base_tokens() {
  core::ThemeTokenSet t;
  t.colors["accent"] = {{0, 1, 0.5f, 1}, {240, 1, 0.5f, 0.5f}};
  t.numbers["accent"] = 9;
  t.numbers["half"] = 0.5f;
  t.numbers["two"] = 2;
  t.numbers["undefined"] = 7;
  t.strings["font"] = std::make_shared<const std::string>("Inter");
  return t;
}

std::unique_ptr<ScriptHost> theme_host() {
  auto host = make_host();
  auto r = run_bundle(*host,
                      "import { token, effect, setColorScheme } from 'qev';"
                      "Object.assign(globalThis, { token, effect, setColorScheme });"
                      "globalThis.log = (...a) => console.log(a.map(String).join(' '));");
  EXPECT_EQ(r.load_error, "");
  return host;
}

void install(ScriptHost& host, core::ThemeTokenSet set) {
  host.enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    theme_set_tokens(ctx, std::make_shared<const core::ThemeTokenSet>(std::move(set)));
  });
}

std::string version(ScriptHost& host) {
  std::string out;
  host.enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    console_append_value(ctx, reactive::peek_script_signal_object(ctx, env_state(ctx)->theme_version.get()), out);
  });
  return out;
}

TEST(ThemeTokens, ValuesByKindAndScheme) {
  auto host = theme_host();
  install(*host, base_tokens());
  struct Row {
    const char* call;
    const char* result;
  } rows[] = {
      {"token('accent')", "#ff0000ff"},  // the colour wins over the number of that name
      {"token('half')", "0.5"},
      {"Number.isInteger(token('two')) && token('two')", "2"},
      {"token('font')", "Inter"},
      {"token('missing')", "undefined"},
      {"token()", "7"},  // undefined becomes its text
      {"token({ toString() { throw new Error('no'); } })", "undefined"},
  };
  for (const auto& r : rows) EXPECT_EQ(run(*host, r.call), r.result) << r.call;
  EXPECT_EQ(run(*host, "setColorScheme('dark'); token('accent')"), "#0000ff80");
}

TEST(ThemeTokens, ReadersFollowTheEffectiveSchemeAndDifferentSets) {
  auto host = theme_host();
  install(*host, base_tokens());
  // The default environment reports no change, and the first install has set the version to 1.
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) { EXPECT_FALSE(env_update(ctx, environment_default())); });
  EXPECT_EQ(version(*host), "1");
  LogCapture capture;
  // The effect logs once now. It reruns when the version moves, even though `accent` itself is
  // unchanged, and again when the effective scheme turns dark, making the three logged lines.
  EXPECT_EQ(run(*host, "effect(() => log('accent', token('accent')))"), "undefined");
  install(*host, base_tokens());  // equal content in other storage
  EXPECT_EQ(version(*host), "1");
  auto changed = base_tokens();
  changed.numbers["half"] = 0.25f;
  install(*host, changed);
  EXPECT_EQ(version(*host), "2");
  EXPECT_EQ(run(*host, "setColorScheme('dark')"), "undefined");
  // The system turning dark under a dark override changes nothing the reader sees.
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    auto dark = environment_default();
    dark.dark = true;
    EXPECT_FALSE(env_update(ctx, dark));
  });
  EXPECT_EQ(run(*host, "setColorScheme('system')"), "undefined");
  EXPECT_EQ(joined(capture.messages("js")), "accent #ff0000ff|accent #ff0000ff|accent #0000ff80");
}

// With no source, naming a theme does nothing, and a name the callback refuses leaves the version
// at 0. "ocean" lays its set over the base, so `two` becomes 22 while `font` still comes from the
// base.
TEST(ThemeTokens, NamedThemesComeFromTheSource) {
  auto host = theme_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    theme_apply_named(ctx, "ocean");  // no callback: nothing happens
    core::ThemeSource source;
    source.base = base_tokens();
    source.callback = [](const std::string& name) -> std::optional<core::ThemeTokenSet> {
      if (name != "ocean") return std::nullopt;
      core::ThemeTokenSet t;
      t.numbers["two"] = 22;
      return t;
    };
    theme_set_source(ctx, std::move(source));
    theme_apply_named(ctx, "forest");
  });
  EXPECT_EQ(version(*host), "0");
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) { theme_apply_named(ctx, "ocean"); });
  EXPECT_EQ(version(*host), "1");
  EXPECT_EQ(run(*host, "[token('two'), token('font')].join()"), "22,Inter");
}

TEST(ThemeTokens, SetupAppliesAThemeAndAScheme) {
  auto host = make_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    core::ThemeSource source;
    source.callback = [](const std::string& name) -> std::optional<core::ThemeTokenSet> {
      if (name != "ocean") return std::nullopt;
      return base_tokens();
    };
    theme_set_source(ctx, std::move(source));
  });
  // A non-string theme with 'Dark' leaves no tokens and no scheme. 'ocean' with 'dark' applies
  // both. An unknown theme keeps ocean's tokens while the scheme switches to light.
  auto r = run_bundle(*host,
                      "import { setup } from 'qev:rt'; import { token, colorScheme } from 'qev';"
                      "const log = (...a) => console.log(a.map(String).join(' '));"
                      "setup(null, 5, 'Dark'); log(token('accent'), colorScheme());"
                      "setup(null, 'ocean', 'dark'); log(token('accent'), colorScheme());"
                      "setup(null, 'forest', 'light'); log(token('accent'), colorScheme());");
  EXPECT_EQ(r.load_error, "");
  EXPECT_EQ(joined(r.log), "undefined undefined|#0000ff80 dark|#ff0000ff light");
}

}  // namespace
}  // namespace qev_js
