/*
 * Converts between script values and C++ text or JSON, walks UTF-8 sequences, lists an object's
 * own keys, and throws or builds script errors. The string conversions go through to_text, which
 * copies the engine's text and replaces lone surrogates, and can refuse text that held one.
 * Helpers that drop exceptions take them off the context; the rest leave the exception pending for
 * the caller.
 */
#include "qev-js/src/value.h"

namespace qev_js {

namespace {
// The engine writes a lone surrogate as its three-byte form (ED A0..BF xx); UTF-8 has no
// such sequence, so each becomes U+FFFD.
bool replace_lone_surrogates(std::string& s) {
  // `out` is filled only from the first replacement on, with the untouched prefix copied once, so
  // text without surrogates is never copied. For example, "a" ED A0 80 "b" becomes "a" EF BF BD
  // "b".
  std::string out;
  size_t i = 0;
  bool changed = false;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The `i + 2 < size` test requires all three bytes to be present; a cut-off sequence at the
    // end is kept as it is.
    if (b == 0xED && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
      if (!changed) out.assign(s, 0, i);
      changed = true;
      out += "\xEF\xBF\xBD";
      i += 3;
      continue;
    }
    if (changed) out += s[i];
    ++i;
  }
  if (changed) s = std::move(out);
  return changed;
}

std::optional<std::string> to_text(JSContext* ctx, JSValueConst v, bool refuse_surrogates) {
  size_t len = 0;
  const char* p = JS_ToCStringLen(ctx, &len, v);
  // A null pointer means the conversion threw; the exception stays pending.
  if (!p) return std::nullopt;
  std::string s(p, len);
  JS_FreeCString(ctx, p);
  // Refusing returns none with no exception pending.
  if (replace_lone_surrogates(s) && refuse_surrogates) return std::nullopt;
  return s;
}
}  // namespace

std::optional<uint32_t> utf8_next(std::string_view s, size_t& i) {
  // `i` must be below the size. The lead byte gives the length: under 0x80 is one byte, 110xxxxx
  // two, 1110xxxx three, 11110xxx four, and anything else is invalid. For example, with C3 A9, n
  // is 2 and c starts at 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A sequence that runs past the end is invalid and skips only its lead byte.
  if (n == 0 || i + n > s.size()) {
    ++i;
    return std::nullopt;
  }
  uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  i += n;
  return c;
}

std::pair<uint32_t, size_t> utf8_last(std::string_view s, size_t end) {
  // `end` must be at least 1. It steps back over at most three continuation bytes, then decodes
  // forward within s[0, end). If that fails or stops short of `end`, the last byte alone is
  // returned with length 1. For example, "a" C3 A9 with end 3 backs up to 1 and returns {0xE9, 2}.
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  size_t i = start;
  auto c = utf8_next(s.substr(0, end), i);
  if (!c || i != end) return {static_cast<unsigned char>(s[end - 1]), 1};
  return {*c, end - start};
}

bool utf8_valid(std::string_view s) {
  // An empty string is valid.
  for (size_t i = 0; i < s.size();)
    if (!utf8_next(s, i)) return false;
  return true;
}

std::optional<std::string> js_value_to_string(JSContext* ctx, JSValueConst v) {
  return to_text(ctx, v, false);
}

std::optional<std::string> js_value_to_utf8(JSContext* ctx, JSValueConst v) {
  return to_text(ctx, v, true);
}

std::optional<std::string> js_string_property(JSContext* ctx, JSValueConst obj, const char* name) {
  JSValue p = JS_GetPropertyStr(ctx, obj, name);
  if (JS_IsException(p)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  std::optional<std::string> s;
  // Non-strings give none, and so does a string with a lone surrogate, since js_value_to_utf8
  // refuses it.
  if (JS_IsString(p)) {
    s = js_value_to_utf8(ctx, p);
    if (!s) JS_FreeValue(ctx, JS_GetException(ctx));
  }
  JS_FreeValue(ctx, p);
  return s;
}

std::optional<Value> js_object_get_field(JSContext* ctx, JSValueConst obj, const char* name) {
  if (!JS_IsObject(obj)) return std::nullopt;
  JSValue p = JS_GetPropertyStr(ctx, obj, name);
  if (JS_IsException(p)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  // An undefined property counts as absent; any other value, null included, is returned owned.
  if (JS_IsUndefined(p)) return std::nullopt;
  return Value(ctx, p);
}

std::optional<uint64_t> js_array_length(JSContext* ctx, JSValueConst v) {
  JSValue len = JS_GetPropertyStr(ctx, v, "length");
  if (JS_IsException(len)) return std::nullopt;
  int64_t n = 0;
  int rc = JS_ToInt64(ctx, &n, len);
  JS_FreeValue(ctx, len);
  if (rc < 0) return std::nullopt;
  // A negative length is clamped to 0.
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

JsOwnKeys::~JsOwnKeys() {
  // There is nothing to free when no table was read.
  if (!tab_) return;
  for (uint32_t i = 0; i < len_; ++i) JS_FreeAtom(ctx_, tab_[i].atom);
  js_free(ctx_, tab_);
}

bool JsOwnKeys::read(JSValueConst obj) {
  // Only enumerable string keys are listed; symbol keys are left out.
  return JS_GetOwnPropertyNames(ctx_, &tab_, &len_, obj, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) == 0;
}

std::optional<std::string> JsOwnKeys::name(uint32_t i) const {
  const char* s = JS_AtomToCString(ctx_, tab_[i].atom);
  if (!s) return std::nullopt;
  std::string out(s);
  JS_FreeCString(ctx_, s);
  return out;
}

JSValue js_throw_type_error(JSContext* ctx, const std::string& message) {
  // The message is passed through "%s" so that percent signs in it are not read as format
  // directives.
  return JS_ThrowTypeError(ctx, "%s", message.c_str());
}
JSValue js_throw_range_error(JSContext* ctx, const std::string& message) {
  return JS_ThrowRangeError(ctx, "%s", message.c_str());
}
JSValue js_throw_reference_error(JSContext* ctx, const std::string& message) {
  return JS_ThrowReferenceError(ctx, "%s", message.c_str());
}
JSValue js_throw_internal_error(JSContext* ctx, const std::string& message) {
  return JS_ThrowInternalError(ctx, "%s", message.c_str());
}

JSValue js_new_error(JSContext* ctx, const char* ctor, const std::string& message) {
  // The constructor is looked up by name on the global object and called with the message as its
  // only argument; any failure returns the exception value.
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue cls = JS_GetPropertyStr(ctx, global, ctor);
  JS_FreeValue(ctx, global);
  JSValue msg = JS_NewStringLen(ctx, message.data(), message.size());
  if (JS_IsException(msg)) {
    JS_FreeValue(ctx, cls);
    return msg;
  }
  JSValue err = JS_CallConstructor(ctx, cls, 1, &msg);
  JS_FreeValue(ctx, msg);
  JS_FreeValue(ctx, cls);
  return err;
}

bool js_define_named_property(JSContext* ctx, JSValueConst obj, const char* name, JSValue v,
                              bool enumerable) {
  int flags = JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE | (enumerable ? JS_PROP_ENUMERABLE : 0);
  return JS_DefinePropertyValueStr(ctx, obj, name, v, flags) >= 0;
}

std::optional<nlohmann::json> json_from_js(JSContext* ctx, JSValueConst v) {
  if (JS_IsUndefined(v)) return nlohmann::json(nullptr);
  // Stringify gives undefined for values JSON cannot hold, such as functions, and those become
  // null just like undefined itself.
  JSValue text = JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED);
  if (JS_IsException(text)) return std::nullopt;
  if (JS_IsUndefined(text)) return nlohmann::json(nullptr);
  auto s = js_value_to_string(ctx, text);
  JS_FreeValue(ctx, text);
  if (!s) return std::nullopt;
  // Parsing without exceptions marks bad text as discarded, which is then turned into a TypeError.
  auto j = nlohmann::json::parse(*s, nullptr, false);
  if (j.is_discarded()) {
    js_throw_type_error(ctx, "a value that JSON cannot carry");
    return std::nullopt;
  }
  return j;
}

JSValue json_to_js(JSContext* ctx, const nlohmann::json& j) {
  // The output is compact, with invalid UTF-8 in strings replaced so the dump does not throw. The
  // engine's JSON parser builds the value, and a parse failure comes back as an exception value.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return JS_ParseJSON(ctx, text.c_str(), text.size(), "<json>");
}

}  // namespace qev_js
