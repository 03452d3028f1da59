/*
 * Turns a named native command and its script payload into a ProtocolOutcome. The outcome is a
 * Command with JSON fields, an Error with a message, an Exception when reading the payload threw,
 * or NoCommand for unknown names and unusable sendInput payloads. Each command name has its own
 * field rules. Reader supplies defaults for missing or wrongly typed fields and records any
 * throwing property read, which fails the whole command at the end.
 */
#include "qev-js/src/protocol.h"

#include <cmath>
#include <optional>

#include "qev-js/src/value.h"

namespace qev_js {

namespace {

constexpr double kU32Max = 4294967295.0;

// A number of the payload as a JSON number in its own form: integers stay integers.
nlohmann::json number_json(JSValueConst v, double lo, double hi) {
  // Integers are clamped and stay JSON integers; setSelection with start -5 gives 0.
  if (JS_VALUE_GET_TAG(v) == JS_TAG_INT) {
    double d = std::min(hi, std::max(lo, double(JS_VALUE_GET_INT(v))));
    return int64_t(d);
  }
  double d = JS_VALUE_GET_FLOAT64(v);
  // NaN becomes 0, and other doubles are clamped and stay doubles: 2.5 stays 2.5, and 5e9 under
  // setSelection becomes 4294967295.0.
  if (std::isnan(d)) return 0;
  return std::min(hi, std::max(lo, d));
}

struct Reader {
  JSContext* ctx;
  JSValueConst payload;
  bool exception = false;

  // The property's value, or undefined for a payload that is not an object.
  JSValue get(const char* name) {
    // A non-object payload yields undefined for every field, so each command falls back to its
    // defaults.
    if (!JS_IsObject(payload)) return JS_UNDEFINED;
    JSValue v = JS_GetPropertyStr(ctx, payload, name);
    if (JS_IsException(v)) {
      exception = true;
      return JS_UNDEFINED;
    }
    return v;
  }
  std::optional<double> number(const char* name) {
    Scoped v(ctx, get(name));
    if (!JS_IsNumber(v)) return std::nullopt;
    double d = 0;
    JS_ToFloat64(ctx, &d, v);
    return d;
  }
  // The number in its own form (integers stay integers), or the default.
  nlohmann::json number_field(const char* name, int fallback) {
    Scoped v(ctx, get(name));
    return JS_IsNumber(v) ? number_json(v, -HUGE_VAL, HUGE_VAL) : nlohmann::json(fallback);
  }
  bool boolean(const char* name, bool fallback) {
    Scoped v(ctx, get(name));
    return JS_IsBool(v) ? JS_ToBool(ctx, v) > 0 : fallback;
  }
};

double saturate_u32(double d) {
  // NaN or -1 gives 0, 3.9 gives 3, and 5e9 gives 4294967295.
  if (std::isnan(d) || d < 0) return 0;
  return d > kU32Max ? kU32Max : std::floor(d);
}

}  // namespace

ProtocolOutcome protocol_native_command(JSContext* ctx, const std::string& name, JSValue payload_value) {
  // The payload's reference is owned here and released on every return.
  Scoped payload(ctx, payload_value);
  Reader r{ctx, payload};
  ProtocolOutcome out;
  out.kind = ProtocolOutcome::Command;
  out.command.name = name;
  auto& f = out.command.fields;
  if (name == "focus" || name == "blur" || name == "reload" || name == "goBack" || name == "goForward" ||
      name == "stopLoading" || name == "clearJsResponder") {
  } else if (name == "scrollTo") {
    f["x"] = r.number_field("x", 0);
    f["y"] = r.number_field("y", 0);
    f["animated"] = r.boolean("animated", true);
  } else if (name == "zoomTo") {
    f["scale"] = r.number_field("scale", 1);
    auto x = r.number("x");
    auto y = r.number("y");
    // focal is set only when both x and y are numbers.
    if (x && y) f["focal"] = {*x, *y};
    f["animated"] = r.boolean("animated", true);
  } else if (name == "scrollToIndex") {
    for (const char* field : {"index", "viewPosition", "viewOffset"}) {
      Scoped v(ctx, r.get(field));
      if (JS_IsUndefined(v)) continue;
      // Unlike other commands, a present but non-numeric field is an error rather than a default.
      // index is saturated to an unsigned 32-bit integer, while viewPosition and viewOffset are
      // kept as doubles.
      if (!JS_IsNumber(v)) return {ProtocolOutcome::Error, {}, std::string("`") + field + "` must be a number"};
      double d = 0;
      JS_ToFloat64(ctx, &d, v);
      f[field] = std::string(field) == "index" ? nlohmann::json(uint32_t(saturate_u32(d))) : nlohmann::json(d);
    }
    if (!f.contains("index")) f["index"] = 0;
    Scoped animated(ctx, r.get("animated"));
    // animated must be a boolean when given, and defaults to true.
    if (!JS_IsUndefined(animated) && !JS_IsBool(animated))
      return {ProtocolOutcome::Error, {}, "`animated` must be a boolean"};
    f["animated"] = JS_IsBool(animated) ? JS_ToBool(ctx, animated) > 0 : true;
  } else if (name == "scrollToEnd") {
    f["animated"] = r.boolean("animated", true);
  } else if (name == "setSelection") {
    for (const char* field : {"start", "end"}) {
      Scoped v(ctx, r.get(field));
      f[field] = JS_IsNumber(v) ? number_json(v, 0, kU32Max) : nlohmann::json(0);
    }
  } else if (name == "seek") {
    // seek reads the payload itself as the position, not a property of it.
    f["position"] = JS_IsNumber(payload) ? number_json(payload, -HUGE_VAL, HUGE_VAL) : nlohmann::json(0);
  } else if (name == "injectJavaScript" || name == "postMessage") {
    auto text = js_value_to_string(ctx, payload);
    if (!text) return {ProtocolOutcome::Exception, {}, {}};
    f["text"] = *text;
  } else if (name == "sendInput") {
    auto type = js_string_property(ctx, payload, "type");
    // A payload without a string type property gives no command at all.
    if (!JS_IsObject(payload) || !type) return {ProtocolOutcome::NoCommand, {}, {}};
    auto input = json_from_js(ctx, payload);
    if (!input) return {ProtocolOutcome::Exception, {}, {}};
    f["input"] = std::move(*input);
  } else if (name == "native") {
    Scoped n(ctx, r.get("name"));
    // native checks for a thrown read right after each read, before the name or args are used.
    if (r.exception) return {ProtocolOutcome::Exception, {}, {}};
    if (!JS_IsString(n)) return {ProtocolOutcome::Error, {}, "the command name must be a string"};
    f["name"] = js_value_to_string(ctx, n).value_or("");
    Scoped args(ctx, r.get("args"));
    if (r.exception) return {ProtocolOutcome::Exception, {}, {}};
    auto converted = json_from_js(ctx, args);
    if (!converted) return {ProtocolOutcome::Exception, {}, {}};
    f["args"] = std::move(*converted);
  } else if (name == "layoutAnimation" || name == "setJsResponder") {
    auto converted = json_from_js(ctx, payload);
    if (!converted) return {ProtocolOutcome::Exception, {}, {}};
    f["value"] = std::move(*converted);
  } else {
    return {ProtocolOutcome::NoCommand, {}, {}};
  }
  // Catches a throwing read from any branch that relied on Reader's defaults.
  if (r.exception) return {ProtocolOutcome::Exception, {}, {}};
  return out;
}

}  // namespace qev_js
