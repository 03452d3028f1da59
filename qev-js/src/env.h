// The device and window environment as reactive script values: eleven slots (a signal and
// the computed accessor that scripts receive), the colour-scheme override, the `platform`
// snapshot, and the runtime's native exports that module tables serve by name.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "qev-core/src/element/ambient.h"
#include "qev-js/src/modules.h"
#include "qev-js/src/theme.h"
#include "qev-js/src/value.h"

namespace qev_js {

using qev_core::element::Environment;

enum EnvSlot : uint8_t {
  kWindowSize = 0,
  kSafeArea = 1,
  kKeyboardFrame = 2,
  kColorScheme = 3,
  kFontScale = 4,
  kScreenReader = 5,
  kReduceMotion = 6,
  kPixelRatio = 7,
  kTitleBar = 8,
  kLocale = 9,
  kLifecycle = 10,
};
inline constexpr size_t kEnvSlots = 11;

enum SchemeOverride : uint8_t { kSchemeSystem = 0, kSchemeLight = 1, kSchemeDark = 2 };

struct EnvState {
  std::array<Value, kEnvSlots> signals;
  std::array<Value, kEnvSlots> accessors;
  Value safe_area_context;
  Value theme_version;  // a signal holding a number
  std::optional<Environment> record;  // absent until the first update
  uint8_t scheme_override = kSchemeSystem;
  uint8_t root_flag = 0;  // the record's root flag, kept for the root node
  ThemeState theme;
};

// Makes the signals, the accessors, the safe-area context and the theme version signal.
// False with an exception pending.
bool env_init(JSContext* ctx, EnvState& env);
// Releases every script value the record holds.
void env_release(EnvState& env);
// The state of a context; none before set-up.
EnvState* env_state(JSContext* ctx);

// Applies a new environment record; true when the update ended in a script exception
// (which is then pending in the context).
bool env_update(JSContext* ctx, const Environment& record);
// Stores the override and writes the effective scheme into its slot; JS_EXCEPTION when the
// root's change was refused or a computation threw.
JSValue env_set_color_scheme(JSContext* ctx, uint8_t code);
// The stored record, or the default one.
Environment env_record(JSContext* ctx);
// Dark unless the override says light, or the system is light without one.
bool env_effective_dark(JSContext* ctx);

// The number a script receives for an f32: the shortest decimal form that reads back as
// the same f32, as an integer when it is one.
JSValue script_number_from_f32(JSContext* ctx, float f);

// The runtime's native export `name` (a new reference), or a ReferenceError.
JSValue native_export_by_name(JSContext* ctx, const std::string& name);

// Module-table builders and functions of "qev/device", "qev/accessibility" and
// "qev/desktop".
JSValue env_accessor_export(JSContext* ctx, const char* name, const NativeExport& e);
JSValue platform_export(JSContext* ctx, const char* name, const NativeExport& e);
JSValue js_set_color_scheme(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

}  // namespace qev_js
