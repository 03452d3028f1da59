// The script engine's host of the script value operations: how native code reads and makes
// the VM's values, within a budget on how much of a value one conversion may visit.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev-core/src/element/json_host.h"
#include "winlayer/src/result.h"

namespace qev_js {

using qev_core::element::ScriptPrimitive;
using qev_core::element::ScriptValueKind;

// Symbols, big integers and other values the kinds above do not name.
inline constexpr ScriptValueKind kScriptValueOther = ScriptValueKind(8);

inline constexpr uint64_t kVisitBudget = 1048576;
inline constexpr const char* kExceptionText = "a JS exception was thrown";

enum class ObjectClass : uint8_t {
  Array = 0, Function = 1, Date = 2, RegExp = 3, Map = 4, Set = 5, Error = 6, ArrayBuffer = 7, View = 8, Other = 9
};
struct ObjectClassInfo {
  ObjectClass code;
  std::string view_name;  // for views: "DataView", "Uint8Array", ...
};

// Releases its entry of the VM's retained-value table when dropped.
class RetainedHandle {
 public:
  RetainedHandle(JSContext* ctx, uint64_t number) : ctx_(ctx), number_(number) {}
  RetainedHandle(const RetainedHandle&) = delete;
  RetainedHandle& operator=(const RetainedHandle&) = delete;
  ~RetainedHandle();
  uint64_t number() const { return number_; }

 private:
  JSContext* ctx_;
  uint64_t number_;
};

// A native callable as scripts call it: the arguments, and a new value or JS_EXCEPTION.
using NativeCallable = std::function<JSValue(JSContext*, int, JSValueConst*)>;

class EngineHost {
 public:
  explicit EngineHost(JSContext* ctx) : ctx_(ctx) {}
  template <class T>
  using R = winlayer::Result<T, std::string>;

  JSContext* context() const { return ctx_; }
  uint64_t visits() const { return visits_; }
  bool exception() const { return exception_; }
  void start_conversion() {
    visits_ = 0;
    exception_ = false;
  }

  ScriptValueKind kind(JSValueConst v);                               // place 0
  std::optional<bool> as_bool(JSValueConst v);                         // 1
  std::optional<double> as_number(JSValueConst v);                     // 2
  std::optional<std::string> as_string(JSValueConst v);                // 3
  std::optional<std::vector<uint8_t>> as_view_bytes(JSValueConst v);   // 4
  R<std::optional<uint64_t>> array_len(JSValueConst v);                // 5: none when not an array
  R<JSValue> get_index(JSValueConst v, uint32_t index);                // 6
  R<JSValue> get_property(JSValueConst v, const std::string& name);    // 7
  R<std::vector<std::string>> object_keys(JSValueConst v);             // 8
  std::optional<double> as_date(JSValueConst v);                       // 9
  std::optional<ObjectClassInfo> object_class(JSValueConst v);         // 12
  bool same(JSValueConst a, JSValueConst b);                           // 13
  std::optional<std::vector<uint8_t>> buffer_bytes(JSValueConst v);    // 14
  R<JSValue> call_method(JSValueConst v, const std::string& name, const std::vector<JSValueConst>& args);  // 16
  // 19: the value as a native component receives it (too deep or too large: the exception
  // stays pending).
  R<nlohmann::json> to_component_value(JSValueConst v);
  std::optional<uint32_t> node_id(JSValueConst v);                     // 20
  std::unique_ptr<RetainedHandle> retain(JSValueConst v);              // 24
  void release(JSValue v) { JS_FreeValue(ctx_, v); }                   // 25
  R<JSValue> from_json(const nlohmann::json& j);                       // 36
  R<JSValue> from_native_fn(NativeCallable fn);                        // 38
  // 39: the one script object of `object`, made by `make` the first time.
  R<JSValue> from_native_object(const void* object, const std::function<JSValue(JSContext*)>& make);
  static JSValueConst argument(int argc, JSValueConst* argv, int index);  // 40
  void queue_component_call(uint64_t first, uint64_t second);          // 44
  R<JSValue> owned_callback(NativeCallable fn);                        // 46
  ScriptPrimitive primitive(JSValueConst v);                           // slots 10 and 11

 private:
  R<JSValue> checked(JSValue v);
  std::string exception_error();
  bool visit(uint64_t n);

  JSContext* ctx_;
  uint64_t visits_ = 0;
  bool exception_ = false;
};

std::string visit_budget_message();

}  // namespace qev_js
