// An owned script value bound to its context: the value is freed in its context, then the
// reference on the context is dropped, so no record outlives the context it points into.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qev_js {

class Value {
 public:
  Value() = default;
  // Takes ownership of `v`.
  Value(JSContext* ctx, JSValue v) : ctx_(JS_DupContext(ctx)), v_(v) {}
  static Value dup(JSContext* ctx, JSValueConst v) { return Value(ctx, JS_DupValue(ctx, v)); }
  Value(const Value& o) : ctx_(o.ctx_ ? JS_DupContext(o.ctx_) : nullptr), v_(o.ctx_ ? JS_DupValue(o.ctx_, o.v_) : JS_UNDEFINED) {}
  Value(Value&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), v_(std::exchange(o.v_, JS_UNDEFINED)) {}
  Value& operator=(Value o) noexcept {
    std::swap(ctx_, o.ctx_);
    std::swap(v_, o.v_);
    return *this;
  }
  ~Value() { reset(); }

  void reset() {
    if (!ctx_) return;
    JS_FreeValue(ctx_, v_);
    JS_FreeContext(ctx_);
    ctx_ = nullptr;
    v_ = JS_UNDEFINED;
  }
  // Gives the value up to the caller (who then owns one reference).
  JSValue take() {
    JSValue v = JS_DupValue(ctx_, v_);
    reset();
    return v;
  }
  JSValueConst get() const { return v_; }
  JSValue dup_value() const { return JS_DupValue(ctx_, v_); }
  JSContext* context() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  JSContext* ctx_ = nullptr;
  JSValue v_ = JS_UNDEFINED;
};

// Frees a JSValue at scope exit.
class Scoped {
 public:
  Scoped(JSContext* ctx, JSValue v) : ctx_(ctx), v_(v) {}
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  ~Scoped() { JS_FreeValue(ctx_, v_); }
  JSValueConst get() const { return v_; }
  operator JSValueConst() const { return v_; }
  JSValue release() { return std::exchange(v_, JS_UNDEFINED); }
  bool is_exception() const { return JS_IsException(v_); }

 private:
  JSContext* ctx_;
  JSValue v_;
};

// The text of a string conversion, unpaired surrogates replaced; none when it throws
// (the exception stays pending).
std::optional<std::string> js_value_to_string(JSContext* ctx, JSValueConst v);
// The same, but none also for a text holding a lone surrogate.
std::optional<std::string> js_value_to_utf8(JSContext* ctx, JSValueConst v);

// A property's text when it holds a string (a throwing read counts as absent and its
// exception is dropped).
std::optional<std::string> js_string_property(JSContext* ctx, JSValueConst obj, const char* name);

// The named property of an object; none when `obj` is not an object, the property reads
// as undefined, or the read throws (its exception is dropped).
std::optional<Value> js_object_get_field(JSContext* ctx, JSValueConst obj, const char* name);

// An array's length as an index count; none with an exception pending.
std::optional<uint64_t> js_array_length(JSContext* ctx, JSValueConst v);

// The own enumerable string keys of an object, in property order.
class JsOwnKeys {
 public:
  explicit JsOwnKeys(JSContext* ctx) : ctx_(ctx) {}
  JsOwnKeys(const JsOwnKeys&) = delete;
  JsOwnKeys& operator=(const JsOwnKeys&) = delete;
  ~JsOwnKeys();
  // False with an exception pending.
  bool read(JSValueConst obj);
  uint32_t size() const { return len_; }
  JSAtom atom(uint32_t i) const { return tab_[i].atom; }
  // The key's text; none with an exception pending.
  std::optional<std::string> name(uint32_t i) const;

 private:
  JSContext* ctx_;
  JSPropertyEnum* tab_ = nullptr;
  uint32_t len_ = 0;
};

JSValue js_throw_type_error(JSContext* ctx, const std::string& message);
JSValue js_throw_range_error(JSContext* ctx, const std::string& message);
JSValue js_throw_reference_error(JSContext* ctx, const std::string& message);
JSValue js_throw_internal_error(JSContext* ctx, const std::string& message);
// A new error object of the given class (TypeError by default) with the message.
JSValue js_new_error(JSContext* ctx, const char* ctor, const std::string& message);

// Defines an own property (configurable, writable; enumerable when asked); consumes `v`.
bool js_define_named_property(JSContext* ctx, JSValueConst obj, const char* name, JSValue v,
                              bool enumerable = true);

// UTF-8: the code point at `i` (advancing `i`), or none for an invalid sequence (then
// `i` moves one byte on); and the code point that ends at `end` with its length.
std::optional<uint32_t> utf8_next(std::string_view s, size_t& i);
std::pair<uint32_t, size_t> utf8_last(std::string_view s, size_t end);
bool utf8_valid(std::string_view s);

// JSON values across the boundary: undefined becomes null; none when the conversion
// throws (the exception pending).
std::optional<nlohmann::json> json_from_js(JSContext* ctx, JSValueConst v);
JSValue json_to_js(JSContext* ctx, const nlohmann::json& j);

}  // namespace qev_js
