/*
 * Converts script values into native forms for the protocol and reports problems as pending script
 * exceptions or deduplicated warnings. `native_value_from_script` walks arrays and plain objects
 * into JSON under shared depth and entry limits, and `flatten_style_entries` merges nested style
 * arrays into one ordered key list. The `read_*` family decodes animated-operation arguments
 * positionally by advancing the cursor in `AnimatedOpArgs`. `native_command_from_script` maps a
 * command name to a platform request. It reads most fields leniently, so wrong types and throwing
 * getters become defaults, but reads `scrollToIndex` numbers and `native` args strictly.
 */
#include "qev-js/src/protocol_values.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "qev-js/src/gesture_options.h"
#include "winlayer/src/log.h"

namespace qev_js {

namespace {

// Log target under which protocol warnings are emitted.
constexpr const char* kTarget = "qev_js::protocol";

// The class id of proxies is internal to the engine; it is read once from a live proxy.
JSClassID proxy_class_id(JSContext* ctx) {
  // A function-local static, so the id is computed once, on the first call, and the first
  // context's answer serves every later call and context. If the probe throws, 0 is cached and
  // `object_kind` never reports a proxy.
  static JSClassID id = [ctx] {
    static const char kProbe[] = "new Proxy({}, {})";
    JSValue p = JS_Eval(ctx, kProbe, sizeof(kProbe) - 1, "<probe>", JS_EVAL_TYPE_GLOBAL);
    JSClassID cid = JS_IsException(p) ? 0 : JS_QevGetClassID(p);
    if (JS_IsException(p)) JS_FreeValue(ctx, JS_GetException(ctx));
    JS_FreeValue(ctx, p);
    return cid;
  }();
  return id;
}

enum class ObjectKind { Array, Constructor, Function, Promise, Error, Proxy, Object, Failed };

// Order matters: arrays come first, constructors are tested before functions because every
// constructor is also a function, and a non-negative promise state marks a promise. A throwing
// array check (-1) gives Failed with the exception pending.
ObjectKind object_kind(JSContext* ctx, JSValueConst v) {
  int is_array = JS_IsArray(ctx, v);
  if (is_array < 0) return ObjectKind::Failed;
  if (is_array) return ObjectKind::Array;
  if (JS_IsConstructor(ctx, v)) return ObjectKind::Constructor;
  if (JS_IsFunction(ctx, v)) return ObjectKind::Function;
  if (JS_QevPromiseState(ctx, v) >= 0) return ObjectKind::Promise;
  if (JS_IsError(ctx, v)) return ObjectKind::Error;
  JSClassID proxy = proxy_class_id(ctx);
  if (proxy != 0 && JS_QevGetClassID(v) == proxy) return ObjectKind::Proxy;
  return ObjectKind::Object;
}

JSValue throw_limit(JSContext* ctx) {
  return js_throw_range_error(ctx, fmt::format("a native component value is nested deeper than {} or has more than {} entries",
                                               kNativeValueMaxDepth, kNativeValueMaxEntries));
}

std::optional<nlohmann::json> number_value(double x) {
  if (std::fabs(x) < 9e15 && x == std::trunc(x)) {
    auto i = static_cast<int64_t>(x);
    if (i >= 0) return nlohmann::json(static_cast<uint64_t>(i));
    return nlohmann::json(i);
  }
  if (!std::isfinite(x)) return nlohmann::json(nullptr);
  return nlohmann::json(x);
}

}  // namespace

// In collecting mode, every message is kept, duplicates included. Otherwise each distinct message
// is logged once, and once `seen` holds `kProtocolWarningsSeenCap` messages, new ones are dropped
// even if they were never logged.
void protocol_warn(ProtocolWarnings& sink, std::string message) {
  if (sink.collected) {
    sink.collected->push_back(std::move(message));
    return;
  }
  if (sink.seen.size() >= kProtocolWarningsSeenCap) return;
  auto [it, inserted] = sink.seen.insert(std::move(message));
  if (!inserted) return;
  if (winlayer::log::max_level() >= winlayer::log::Level::Warn) QEV_WARN(kTarget, "{}", *it);
}

// The source is moved out and then reset explicitly, because a moved-from optional stays engaged;
// this leaves `source` empty. Only collected messages are forwarded, and the source's `seen` set
// is not merged into the target.
void protocol_warnings_forward(ProtocolWarnings& target, ProtocolWarnings&& source) {
  ProtocolWarnings taken = std::move(source);
  source.collected.reset();
  source.seen.clear();
  if (!taken.collected) return;
  for (auto& m : *taken.collected) protocol_warn(target, std::move(m));
}

// Reads the `__av` marker that tags an animated value. A throwing getter is cleared and treated as
// "not animated". Numbers from 0 to 4294967295 are truncated, so 3.7 gives 3, while -1, NaN or a
// non-number give none.
std::optional<uint32_t> animated_ref_of(JSContext* ctx, JSValueConst v) {
  if (!JS_IsObject(v)) return std::nullopt;
  JSValue id = JS_GetPropertyStr(ctx, v, "__av");
  if (JS_IsException(id)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  std::optional<uint32_t> out;
  if (JS_IsNumber(id)) {
    double d = 0;
    JS_ToFloat64(ctx, &d, id);
    if (!std::isnan(d) && d >= 0 && d <= 4294967295.0) out = static_cast<uint32_t>(d);
  }
  JS_FreeValue(ctx, id);
  return out;
}

// `entries` is shared across the whole recursion and counts every array element and every object
// property read, including the ones skipped later. Depth grows by one per nesting level, and
// exceeding either limit throws a range error. Undefined, null, symbols and other non-object tags
// become JSON null.
std::optional<nlohmann::json> native_value_from_script(JSContext* ctx, JSValueConst v, uint32_t depth,
                                                       uint64_t& entries) {
  if (depth > kNativeValueMaxDepth) {
    throw_limit(ctx);
    return std::nullopt;
  }
  switch (JS_VALUE_GET_NORM_TAG(v)) {
    case JS_TAG_BOOL:
      return nlohmann::json(static_cast<bool>(JS_VALUE_GET_BOOL(v)));
    case JS_TAG_INT: {
      int32_t n = JS_VALUE_GET_INT(v);
      // Non-negative ints are stored as unsigned, matching how `number_value` stores whole
      // doubles, so 5 and 5.0 produce the same JSON.
      if (n >= 0) return nlohmann::json(static_cast<uint64_t>(n));
      return nlohmann::json(static_cast<int64_t>(n));
    }
    case JS_TAG_FLOAT64:
      return number_value(JS_VALUE_GET_FLOAT64(v));
    case JS_TAG_STRING: {
      auto s = js_value_to_string(ctx, v);
      if (!s) return std::nullopt;
      return nlohmann::json(std::move(*s));
    }
    case JS_TAG_OBJECT:
      break;
    default:
      return nlohmann::json(nullptr);
  }

  switch (object_kind(ctx, v)) {
    case ObjectKind::Failed:
      return std::nullopt;
    case ObjectKind::Array: {
      auto n = js_array_length(ctx, v);
      if (!n) return std::nullopt;
      nlohmann::json list = nlohmann::json::array();
      // The reservation is capped by the entries still allowed, so a huge reported length cannot
      // force a huge allocation before the limit check trips.
      uint64_t room = entries < kNativeValueMaxEntries ? kNativeValueMaxEntries - entries : 0;
      list.get_ref<nlohmann::json::array_t&>().reserve(static_cast<size_t>(std::min(*n, room)));
      for (uint64_t i = 0; i < *n; ++i) {
        Scoped item(ctx, JS_GetPropertyUint32(ctx, v, static_cast<uint32_t>(i)));
        if (item.is_exception()) return std::nullopt;
        if (++entries > kNativeValueMaxEntries) {
          throw_limit(ctx);
          return std::nullopt;
        }
        auto converted = native_value_from_script(ctx, item, depth + 1, entries);
        if (!converted) return std::nullopt;
        list.push_back(std::move(*converted));
      }
      return list;
    }
    case ObjectKind::Object: {
      JsOwnKeys keys(ctx);
      if (!keys.read(v)) return std::nullopt;
      nlohmann::json map = nlohmann::json::object();
      for (uint32_t i = 0; i < keys.size(); ++i) {
        Scoped item(ctx, JS_GetProperty(ctx, v, keys.atom(i)));
        if (item.is_exception()) return std::nullopt;
        if (++entries > kNativeValueMaxEntries) {
          throw_limit(ctx);
          return std::nullopt;
        }
        JSValueConst pv = item.get();
        // Properties holding undefined, symbols or plain functions are omitted. Constructors are
        // not omitted; they reach the recursive call and become null.
        if (JS_IsUndefined(pv) || JS_IsSymbol(pv)) continue;
        if (JS_IsObject(pv) && JS_IsFunction(ctx, pv) && !JS_IsConstructor(ctx, pv)) continue;
        auto converted = native_value_from_script(ctx, pv, depth + 1, entries);
        if (!converted) return std::nullopt;
        // The key name is read only after its value has converted, so a failure in either one
        // aborts the whole conversion.
        auto key = keys.name(i);
        if (!key) return std::nullopt;
        map[std::move(*key)] = std::move(*converted);
      }
      return map;
    }
    // Constructors, functions, promises, errors and proxies all become null rather than being
    // walked.
    default:
      return nlohmann::json(nullptr);
  }
}

namespace {

// Arrays are flattened in order, so later objects override earlier ones. A key that is already
// present has its value replaced in place and keeps its first position: `[{a: 1, b: 2}, {a: 3}]`
// gives a=3, b=2 with a first. Non-objects and functions, such as a `false` or null entry, are
// skipped silently.
bool flatten_at(JSContext* ctx, JSValueConst v, std::vector<StyleEntry>& entries, uint32_t depth) {
  int is_array = JS_IsObject(v) ? JS_IsArray(ctx, v) : 0;
  if (is_array < 0) return false;
  if (is_array) {
    // Only array nesting counts toward `kStyleMaxDepth`; the values of object properties are
    // stored as they are, not descended into.
    if (depth >= kStyleMaxDepth) {
      js_throw_range_error(ctx, fmt::format("a style value is nested deeper than {} arrays", kStyleMaxDepth));
      return false;
    }
    auto n = js_array_length(ctx, v);
    if (!n) return false;
    for (uint64_t i = 0; i < *n; ++i) {
      Scoped item(ctx, JS_GetPropertyUint32(ctx, v, static_cast<uint32_t>(i)));
      if (item.is_exception()) return false;
      if (!flatten_at(ctx, item, entries, depth + 1)) return false;
    }
    return true;
  }
  if (!JS_IsObject(v) || JS_IsFunction(ctx, v)) return true;
  JsOwnKeys keys(ctx);
  if (!keys.read(v)) return false;
  for (uint32_t i = 0; i < keys.size(); ++i) {
    JSValue item = JS_GetProperty(ctx, v, keys.atom(i));
    if (JS_IsException(item)) return false;
    auto name = keys.name(i);
    if (!name) {
      // `item` is still owned here, so it is freed explicitly before bailing out; on the other
      // paths, ownership passes into a `Value`.
      JS_FreeValue(ctx, item);
      return false;
    }
    std::string k = std::move(*name);
    // Keys are matched by a linear scan of the entries gathered so far.
    auto found = std::find_if(entries.begin(), entries.end(), [&](const StyleEntry& e) { return e.key == k; });
    if (found != entries.end())
      found->value = Value(ctx, item);
    else
      entries.push_back({std::move(k), Value(ctx, item)});
  }
  return true;
}

}  // namespace

bool flatten_style_entries(JSContext* ctx, JSValueConst v, std::vector<StyleEntry>& entries) {
  return flatten_at(ctx, v, entries, 0);
}

// Follows script truthiness for primitives: 0, -0 and NaN are false, because NaN fails both
// comparisons, and so are null, undefined and the empty string. A string whose conversion throws
// is cleared and counts as false. Every other tag, objects and symbols included, counts as true.
bool script_truthy(JSContext* ctx, JSValueConst v) {
  switch (JS_VALUE_GET_NORM_TAG(v)) {
    case JS_TAG_BOOL:
      return JS_VALUE_GET_BOOL(v);
    case JS_TAG_INT:
      return JS_VALUE_GET_INT(v) != 0;
    case JS_TAG_FLOAT64: {
      double d = JS_VALUE_GET_FLOAT64(v);
      return d < 0 || d > 0;
    }
    case JS_TAG_NULL:
    case JS_TAG_UNDEFINED:
      return false;
    case JS_TAG_STRING: {
      auto s = js_value_to_string(ctx, v);
      if (!s) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        return false;
      }
      return !s->empty();
    }
    default:
      return true;
  }
}

// Names what was actually received, for example "cannot convert a string to a 64-bit float". It
// returns the exception value, so callers can throw and return in one expression.
JSValue throw_conversion_error(JSContext* ctx, JSValueConst v, const char* wanted) {
  const char* what = "a value";
  switch (JS_VALUE_GET_NORM_TAG(v)) {
    case JS_TAG_UNDEFINED: what = "undefined"; break;
    case JS_TAG_NULL: what = "null"; break;
    case JS_TAG_BOOL: what = "a boolean"; break;
    case JS_TAG_INT:
    case JS_TAG_FLOAT64: what = "a number"; break;
    case JS_TAG_STRING: what = "a string"; break;
    case JS_TAG_SYMBOL: what = "a symbol"; break;
    case JS_TAG_BIG_INT: what = "a big integer"; break;
    case JS_TAG_OBJECT:
      what = JS_IsArray(ctx, v) > 0 ? "an array" : JS_IsFunction(ctx, v) ? "a function" : "an object";
      break;
    default: break;
  }
  return js_throw_type_error(ctx, fmt::format("cannot convert {} to {}", what, wanted));
}

// Keeps messages to at most 255 bytes without splitting a UTF-8 character. If the byte at the cut
// point is a continuation byte (10xxxxxx), the cut moves back to that character's lead byte, so
// the partial character is dropped entirely.
JSValue throw_bounded_type_error(JSContext* ctx, std::string message) {
  constexpr size_t kMax = 255;
  if (message.size() > kMax) {
    size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    message.resize(end);
  }
  return js_throw_type_error(ctx, message);
}

}  // namespace qev_js

namespace qev_js {

namespace {

// The next argument (undefined past the end); none with the read's exception pending.
std::optional<Value> next_arg(AnimatedOpArgs& a) {
  // Reading past the end yields undefined rather than an error. The cursor advances only after a
  // successful read.
  JSValue v = JS_GetPropertyUint32(a.ctx, a.args, a.next);
  if (JS_IsException(v)) return std::nullopt;
  ++a.next;
  return Value(a.ctx, v);
}

// Templated on the return type, so each reader can report a mismatch and return its own empty
// optional in one statement.
template <class T>
std::optional<T> mismatch(JSContext* ctx, const char* expected) {
  js_throw_type_error(ctx, std::string("qev/animated: expected ") + expected);
  return std::nullopt;
}

}  // namespace

// Integer tags pass through unchanged. Doubles saturate and truncate toward zero: 3.9 gives 3,
// -3.9 gives -3, 1e10 gives INT32_MAX and NaN gives 0. A string or other non-number throws
// "expected an integer".
std::optional<int32_t> read_int(AnimatedOpArgs& a) {
  auto v = next_arg(a);
  if (!v) return std::nullopt;
  JSValueConst x = v->get();
  if (JS_VALUE_GET_TAG(x) == JS_TAG_INT) return JS_VALUE_GET_INT(x);
  if (!JS_TAG_IS_FLOAT64(JS_VALUE_GET_TAG(x))) return mismatch<int32_t>(a.ctx, "an integer");
  double d = JS_VALUE_GET_FLOAT64(x);
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d);
}

// Returns the raw next argument of any type; the caller validates it.
std::optional<Value> read_value(AnimatedOpArgs& a) { return next_arg(a); }

// Accepts only number tags, then narrows to float, so precision beyond float is lost.
std::optional<float> read_number(AnimatedOpArgs& a) {
  auto v = next_arg(a);
  if (!v) return std::nullopt;
  if (!JS_IsNumber(v->get())) return mismatch<float>(a.ctx, "a number");
  double d = 0;
  JS_ToFloat64(a.ctx, &d, v->get());
  return static_cast<float>(d);
}

std::optional<std::string> read_string(AnimatedOpArgs& a) {
  auto v = next_arg(a);
  if (!v) return std::nullopt;
  if (!JS_IsString(v->get())) return mismatch<std::string>(a.ctx, "a string");
  return js_value_to_string(a.ctx, v->get());
}

// Unlike the other readers, non-number elements report the generic conversion error rather than
// the "qev/animated" mismatch text.
std::optional<std::vector<float>> read_array(AnimatedOpArgs& a) {
  auto v = next_arg(a);
  if (!v) return std::nullopt;
  int is_array = JS_IsObject(v->get()) ? JS_IsArray(a.ctx, v->get()) : 0;
  if (is_array < 0) return std::nullopt;
  if (!is_array) return mismatch<std::vector<float>>(a.ctx, "an array");
  auto n = js_array_length(a.ctx, v->get());
  if (!n) return std::nullopt;
  std::vector<float> out;
  for (uint64_t i = 0; i < *n; ++i) {
    Scoped item(a.ctx, JS_GetPropertyUint32(a.ctx, v->get(), static_cast<uint32_t>(i)));
    if (item.is_exception()) return std::nullopt;
    if (!JS_IsNumber(item.get())) {
      throw_conversion_error(a.ctx, item.get(), "a 64-bit float");
      return std::nullopt;
    }
    double d = 0;
    JS_ToFloat64(a.ctx, &d, item);
    out.push_back(static_cast<float>(d));
  }
  return out;
}

// A number is tried first, then an object carrying the `__av` marker. Anything else, including an
// object whose marker is out of range, throws the mismatch.
std::optional<NumberOrAnimated> read_number_or_animated(AnimatedOpArgs& a) {
  auto v = next_arg(a);
  if (!v) return std::nullopt;
  if (JS_IsNumber(v->get())) {
    double d = 0;
    JS_ToFloat64(a.ctx, &d, v->get());
    return NumberOrAnimated{NumberOrAnimated::Number, static_cast<float>(d), 0};
  }
  if (auto id = animated_ref_of(a.ctx, v->get())) return NumberOrAnimated{NumberOrAnimated::Animated, 0, *id};
  return mismatch<NumberOrAnimated>(a.ctx, "a number or animated value");
}

}  // namespace qev_js

namespace qev_js {

namespace {

namespace core = qev_core::core;

constexpr double kU32Max = 4294967295.0;

// Lenient reads of the command argument: a wrong type or a throwing read is absent.
Value quiet_field(JSContext* ctx, JSValueConst obj, const char* name) {
  // A non-object argument, such as a missing command payload, reads every field as undefined.
  if (!JS_IsObject(obj)) return Value(ctx, JS_UNDEFINED);
  JSValue v = JS_GetPropertyStr(ctx, obj, name);
  if (JS_IsException(v)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    v = JS_UNDEFINED;
  }
  return Value(ctx, v);
}

std::optional<double> lenient_number_prop(JSContext* ctx, JSValueConst obj, const char* name) {
  Value v = quiet_field(ctx, obj, name);
  if (!JS_IsNumber(v.get())) return std::nullopt;
  double d = 0;
  JS_ToFloat64(ctx, &d, v.get());
  return d;
}

std::optional<bool> lenient_flag(JSContext* ctx, JSValueConst obj, const char* name) {
  Value v = quiet_field(ctx, obj, name);
  if (!JS_IsBool(v.get())) return std::nullopt;
  return JS_VALUE_GET_BOOL(v.get()) != 0;
}

// A string whose conversion throws is cleared and reported as absent, like a wrong type.
std::optional<std::string> lenient_string(JSContext* ctx, JSValueConst obj, const char* name) {
  Value v = quiet_field(ctx, obj, name);
  if (!JS_IsString(v.get())) return std::nullopt;
  auto s = js_value_to_string(ctx, v.get());
  if (!s) JS_FreeValue(ctx, JS_GetException(ctx));
  return s;
}

// A strict number: undefined and null are absent; another type or a throwing read fails
// (false, the exception pending).
bool strict_number_prop(JSContext* ctx, JSValueConst obj, const char* name, std::optional<double>& out) {
  // A non-object argument counts as absent rather than failing, so `scrollToIndex()` without a
  // payload still succeeds.
  if (!JS_IsObject(obj)) return true;
  Scoped v(ctx, JS_GetPropertyStr(ctx, obj, name));
  if (v.is_exception()) return false;
  if (JS_IsUndefined(v.get()) || JS_IsNull(v.get())) return true;
  if (!JS_IsNumber(v.get())) return throw_conversion_error(ctx, v.get(), "a 64-bit float"), false;
  double d = 0;
  JS_ToFloat64(ctx, &d, v.get());
  out = d;
  return true;
}

float f32(std::optional<double> d, float fallback) { return d ? static_cast<float>(*d) : fallback; }

}  // namespace

// Example: NaN and -5 give 0, 2.9 gives 2, and 5e9 gives 4294967295.
uint32_t saturate_u32(double d) {
  if (std::isnan(d) || d < 0) return 0;
  return d > kU32Max ? 4294967295u : static_cast<uint32_t>(d);
}

// A non-string becomes the empty string rather than a failure. Only a failed conversion of an
// actual string yields none.
std::optional<std::string> script_string_or_empty(JSContext* ctx, JSValueConst value) {
  if (!JS_IsString(value)) return std::string();
  return js_value_to_string(ctx, value);
}

std::optional<core::InputAction> input_action_from_script(JSContext* ctx, JSValueConst argument) {
  if (!JS_IsObject(argument)) return std::nullopt;
  auto type = lenient_string(ctx, argument, "type");
  // Comparing the optional against a literal is false when `type` is absent, so a missing or
  // non-string type falls through to none.
  if (type == "text") {
    auto text = lenient_string(ctx, argument, "text");
    if (!text) return std::nullopt;
    return core::input::Text{std::move(*text)};
  }
  if (type == "key") {
    auto key = lenient_string(ctx, argument, "key");
    // Key names must match exactly, including case; any other key, or a missing one, yields no
    // action.
    static const std::pair<const char*, core::InputKey> kKeys[] = {{"Enter", core::InputKey::Enter},
                                                                   {"Tab", core::InputKey::Tab},
                                                                   {"Escape", core::InputKey::Escape},
                                                                   {"Backspace", core::InputKey::Backspace}};
    for (const auto& [name, k] : kKeys)
      if (key == name) return core::input::Key{k};
    return std::nullopt;
  }
  if (type == "click") {
    auto x = lenient_number_prop(ctx, argument, "x");
    auto y = lenient_number_prop(ctx, argument, "y");
    // Both coordinates must be finite numbers; NaN, infinities or a missing axis drop the click.
    if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
    return core::input::Click{static_cast<float>(*x), static_cast<float>(*y)};
  }
  return std::nullopt;
}

NativeCommandOutcome native_command_from_script(JSContext* ctx, const std::string& name, JSValue argument_value) {
  // `argument` takes ownership of the passed value, so it is released on every return path below.
  Scoped argument(ctx, argument_value);
  JSValueConst arg = argument.get();
  // Three outcomes: a request, None when the name is unknown or the input is unusable, and
  // Exception when a strict read left a script exception pending.
  auto request = [](core::PlatformRequest r) { return NativeCommandOutcome{NativeCommandOutcome::Request, std::move(r)}; };
  const NativeCommandOutcome none{NativeCommandOutcome::None, std::nullopt};
  const NativeCommandOutcome failed{NativeCommandOutcome::Exception, std::nullopt};
  if (name == "focus") return request(core::FocusRequest{});
  if (name == "blur") return request(core::BlurRequest{});
  if (name == "reload") return request(core::ReloadRequest{});
  if (name == "goBack") return request(core::GoBackRequest{});
  if (name == "goForward") return request(core::GoForwardRequest{});
  if (name == "stopLoading") return request(core::StopLoadingRequest{});
  if (name == "clearJsResponder") return request(core::ClearJsResponderRequest{});
  // Missing or non-number coordinates become 0, and `animated` defaults to true unless it is a
  // real boolean.
  if (name == "scrollTo")
    return request(core::ScrollToRequest{f32(lenient_number_prop(ctx, arg, "x"), 0), f32(lenient_number_prop(ctx, arg, "y"), 0),
                                         lenient_flag(ctx, arg, "animated").value_or(true)});
  if (name == "scrollToEnd") return request(core::ScrollToEndRequest{lenient_flag(ctx, arg, "animated").value_or(true)});
  if (name == "scrollToIndex") {
    std::optional<double> index, position, offset;
    // Reads run in this order: `index` strictly, then `animated` leniently, then the two view
    // fields strictly, so a failing `index` getter stops the later getters from running.
    if (!strict_number_prop(ctx, arg, "index", index)) return failed;
    bool animated = lenient_flag(ctx, arg, "animated").value_or(true);
    if (!strict_number_prop(ctx, arg, "viewPosition", position) || !strict_number_prop(ctx, arg, "viewOffset", offset))
      return failed;
    // The index passes through float before saturating, so large values lose precision: 16777217
    // becomes 16777216. A missing index gives 0.
    uint32_t i = index ? saturate_u32(static_cast<double>(static_cast<float>(*index))) : 0;
    return request(core::ScrollToIndexRequest{i, f32(position, 0), f32(offset, 0), animated});
  }
  if (name == "zoomTo") {
    core::ZoomToRequest z{f32(lenient_number_prop(ctx, arg, "scale"), 1), std::nullopt, true};
    auto x = lenient_number_prop(ctx, arg, "x");
    auto y = lenient_number_prop(ctx, arg, "y");
    // A centre is set only when both `x` and `y` are numbers; a lone coordinate is ignored.
    if (x && y) z.center = std::pair{static_cast<float>(*x), static_cast<float>(*y)};
    z.animated = lenient_flag(ctx, arg, "animated").value_or(true);
    return request(std::move(z));
  }
  if (name == "seek") {
    double t = 0;
    // The argument itself is the position; a non-number seeks to 0.
    if (JS_IsNumber(arg)) JS_ToFloat64(ctx, &t, arg);
    return request(core::SeekRequest{t});
  }
  if (name == "injectJavaScript" || name == "postMessage") {
    auto text = script_string_or_empty(ctx, arg);
    if (!text) return failed;
    if (name == "postMessage") return request(core::PostMessageRequest{std::move(*text)});
    return request(core::InjectJavaScriptRequest{std::move(*text)});
  }
  if (name == "sendInput") {
    auto input = input_action_from_script(ctx, arg);
    if (!input) return none;
    return request(core::SendInputRequest{std::move(*input)});
  }
  if (name == "setJsResponder")
    return request(core::SetJsResponderRequest{!(JS_IsBool(arg) && !JS_VALUE_GET_BOOL(arg))});
  if (name == "setSelection") {
    auto start = lenient_number_prop(ctx, arg, "start");
    auto end = lenient_number_prop(ctx, arg, "end");
    // A missing or non-number bound becomes 0, and negative values saturate to 0.
    return request(core::SetSelectionRequest{start ? saturate_u32(*start) : 0, end ? saturate_u32(*end) : 0});
  }
  if (name == "layoutAnimation") {
    // Warnings from reading the layout animation config are collected here and dropped, so a
    // malformed config never surfaces to the script.
    PropWarnings discarded;
    return request(core::LayoutAnimationRequest{read_layout_animation_config(ctx, arg, discarded)});
  }
  if (name == "native") {
    // A missing or non-string `name` gives an empty shared string, and `args` stays null unless
    // the argument is an object.
    core::NativeRequest n{core::shared_str(lenient_string(ctx, arg, "name").value_or("")), nullptr};
    if (JS_IsObject(arg)) {
      Scoped args(ctx, JS_GetPropertyStr(ctx, arg, "args"));
      if (args.is_exception()) return failed;
      uint64_t entries = 0;
      // Each native call starts a fresh entry count. A missing `args` converts to JSON null, while
      // a getter exception or an exceeded limit fails the command with the exception pending.
      auto converted = native_value_from_script(ctx, args.get(), 0, entries);
      if (!converted) return failed;
      n.args = std::move(*converted);
    }
    return request(std::move(n));
  }
  return none;
}

}  // namespace qev_js
