/*
 * Turns the host's environment record into script values: each slot has a signal and a memo
 * accessor that reads it. `env_init` creates these before any update. `env_update` compares the
 * new record with the previous one slot by slot and builds values only for changed slots. It
 * writes them in one reactive batch and then applies the signal writes. A color-scheme override is
 * kept in `EnvState`, sent to the root node as a prop, and mixed into the colorScheme slot. The
 * rest of the file builds the `platform` object with its `select` helper and looks up the named
 * runtime exports.
 */
#include "qev-js/src/env.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "qev-js/src/dom/node.h"
#include "qev-js/src/navigation.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/script_state.h"

namespace qev_js {

namespace {

using reactive::in_script_batch;
using reactive::script_runtime;

// The node ID of the root, which receives the colorScheme prop from `env_set_color_scheme`.
constexpr uint32_t kRootNode = 1;

enum Os : uint8_t { kIos = 0, kAndroid = 1, kMacos = 2, kWindows = 3, kLinux = 4, kWeb = 5 };

// An out-of-range code falls back to "ios".
const char* os_name(uint8_t os) {
  static const char* const names[] = {"ios", "android", "macos", "windows", "linux", "web"};
  return os < 6 ? names[os] : "ios";
}

uint8_t os_of(const Environment& e) { return uint8_t(e.platform); }

// Web counts as desktop only with form factor 4.
bool is_desktop(uint8_t os, uint8_t form_factor) {
  return os == kMacos || os == kWindows || os == kLinux || (os == kWeb && form_factor == 4);
}

// Desktop systems always give "desktop". On the web, form factor 4 gives "desktop" and codes of 5
// or more give "pad". Elsewhere, 4 and any unknown code give "phone"; for example, android with
// form factor 1 gives "pad".
const char* idiom(uint8_t os, uint8_t form_factor) {
  static const char* const mobile[] = {"phone", "pad", "mac", "tv", "phone"};
  static const char* const web[] = {"phone", "pad", "mac", "tv", "desktop"};
  if (os == kMacos || os == kWindows || os == kLinux) return "desktop";
  if (os == kWeb) return form_factor < 5 ? web[form_factor] : "pad";
  return form_factor < 5 ? mobile[form_factor] : "phone";
}

// Uses `!(a == b)` so that a NaN never compares equal. A slot holding NaN is therefore rewritten
// on every update, while +0 and -0 count as equal.
bool floats_differ(const float* a, const float* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return true;  // a NaN always differs
  return false;
}

// Decides which slots `env_update` rewrites. An unknown slot never differs.
bool slot_differs(uint8_t slot, const Environment& a, const Environment& b) {
  switch (slot) {
    case kWindowSize: return floats_differ(a.window_size.data(), b.window_size.data(), 2);
    case kSafeArea: return floats_differ(a.safe_area_insets.data(), b.safe_area_insets.data(), 4);
    case kTitleBar: return floats_differ(a.title_bar_area.data(), b.title_bar_area.data(), 4);
    case kKeyboardFrame:
      return floats_differ(&a.keyboard_height, &b.keyboard_height, 1) ||
             floats_differ(&a.keyboard_duration, &b.keyboard_duration, 1);
    case kColorScheme: return a.dark != b.dark;
    case kFontScale: return floats_differ(&a.text_scale, &b.text_scale, 1);
    case kLocale: return a.locale.length != b.locale.length || a.locale.bytes != b.locale.bytes;
    case kScreenReader: return a.screen_reader != b.screen_reader;
    case kReduceMotion: return a.reduce_motion != b.reduce_motion;
    case kPixelRatio: return floats_differ(&a.pixel_scale, &b.pixel_scale, 1);
    case kLifecycle: return a.app_state != b.app_state;
  }
  return false;
}

// An explicit light or dark override wins; any other code follows the system flag.
const char* scheme_text(uint8_t override_code, bool system_dark) {
  if (override_code == kSchemeLight) return "light";
  if (override_code == kSchemeDark) return "dark";
  return system_dark ? "dark" : "light";
}

// A plain object of numbers, keys in the given order.
JSValue number_object(JSContext* ctx, std::initializer_list<std::pair<const char*, float>> fields) {
  // Returns JS_EXCEPTION if the object cannot be made or a property cannot be defined. The partly
  // built object is freed in that case.
  JSValue obj = JS_NewObject(ctx);
  if (JS_IsException(obj)) return obj;
  for (const auto& [key, value] : fields) {
    if (JS_DefinePropertyValueStr(ctx, obj, key, script_number_from_f32(ctx, value), JS_PROP_C_W_E) < 0) {
      JS_FreeValue(ctx, obj);
      return JS_EXCEPTION;
    }
  }
  return obj;
}

// Builds a new value that matches the slot's shape. A lifecycle code of 3 or more reads "active",
// and an unknown slot gives undefined.
JSValue slot_value(JSContext* ctx, const EnvState& env, uint8_t slot, const Environment& e) {
  switch (slot) {
    case kWindowSize: return number_object(ctx, {{"width", e.window_size[0]}, {"height", e.window_size[1]}});
    case kSafeArea: {
      const auto& i = e.safe_area_insets;
      return number_object(ctx, {{"top", i[0]}, {"right", i[1]}, {"bottom", i[2]}, {"left", i[3]}});
    }
    case kKeyboardFrame:
      return number_object(ctx, {{"height", e.keyboard_height}, {"duration", e.keyboard_duration}});
    case kColorScheme: return JS_NewString(ctx, scheme_text(env.scheme_override, e.dark));
    case kFontScale: return script_number_from_f32(ctx, e.text_scale);
    case kScreenReader: return JS_NewBool(ctx, e.screen_reader);
    case kReduceMotion: return JS_NewBool(ctx, e.reduce_motion);
    case kPixelRatio: return script_number_from_f32(ctx, e.pixel_scale);
    case kTitleBar: {
      // The third number is compared but not shown.
      const auto& t = e.title_bar_area;
      // The keys are listed in the order height, left, right, and right comes from index 1 of the
      // area.
      return number_object(ctx, {{"height", t[0]}, {"left", t[3]}, {"right", t[1]}});
    }
    case kLocale: {
      auto text = e.locale.text();
      return JS_NewStringLen(ctx, text.data(), text.size());
    }
    case kLifecycle: {
      static const char* const names[] = {"active", "inactive", "background"};
      return JS_NewString(ctx, e.app_state < 3 ? names[e.app_state] : "active");
    }
  }
  return JS_UNDEFINED;
}

// Stores each (slot, value) into its signal, in one batch. Takes the values.
void env_write_signals(JSContext* ctx, EnvState& env, std::vector<std::pair<uint8_t, JSValue>>& changes) {
  // Without a reactive runtime the values are freed, so ownership ends here in both cases.
  auto* rt = script_runtime(ctx);
  if (!rt) {
    for (auto& [slot, value] : changes) JS_FreeValue(ctx, value);
    return;
  }
  in_script_batch(*rt, [&] {
    for (auto& [slot, value] : changes) {
      // Kept across the write: what it notifies may not release the signal under us.
      Value signal = env.signals[slot];
      reactive::write_script_signal_object(ctx, signal.get(), value);
    }
  });
  // Cleared so the caller cannot free values the signals now own.
  changes.clear();
}

void write_scheme_slot(JSContext* ctx, EnvState& env) {
  // Before the first update there is no record, so the default environment's flag is used.
  bool dark = env.record ? env.record->dark : qev_core::element::environment_default().dark;
  std::vector<std::pair<uint8_t, JSValue>> changes{
      {kColorScheme, JS_NewString(ctx, scheme_text(env.scheme_override, dark))}};
  env_write_signals(ctx, env, changes);
}

// ---- native exports --------------------------------------------------------------------

JSValue next_tick_job(JSContext* ctx, int argc, JSValueConst* argv) {
  // `argv[0]` is the callback and the remaining entries are its arguments. An exception propagates
  // to whatever runs the job queue; any other result is dropped.
  JSValue r = JS_Call(ctx, argv[0], JS_UNDEFINED, argc - 1, argv + 1);
  if (JS_IsException(r)) return r;
  JS_FreeValue(ctx, r);
  return JS_UNDEFINED;
}

JSValue js_next_tick(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1 || !JS_IsFunction(ctx, argv[0]))
    return js_throw_type_error(ctx, "process.nextTick: callback must be a function");
  // The arguments are stored with the job, which runs on the next pass over the pending jobs
  // rather than now.
  if (JS_EnqueueJob(ctx, next_tick_job, argc, argv) < 0) return JS_EXCEPTION;
  return JS_UNDEFINED;
}

// Calls the context value made in `env_init` with the safe-area accessor as its fallback. It
// throws an internal error before `env_init` has set up the state.
JSValue js_safe_area_insets(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  EnvState* env = env_state(ctx);
  if (!env) return js_throw_internal_error(ctx, "the environment is not set up");
  Value context = env->safe_area_context;
  return JS_Call(ctx, context.get(), JS_UNDEFINED, 0, nullptr);
}

// Returns a new reference to the slot's memo accessor, not the slot's current value.
JSValue accessor_value(JSContext* ctx, uint8_t slot) {
  EnvState* env = env_state(ctx);
  if (!env) return js_throw_internal_error(ctx, "the environment is not set up");
  return env->accessors[slot].dup_value();
}

JSValue input_value(JSContext* ctx) { return dom::element_constructor_value(ctx, "Input"); }

// Exactly one of `function` and `builder` is set. `native_export_by_name` prefers the builder.
struct RuntimeExport {
  const char* name;
  uint8_t arity;
  JSCFunction* function;           // a function export
  JSValue (*builder)(JSContext*);  // a value export
};

const RuntimeExport kRuntimeExports[] = {
    {"safeArea", 0, nullptr, [](JSContext* ctx) { return accessor_value(ctx, kSafeArea); }},
    {"keyboardFrame", 0, nullptr, [](JSContext* ctx) { return accessor_value(ctx, kKeyboardFrame); }},
    {"safeAreaInsets", 0, js_safe_area_insets, nullptr},
    {"nextTick", 1, js_next_tick, nullptr},
    {"Input", 0, nullptr, input_value},
    {"createNavStack", 1, js_create_nav_stack, nullptr},
    {"NavStack", 1, js_nav_stack, nullptr},
    {"NavPage", 1, js_nav_page, nullptr},
    {"Dialog", 1, js_dialog, nullptr},
};

// ---- platform --------------------------------------------------------------------------

JSValue platform_select(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  // `data` holds the OS and form factor captured when `platform` was built, so later environment
  // updates do not change them.
  if (argc < 1 || !JS_IsObject(argv[0])) return JS_UNDEFINED;
  int32_t os = 0, form_factor = 0;
  JS_ToInt32(ctx, &os, data[0]);
  JS_ToInt32(ctx, &form_factor, data[1]);
  // Keys are tried from the most specific to "default"; "native" is skipped on the web. For
  // example, android with form factor 0 tries "android", "mobile", "native" and "default". The
  // first value that is not undefined wins, and a getter's exception is returned as is.
  std::vector<const char*> keys{os_name(uint8_t(os)), is_desktop(uint8_t(os), uint8_t(form_factor)) ? "desktop" : "mobile"};
  if (os != kWeb) keys.push_back("native");
  keys.push_back("default");
  for (const char* key : keys) {
    JSValue v = JS_GetPropertyStr(ctx, argv[0], key);
    if (JS_IsException(v) || !JS_IsUndefined(v)) return v;
  }
  return JS_UNDEFINED;
}

}  // namespace

// ---- state -----------------------------------------------------------------------------

EnvState* env_state(JSContext* ctx) {
  ScriptVmState* st = script_state(ctx);
  return st ? &st->env : nullptr;
}

bool env_init(JSContext* ctx, EnvState& env) {
  // If creation fails partway, the slots made so far stay set, and `env_release` resets them.
  for (size_t i = 0; i < kEnvSlots; ++i) {
    JSValue signal = reactive::js_create_signal(ctx, JS_UNDEFINED);
    if (JS_IsException(signal)) return false;
    env.signals[i] = Value(ctx, signal);
    // The accessor's compute function is the signal itself: calling it reads the slot.
    JSValue accessor = reactive::js_create_memo(ctx, signal, false);
    if (JS_IsException(accessor)) return false;
    env.accessors[i] = Value(ctx, accessor);
  }
  // The safe-area accessor must already exist because it is the context's fallback, so this step
  // comes after the loop.
  JSValueConst fallback = env.accessors[kSafeArea].get();
  JSValue context = dom::js_context(ctx, JS_UNDEFINED, 1, &fallback);
  if (JS_IsException(context)) return false;
  env.safe_area_context = Value(ctx, context);
  // A separate signal that starts at 0; it is not one of the slots.
  JSValue version = reactive::js_create_signal(ctx, JS_NewInt32(ctx, 0));
  if (JS_IsException(version)) return false;
  env.theme_version = Value(ctx, version);
  return true;
}

// Accessors are dropped before the signals they read. The override code and the root flag are
// kept.
void env_release(EnvState& env) {
  for (auto& v : env.accessors) v.reset();
  for (auto& v : env.signals) v.reset();
  env.safe_area_context.reset();
  env.theme_version.reset();
  env.record.reset();
  env.theme = {};
}

// Gives the default environment until the first `env_update` stores a record.
Environment env_record(JSContext* ctx) {
  EnvState* env = env_state(ctx);
  return env && env->record ? *env->record : qev_core::element::environment_default();
}

bool env_effective_dark(JSContext* ctx) {
  EnvState* env = env_state(ctx);
  // Without state, the code is treated as the system setting.
  uint8_t code = env ? env->scheme_override : uint8_t(kSchemeSystem);
  if (code == kSchemeLight) return false;
  if (code == kSchemeDark) return true;
  return env_record(ctx).dark;
}

// Returns true when an exception is pending and false otherwise. It returns false without writing
// anything if the state is missing.
bool env_update(JSContext* ctx, const Environment& record) {
  EnvState* env = env_state(ctx);
  if (!env) return false;
  // The new record is stored before the comparison. The first update has no previous record, so
  // all eleven slots are written.
  std::optional<Environment> previous = std::exchange(env->record, record);
  // The order in which changed slots are written within the batch.
  static const uint8_t order[] = {kWindowSize, kSafeArea,  kTitleBar,     kKeyboardFrame, kColorScheme, kFontScale,
                                  kLocale,     kScreenReader, kReduceMotion, kPixelRatio,  kLifecycle};
  std::vector<std::pair<uint8_t, JSValue>> changes;
  for (uint8_t slot : order) {
    if (previous && !slot_differs(slot, *previous, record)) continue;
    JSValue v = slot_value(ctx, *env, slot, record);
    // Values built for earlier slots are freed and nothing is written; true reports the pending
    // exception.
    if (JS_IsException(v)) {
      for (auto& [s, value] : changes) JS_FreeValue(ctx, value);
      return true;
    }
    changes.emplace_back(slot, v);
  }
  // Nothing on the root follows the flag yet; it is kept for when the root's prop is sent.
  env->root_flag = record.right_to_left;
  env_write_signals(ctx, *env, changes);
  // Applies the batched writes, so observers see the new values before this returns.
  JSValue r = reactive::js_apply_signal_writes(ctx, JS_UNDEFINED);
  return JS_IsException(r);
}

JSValue env_set_color_scheme(JSContext* ctx, uint8_t code) {
  EnvState* env = env_state(ctx);
  if (!env) return js_throw_internal_error(ctx, "the environment is not set up");
  // The override is stored before the root prop is pushed. If the push fails, the stored code
  // stays and the slot is not rewritten.
  env->scheme_override = code;
  if (!dom::dom_push_change(ctx, dom::SetProp{kRootNode, "colorScheme", code})) return JS_EXCEPTION;
  write_scheme_slot(ctx, *env);
  return reactive::js_apply_signal_writes(ctx, JS_UNDEFINED);
}

JSValue js_set_color_scheme(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  // A failed text conversion has its exception cleared. It then matches none of the names and ends
  // in the TypeError below.
  auto text = js_value_to_string(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
  if (!text) JS_FreeValue(ctx, JS_GetException(ctx));
  std::optional<uint8_t> code;
  if (text == "light") code = kSchemeLight;
  if (text == "dark") code = kSchemeDark;
  if (text == "system") code = kSchemeSystem;
  if (!code) return js_throw_type_error(ctx, "setColorScheme: expected \"light\", \"dark\" or \"system\"");
  return env_set_color_scheme(ctx, *code);
}

JSValue script_number_from_f32(JSContext* ctx, float f) {
  double d = f;
  char text[64];
  // One byte is left for the terminator written below.
  auto printed = std::to_chars(text, text + sizeof text - 1, f);
  if (printed.ec == std::errc()) {
    *printed.ptr = 0;
    char* end = nullptr;
    double parsed = std::strtod(text, &end);
    if (end != text) d = parsed;
  }
  // Whole values within int32 range become integers, for example 2.0f becomes Int32 2. The bitwise
  // comparison keeps -0.0 as a float, because its bits differ from +0.0.
  double clamped = std::isnan(d) ? 0 : std::trunc(std::fmin(std::fmax(d, -2147483648.0), 2147483647.0));
  int32_t i = int32_t(clamped);
  double back = i;
  if (std::memcmp(&back, &d, sizeof d) == 0) return JS_NewInt32(ctx, i);
  return JS_NewFloat64(ctx, d);
}

// A function export is created anew on each lookup, with its table arity. A name not in the table
// throws a ReferenceError.
JSValue native_export_by_name(JSContext* ctx, const std::string& name) {
  for (const auto& e : kRuntimeExports) {
    if (name != e.name) continue;
    if (e.builder) return e.builder(ctx);
    return JS_NewCFunction2(ctx, e.function, e.name, e.arity, JS_CFUNC_generic, 0);
  }
  return js_throw_reference_error(ctx, "qev: the runtime has no native `" + name + "`");
}

// Only the names in this table map to slots; any other name gives undefined.
JSValue env_accessor_export(JSContext* ctx, const char* name, const NativeExport&) {
  static const std::pair<const char*, uint8_t> slots[] = {
      {"windowSize", kWindowSize}, {"colorScheme", kColorScheme},   {"fontScale", kFontScale},
      {"pixelRatio", kPixelRatio}, {"locale", kLocale},             {"lifecycle", kLifecycle},
      {"reduceMotion", kReduceMotion}, {"screenReaderEnabled", kScreenReader}, {"titleBar", kTitleBar}};
  for (const auto& [export_name, slot] : slots)
    if (std::strcmp(export_name, name) == 0) return accessor_value(ctx, slot);
  return JS_UNDEFINED;
}

JSValue platform_export(JSContext* ctx, const char*, const NativeExport&) {
  Environment e = env_record(ctx);
  uint8_t os = os_of(e);
  uint8_t form_factor = e.platform_variant;
  Scoped obj(ctx, JS_NewObject(ctx));
  if (obj.is_exception()) return JS_EXCEPTION;
  // Android shows only the major number, and other systems show "major.minor"; for example, {14,
  // 2} gives "14.2".
  std::string version = std::to_string(e.os_version[0]);
  if (os != kAndroid) version += "." + std::to_string(e.os_version[1]);
  // These are plain integers, so they need no freeing; the select function keeps its own copies.
  JSValue data[2] = {JS_NewInt32(ctx, os), JS_NewInt32(ctx, form_factor)};
  std::pair<const char*, JSValue> fields[] = {
      {"os", JS_NewString(ctx, os_name(os))},
      {"version", JS_NewStringLen(ctx, version.data(), version.size())},
      {"idiom", JS_NewString(ctx, idiom(os, form_factor))},
      {"desktop", JS_NewBool(ctx, is_desktop(os, form_factor))},
      {"catalyst", JS_FALSE},
      {"select", JS_NewCFunctionData(ctx, platform_select, 1, 0, 2, data)},
  };
  bool ok = true;
  // Once one field fails, every later value is freed instead of defined. Each value that is
  // defined passes to the object.
  for (auto& [key, value] : fields) {
    if (!ok || JS_IsException(value)) {
      JS_FreeValue(ctx, value);
      ok = false;
      continue;
    }
    ok = JS_DefinePropertyValueStr(ctx, obj, key, value, JS_PROP_C_W_E) >= 0;
  }
  if (!ok) return JS_EXCEPTION;
  Scoped select(ctx, JS_GetPropertyStr(ctx, obj, "select"));
  // Gives the data function the name "select"; a failure of this define is not checked.
  JS_DefinePropertyValueStr(ctx, select, "name", JS_NewString(ctx, "select"), JS_PROP_CONFIGURABLE);
  return obj.release();
}

}  // namespace qev_js
