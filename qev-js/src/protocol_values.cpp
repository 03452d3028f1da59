#include "qev-js/src/protocol_values.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "winlayer/src/log.h"

namespace qev_js {

namespace {

constexpr const char* kTarget = "qev_js::protocol";

// The class id of proxies is internal to the engine; it is read once from a live proxy.
JSClassID proxy_class_id(JSContext* ctx) {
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

// The own enumerable string keys of an object; false with an exception pending.
struct OwnKeys {
  JSContext* ctx;
  JSPropertyEnum* tab = nullptr;
  uint32_t len = 0;
  ~OwnKeys() {
    if (!tab) return;
    for (uint32_t i = 0; i < len; ++i) JS_FreeAtom(ctx, tab[i].atom);
    js_free(ctx, tab);
  }
  bool read(JSValueConst obj) {
    return JS_GetOwnPropertyNames(ctx, &tab, &len, obj, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) == 0;
  }
};

// An array's length as an index count; none with an exception pending.
std::optional<uint64_t> array_length(JSContext* ctx, JSValueConst v) {
  JSValue len = JS_GetPropertyStr(ctx, v, "length");
  if (JS_IsException(len)) return std::nullopt;
  int64_t n = 0;
  int rc = JS_ToInt64(ctx, &n, len);
  JS_FreeValue(ctx, len);
  if (rc < 0) return std::nullopt;
  return n < 0 ? 0 : static_cast<uint64_t>(n);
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

void protocol_warnings_forward(ProtocolWarnings& target, ProtocolWarnings&& source) {
  ProtocolWarnings taken = std::move(source);
  source.collected.reset();
  source.seen.clear();
  if (!taken.collected) return;
  for (auto& m : *taken.collected) protocol_warn(target, std::move(m));
}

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
      auto n = array_length(ctx, v);
      if (!n) return std::nullopt;
      nlohmann::json list = nlohmann::json::array();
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
      OwnKeys keys{ctx};
      if (!keys.read(v)) return std::nullopt;
      nlohmann::json map = nlohmann::json::object();
      for (uint32_t i = 0; i < keys.len; ++i) {
        Scoped item(ctx, JS_GetProperty(ctx, v, keys.tab[i].atom));
        if (item.is_exception()) return std::nullopt;
        if (++entries > kNativeValueMaxEntries) {
          throw_limit(ctx);
          return std::nullopt;
        }
        JSValueConst pv = item.get();
        if (JS_IsUndefined(pv) || JS_IsSymbol(pv)) continue;
        if (JS_IsObject(pv) && JS_IsFunction(ctx, pv) && !JS_IsConstructor(ctx, pv)) continue;
        auto converted = native_value_from_script(ctx, pv, depth + 1, entries);
        if (!converted) return std::nullopt;
        const char* key = JS_AtomToCString(ctx, keys.tab[i].atom);
        if (!key) return std::nullopt;
        map[std::string(key)] = std::move(*converted);
        JS_FreeCString(ctx, key);
      }
      return map;
    }
    default:
      return nlohmann::json(nullptr);
  }
}

namespace {

bool flatten_at(JSContext* ctx, JSValueConst v, std::vector<StyleEntry>& entries, uint32_t depth) {
  int is_array = JS_IsObject(v) ? JS_IsArray(ctx, v) : 0;
  if (is_array < 0) return false;
  if (is_array) {
    if (depth >= kStyleMaxDepth) {
      js_throw_range_error(ctx, fmt::format("a style value is nested deeper than {} arrays", kStyleMaxDepth));
      return false;
    }
    auto n = array_length(ctx, v);
    if (!n) return false;
    for (uint64_t i = 0; i < *n; ++i) {
      Scoped item(ctx, JS_GetPropertyUint32(ctx, v, static_cast<uint32_t>(i)));
      if (item.is_exception()) return false;
      if (!flatten_at(ctx, item, entries, depth + 1)) return false;
    }
    return true;
  }
  if (!JS_IsObject(v) || JS_IsFunction(ctx, v)) return true;
  OwnKeys keys{ctx};
  if (!keys.read(v)) return false;
  for (uint32_t i = 0; i < keys.len; ++i) {
    JSValue item = JS_GetProperty(ctx, v, keys.tab[i].atom);
    if (JS_IsException(item)) return false;
    const char* key = JS_AtomToCString(ctx, keys.tab[i].atom);
    if (!key) {
      JS_FreeValue(ctx, item);
      return false;
    }
    std::string k(key);
    JS_FreeCString(ctx, key);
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

}  // namespace qev_js

namespace qev_js {

namespace {

// The next argument (undefined past the end); none with the read's exception pending.
std::optional<Value> next_arg(AnimatedOpArgs& a) {
  JSValue v = JS_GetPropertyUint32(a.ctx, a.args, a.next);
  if (JS_IsException(v)) return std::nullopt;
  ++a.next;
  return Value(a.ctx, v);
}

template <class T>
std::optional<T> mismatch(JSContext* ctx, const char* expected) {
  js_throw_type_error(ctx, std::string("qev/animated: expected ") + expected);
  return std::nullopt;
}

}  // namespace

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

std::optional<Value> read_value(AnimatedOpArgs& a) { return next_arg(a); }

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

std::optional<std::vector<float>> read_array(AnimatedOpArgs& a) {
  auto v = next_arg(a);
  if (!v) return std::nullopt;
  int is_array = JS_IsObject(v->get()) ? JS_IsArray(a.ctx, v->get()) : 0;
  if (is_array < 0) return std::nullopt;
  if (!is_array) return mismatch<std::vector<float>>(a.ctx, "an array");
  auto n = array_length(a.ctx, v->get());
  if (!n) return std::nullopt;
  std::vector<float> out;
  for (uint64_t i = 0; i < *n; ++i) {
    Scoped item(a.ctx, JS_GetPropertyUint32(a.ctx, v->get(), static_cast<uint32_t>(i)));
    if (item.is_exception()) return std::nullopt;
    if (!JS_IsNumber(item.get())) {
      const char* kind = JS_IsString(item.get()) ? "string" : JS_IsBool(item.get()) ? "boolean" : "non-number value";
      js_throw_type_error(a.ctx, std::string("cannot convert a ") + kind + " to a 64-bit float");
      return std::nullopt;
    }
    double d = 0;
    JS_ToFloat64(a.ctx, &d, item);
    out.push_back(static_cast<float>(d));
  }
  return out;
}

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

constexpr double kU32Max = 4294967295.0;

// A number of the payload as a JSON number in its own form: integers stay integers.
nlohmann::json number_json(JSValueConst v, double lo, double hi) {
  if (JS_VALUE_GET_TAG(v) == JS_TAG_INT) {
    double d = std::min(hi, std::max(lo, double(JS_VALUE_GET_INT(v))));
    return int64_t(d);
  }
  double d = JS_VALUE_GET_FLOAT64(v);
  if (std::isnan(d)) return 0;
  return std::min(hi, std::max(lo, d));
}

struct Reader {
  JSContext* ctx;
  JSValueConst payload;
  bool exception = false;

  // The property's value, or undefined for a payload that is not an object.
  JSValue get(const char* name) {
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
  if (std::isnan(d) || d < 0) return 0;
  return d > kU32Max ? kU32Max : std::floor(d);
}

}  // namespace

ProtocolOutcome protocol_native_command(JSContext* ctx, const std::string& name, JSValue payload_value) {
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
    if (x && y) f["focal"] = {*x, *y};
    f["animated"] = r.boolean("animated", true);
  } else if (name == "scrollToIndex") {
    for (const char* field : {"index", "viewPosition", "viewOffset"}) {
      Scoped v(ctx, r.get(field));
      if (JS_IsUndefined(v)) continue;
      if (!JS_IsNumber(v)) return {ProtocolOutcome::Error, {}, std::string("`") + field + "` must be a number"};
      double d = 0;
      JS_ToFloat64(ctx, &d, v);
      f[field] = std::string(field) == "index" ? nlohmann::json(uint32_t(saturate_u32(d))) : nlohmann::json(d);
    }
    if (!f.contains("index")) f["index"] = 0;
    Scoped animated(ctx, r.get("animated"));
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
    f["position"] = JS_IsNumber(payload) ? number_json(payload, -HUGE_VAL, HUGE_VAL) : nlohmann::json(0);
  } else if (name == "injectJavaScript" || name == "postMessage") {
    auto text = js_value_to_string(ctx, payload);
    if (!text) return {ProtocolOutcome::Exception, {}, {}};
    f["text"] = *text;
  } else if (name == "sendInput") {
    auto type = js_string_property(ctx, payload, "type");
    if (!JS_IsObject(payload) || !type) return {ProtocolOutcome::NoCommand, {}, {}};
    auto input = json_from_js(ctx, payload);
    if (!input) return {ProtocolOutcome::Exception, {}, {}};
    f["input"] = std::move(*input);
  } else if (name == "native") {
    Scoped n(ctx, r.get("name"));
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
  if (r.exception) return {ProtocolOutcome::Exception, {}, {}};
  return out;
}

}  // namespace qev_js
