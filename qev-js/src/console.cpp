/*
 * Builds the first globals of a script context and the log texts that stand for script values.
 * install_base_globals creates a console object whose five methods share console_method_call, with
 * the log level carried as each function's magic number. It also adds the timer and frame
 * functions, which keep their callbacks in the HostState reached through the context's VmState.
 * console_append_value and thrown_value_text turn values into text, falling back to string
 * conversion and dropping any exception a conversion raises. Under a mocked clock,
 * install_virtual_clock_globals replaces performance and Date with versions read from the virtual
 * clock, and keeps the built-in Date in VmState for the wrapper to construct through.
 */
#include "qev-js/src/console.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "qev-core/src/time.h"
#include "qev-js/src/chunks.h"
#include "qev-js/src/host.h"
#include "qev-js/src/web/blob.h"
#include "qev-js/src/web/encoding.h"
#include "qev-js/src/state.h"
#include "qev-js/src/value.h"
#include "winlayer/src/log.h"

namespace qev_js {

using winlayer::log::Level;

namespace {

// ---- Unicode white space ----------------------------------------------------------

bool is_unicode_space(uint32_t c) {
  // 0x09 to 0x0D are tab through carriage return; the other values are the remaining Unicode space
  // separators plus the line and paragraph separators.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Works by code point, not by byte: a moves forward over leading spaces and b moves back by each
// trailing space's UTF-8 length n. For example, a no-break space (two bytes) and a space around
// "7" trim to "7".
std::string trim_unicode_space(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b) {
    size_t next = a;
    auto c = utf8_next(s, next);
    // A sequence utf8_next cannot decode ends the leading scan, so invalid bytes are kept.
    if (!c || !is_unicode_space(*c)) break;
    a = next;
  }
  while (b > a) {
    auto [c, n] = utf8_last(s, b);
    if (!is_unicode_space(c)) break;
    b -= n;
  }
  return s.substr(a, b - a);
}

// ---- value texts ------------------------------------------------------------------

void append_to_string(JSContext* ctx, JSValueConst v, std::string& out) {
  if (auto s = js_value_to_utf8(ctx, v)) {
    out += *s;
    return;
  }
  // When the value cannot be converted, nothing is appended and the pending exception is taken and
  // freed, so no exception stays pending.
  JS_FreeValue(ctx, JS_GetException(ctx));
}

// Each part appears only when its property reads as a string: message "x" with no stack gives
// "Error: x", and an Error with neither gives "Error:".
void append_error(JSContext* ctx, JSValueConst v, std::string& out) {
  out += "Error:";
  if (auto m = js_string_property(ctx, v, "message")) out += " " + *m;
  if (auto st = js_string_property(ctx, v, "stack")) out += "\n" + *st;
}

bool is_plain_object(JSValueConst v) { return JS_QevGetClassID(v) == 1; /* JS_CLASS_OBJECT */ }

// ---- console ----------------------------------------------------------------------

JSValue console_method_call(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic) {
  // The magic number given in install_base_globals is the Level value itself.
  auto level = static_cast<Level>(magic);
  // Returning here before the loop skips formatting, and the string conversions it may run in
  // script, when the level would not be written.
  if (static_cast<int>(level) > static_cast<int>(winlayer::log::max_level()) ||
      !winlayer::log::enabled(level, "js"))
    return JS_UNDEFINED;
  std::string line;
  for (int i = 0; i < argc; ++i) {
    // Arguments are joined by single spaces, so console.log("a", 1) writes "a 1".
    if (i > 0) line += ' ';
    console_append_value(ctx, argv[i], line);
  }
  if (static_cast<int>(level) <= static_cast<int>(winlayer::log::max_level()))
    winlayer::log::write(level, "js", line);
  return JS_UNDEFINED;
}

// ---- timers -----------------------------------------------------------------------

JSValue missing_arguments(JSContext* ctx, int given, int expected) {
  // With no arguments and one expected, the message reads "Error calling function with 0
  // argument(s) while 1 where expected".
  return js_throw_type_error(ctx, "Error calling function with " + std::to_string(given) +
                                      " argument(s) while " + std::to_string(expected) +
                                      " where expected");
}

// Order matters: functions and arrays are objects too, so they are tested before the final
// "object". Booleans are reported as "bool".
const char* js_type_name(JSContext* ctx, JSValueConst v) {
  if (JS_IsUndefined(v)) return "undefined";
  if (JS_IsNull(v)) return "null";
  if (JS_IsBool(v)) return "bool";
  if (JS_IsNumber(v)) return "number";
  if (JS_IsString(v)) return "string";
  if (JS_IsSymbol(v)) return "symbol";
  if (JS_IsFunction(ctx, v)) return "function";
  if (JS_IsArray(ctx, v)) return "array";
  return "object";
}

JSValue conversion_error(JSContext* ctx, JSValueConst v, const char* into) {
  return js_throw_type_error(ctx, std::string("Error converting from js '") + js_type_name(ctx, v) +
                                      "' into type '" + into + "'");
}

HostState* host_of(JSContext* ctx) {
  VmState* st = vm_state(ctx);
  // Null when the context has no VmState; the timer functions then do nothing.
  return st ? st->host.get() : nullptr;
}

// The magic number repeat is 0 for setTimeout and 1 for setInterval. The callback is stored with
// its own reference, and the returned id comes from the timer table.
JSValue set_timer(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int repeat) {
  if (argc < 1) return missing_arguments(ctx, argc, 1);
  if (!JS_IsFunction(ctx, argv[0])) return conversion_error(ctx, argv[0], "function");
  double ms = 0;
  // A missing or undefined delay means 0, but any other non-number throws rather than being
  // coerced.
  if (argc > 1 && !JS_IsUndefined(argv[1])) {
    if (!JS_IsNumber(argv[1])) return conversion_error(ctx, argv[1], "f64");
    JS_ToFloat64(ctx, &ms, argv[1]);
  }
  // Delays that are NaN, infinite, zero or negative become an empty Duration; 1500 ms becomes 1.5
  // s.
  Duration delay = std::isfinite(ms) && ms > 0 ? Duration::from_secs_f64(ms / 1000.0) : Duration{};
  HostState* host = host_of(ctx);
  // Without a host no timer is made and undefined is returned instead of an id.
  if (!host) return JS_UNDEFINED;
  uint32_t id = host->timers.insert(Value::dup(ctx, argv[0]), delay, repeat != 0,
                                    qev_core::clock_instant_now());
  return JS_NewUint32(ctx, id);
}

JSValue clear_timer(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  // Both clearTimeout and clearInterval use this function, and ids are parsed the same way for
  // both; an id that is unreadable or not in the table is ignored.
  auto id = timer_id_from_js(ctx, argc > 0 ? std::optional<JSValueConst>(argv[0]) : std::nullopt);
  HostState* host = host_of(ctx);
  if (id && host) host->timers.timers.erase(*id);
  return JS_UNDEFINED;
}

JSValue request_frame(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1) return missing_arguments(ctx, argc, 1);
  if (!JS_IsFunction(ctx, argv[0])) return conversion_error(ctx, argv[0], "function");
  HostState* host = host_of(ctx);
  if (!host) return JS_UNDEFINED;
  // Frame ids go 1, 2, 3 and so on; after UINT32_MAX they wrap to 1, so 0 is never handed out.
  uint32_t id = host->next_frame_id == UINT32_MAX ? 1 : host->next_frame_id + 1;
  host->next_frame_id = id;
  host->frame_callbacks.emplace_back(id, Value::dup(ctx, argv[0]));
  return JS_NewUint32(ctx, id);
}

JSValue cancel_frame(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto id = timer_id_from_js(ctx, argc > 0 ? std::optional<JSValueConst>(argv[0]) : std::nullopt);
  HostState* host = host_of(ctx);
  if (!id || !host) return JS_UNDEFINED;
  // Matching entries are moved out here and released when removed goes out of scope at return,
  // after the walk over the list is done.
  std::vector<std::pair<uint32_t, Value>> removed;
  auto& list = host->frame_callbacks;
  // Every entry with the id is removed, not just the first.
  for (auto it = list.begin(); it != list.end();) {
    if (it->first == *id) {
      removed.push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  return JS_UNDEFINED;
}

// The conditional and list components render through the script DOM, which this VM
// does not have yet.
JSValue component_without_dom(JSContext* ctx, JSValueConst, int, JSValueConst*, int magic) {
  return js_throw_internal_error(ctx, std::string(magic == 0 ? "If" : "Each") +
                                          ": the script DOM is not available");
}

bool define_function(JSContext* ctx, JSValueConst obj, const char* name, JSCFunction* fn, int length) {
  // The function is non-enumerable.
  return js_define_named_property(ctx, obj, name, JS_NewCFunction(ctx, fn, name, length), false);
}

// Only the console methods pass enumerable as true; the other globals stay non-enumerable.
bool define_magic(JSContext* ctx, JSValueConst obj, const char* name, JSCFunctionMagic* fn,
                  int length, int magic, bool enumerable = false) {
  return js_define_named_property(
      ctx, obj, name, JS_NewCFunctionMagic(ctx, fn, name, length, JS_CFUNC_generic_magic, magic),
      enumerable);
}

// ---- clock globals ----------------------------------------------------------------

JSValue virtual_performance_now(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  VmState* st = vm_state(ctx);
  auto now = qev_core::clock_instant_now();
  // Before time_origin is set, origin equals now and the result is 0.
  auto origin = st && st->time_origin ? *st->time_origin : now;
  return JS_NewFloat64(ctx, qev_core::instant_since(now, origin).as_secs_f64() * 1000.0);
}

JSValue virtual_date_now(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  // Whole milliseconds, as Date.now gives.
  return JS_NewFloat64(ctx, std::floor(qev_core::date_now_ms()));
}

// Stands in for Date under the virtual clock: it constructs the stored built-in Date with the
// virtual current time whenever no arguments are given.
JSValue virtual_date_constructor(JSContext* ctx, JSValueConst new_target, int argc, JSValueConst* argv) {
  VmState* st = vm_state(ctx);
  if (!st) return js_throw_internal_error(ctx, "Date: the VM is gone");
  JSValue now = JS_NewFloat64(ctx, std::floor(qev_core::date_now_ms()));
  // Called without new: builds a Date for the virtual now and returns its toString text, as Date()
  // returns a string.
  if (JS_IsUndefined(new_target)) {
    Scoped date(ctx, JS_CallConstructor(ctx, st->builtin_date.get(), 1, &now));
    if (date.is_exception()) return JS_EXCEPTION;
    Scoped to_string(ctx, JS_GetPropertyStr(ctx, date, "toString"));
    if (to_string.is_exception()) return JS_EXCEPTION;
    return JS_Call(ctx, to_string, date, 0, nullptr);
  }
  // Arguments are passed through unchanged, so new Date(0) is not affected by the virtual clock;
  // new_target keeps subclassing working.
  if (argc > 0) return JS_CallConstructor2(ctx, st->builtin_date.get(), new_target, argc, argv);
  return JS_CallConstructor2(ctx, st->builtin_date.get(), new_target, 1, &now);
}

}  // namespace

void trim_end_unicode_space(std::string& s) {
  while (!s.empty()) {
    // Steps back one code point at a time by its byte length n, so multi-byte spaces are removed
    // whole.
    auto [c, n] = utf8_last(s, s.size());
    if (!is_unicode_space(c)) break;
    s.resize(s.size() - n);
  }
}

// Strings are appended raw, functions as "[Function name]" or "[Function (anonymous)]", and errors
// through append_error. Arrays and plain objects are appended as JSON, for example [1,"a"] as
// [1,"a"]. Everything else uses string conversion.
void console_append_value(JSContext* ctx, JSValueConst v, std::string& out) {
  if (JS_IsString(v)) return append_to_string(ctx, v, out);
  if (JS_IsFunction(ctx, v)) {
    auto name = js_string_property(ctx, v, "name");
    out += "[Function " + (name && !name->empty() ? *name : std::string("(anonymous)")) + "]";
    return;
  }
  if (JS_IsError(ctx, v)) return append_error(ctx, v, out);
  // JS_IsArray can return a negative value on error, so only a positive result counts.
  if (JS_IsArray(ctx, v) > 0 || is_plain_object(v)) {
    Scoped json(ctx, JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED));
    // When stringify throws (for example on a cycle) the exception is dropped and the value falls
    // through to plain string conversion; a non-string result such as undefined falls through too.
    if (json.is_exception()) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else if (JS_IsString(json.get())) {
      return append_to_string(ctx, json.get(), out);
    }
  }
  append_to_string(ctx, v, out);
}

// Errors give the append_error text. Other values are prefixed with "thrown" and their type name:
// throw "boom" gives thrown string "boom" with JSON quotes, throw 3 gives thrown number 3, and
// null and undefined give only the prefix.
std::string thrown_value_text(JSContext* ctx, JSValueConst v) {
  std::string out;
  if (JS_IsError(ctx, v)) {
    append_error(ctx, v, out);
    return out;
  }
  out = std::string("thrown ") + js_type_name(ctx, v);
  if (JS_IsUndefined(v) || JS_IsNull(v)) return out;
  out += ' ';
  if (JS_IsString(v)) {
    Scoped json(ctx, JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED));
    append_to_string(ctx, json.get(), out);
  } else {
    console_append_value(ctx, v, out);
  }
  return out;
}

// Accepts numbers and decimal strings, truncates toward zero, and keeps only results from 1 to
// 4294967295. For example " 12.9 " gives 12, "1e3" gives 1000, and ".5" truncates to 0 and gives
// none. Hex such as "0x10", "Infinity" and "-5" also give none.
std::optional<uint32_t> timer_id_from_js(JSContext* ctx, std::optional<JSValueConst> v) {
  if (!v) return std::nullopt;
  double d = 0;
  if (JS_IsNumber(*v)) {
    JS_ToFloat64(ctx, &d, *v);
  } else if (JS_IsString(*v)) {
    auto text = js_value_to_string(ctx, *v);
    if (!text) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return std::nullopt;
    }
    // Surrounding Unicode spaces are removed, and lower-casing is ASCII only, so "1E3" is checked
    // as "1e3".
    std::string t = trim_unicode_space(*text);
    std::string lower;
    for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string body = lower;
    // A single leading sign is skipped only for the shape check; strtod below still reads it, so
    // "-5" becomes -5 and is rejected by the range test.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.erase(0, 1);
    if (body == "inf" || body == "infinity" || body == "nan") return std::nullopt;
    // Decimal only: digits, an optional fraction, an optional exponent.
    size_t i = 0, digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    }
    // At least one digit must appear before or after the point, so "." alone is rejected.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && body[i] == 'e') {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // Parses the trimmed text with its original case; the checks above guarantee strtod consumes
    // all of it.
    d = std::strtod(t.c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  d = std::trunc(d);
  // 4294967295.9 truncates to the largest id and is kept, while 4294967296 is rejected.
  if (!std::isfinite(d) || d < 1 || d > 4294967295.0) return std::nullopt;
  return static_cast<uint32_t>(d);
}

bool install_base_globals(JSContext* ctx) {
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  JSValue console = JS_NewObject(ctx);
  if (JS_IsException(console)) return false;
  // Each console method name is paired with the log level its calls write at.
  struct Method {
    const char* name;
    Level level;
  };
  const Method methods[] = {{"log", Level::Info}, {"info", Level::Info}, {"debug", Level::Debug},
                            {"warn", Level::Warn}, {"error", Level::Error}};
  for (const auto& m : methods) {
    // Console methods are enumerable, take length 0, and carry their level as magic.
    if (!define_magic(ctx, console, m.name, console_method_call, 0, static_cast<int>(m.level), true)) {
      JS_FreeValue(ctx, console);
      return false;
    }
  }
  // The console reference is handed over to the global property here.
  if (!js_define_named_property(ctx, global, "console", console, false)) return false;
  if (!web::install_text_decoder(ctx) || !web::install_blob_classes(ctx)) return false;
  if (!install_qev_import(ctx)) return false;
  // These If and Each throw when called; the results of these two definitions are not checked.
  // dom_state_setup in the script DOM defines its own global If.
  define_magic(ctx, global, "If", component_without_dom, 1, 0);
  define_magic(ctx, global, "Each", component_without_dom, 1, 1);
  // The six timer functions are defined in order, and the first failure ends the chain and returns
  // false.
  return define_magic(ctx, global, "setTimeout", set_timer, 1, 0) &&
         define_magic(ctx, global, "setInterval", set_timer, 1, 1) &&
         define_function(ctx, global, "requestAnimationFrame", request_frame, 1) &&
         define_function(ctx, global, "cancelAnimationFrame", cancel_frame, 0) &&
         define_function(ctx, global, "clearTimeout", clear_timer, 0) &&
         define_function(ctx, global, "clearInterval", clear_timer, 0);
}

// Does nothing and succeeds when the clock is not mocked, so the built-in performance and Date
// stay.
bool install_virtual_clock_globals(JSContext* ctx) {
  if (!qev_core::clock_is_mocked()) return true;
  VmState* st = vm_state(ctx);
  if (!st) return false;
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  JSValue perf = JS_NewObject(ctx);
  if (JS_IsException(perf)) return false;
  if (JS_DefinePropertyValueStr(ctx, perf, "now",
                                JS_NewCFunction(ctx, virtual_performance_now, "now", 0),
                                JS_PROP_ENUMERABLE) < 0 ||
      JS_DefinePropertyValueStr(ctx, perf, "timeOrigin", JS_NewFloat64(ctx, qev_core::date_now_ms()),
                                JS_PROP_ENUMERABLE) < 0) {
    JS_FreeValue(ctx, perf);
    return false;
  }
  if (JS_DefinePropertyValueStr(ctx, global, "performance", perf, JS_PROP_C_W_E) < 0) return false;
  // The origin is set once performance is in place, and virtual_performance_now measures from it.
  st->time_origin = qev_core::clock_instant_now();

  Scoped builtin(ctx, JS_GetPropertyStr(ctx, global, "Date"));
  if (builtin.is_exception()) return false;
  // Length 7 is the built-in Date's length; constructor_or_func lets the wrapper be called with
  // and without new.
  Scoped wrapper(ctx, JS_NewCFunction2(ctx, virtual_date_constructor,
                                       "Date", 7, JS_CFUNC_constructor_or_func, 0));
  if (wrapper.is_exception()) return false;
  Scoped proto(ctx, JS_GetPropertyStr(ctx, builtin, "prototype"));
  if (proto.is_exception()) return false;
  // Sharing the built-in prototype keeps instanceof Date and the Date methods working for objects
  // the wrapper makes, and constructor then points back to the wrapper.
  if (JS_DefinePropertyValueStr(ctx, wrapper, "prototype", JS_DupValue(ctx, proto), 0) < 0 ||
      JS_DefinePropertyValueStr(ctx, proto, "constructor", JS_DupValue(ctx, wrapper),
                                JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0)
    return false;
  // The static UTC and parse functions are copied from the built-in; now is replaced below with
  // the virtual one.
  for (const char* name : {"UTC", "parse"}) {
    JSValue f = JS_GetPropertyStr(ctx, builtin, name);
    if (JS_IsException(f) ||
        JS_DefinePropertyValueStr(ctx, wrapper, name, f, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0)
      return false;
  }
  if (JS_DefinePropertyValueStr(ctx, wrapper, "now", JS_NewCFunction(ctx, virtual_date_now, "now", 0),
                                JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0)
    return false;
  if (JS_DefinePropertyValueStr(ctx, global, "Date", JS_DupValue(ctx, wrapper),
                                JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0)
    return false;
  // virtual_date_constructor constructs through this stored built-in, because the global Date now
  // names the wrapper.
  st->builtin_date = Value::dup(ctx, builtin);
  return true;
}

}  // namespace qev_js
