// The QuickJS side of the native value operations, and calls of native class methods
// through their records: synchronous results, thrown refusals and Promises of pending calls.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <vector>

#include "qev-core/src/element/host_module.h"

namespace qev_js {

// Values of one VM for native code. Each value lives in a slot of this host; slots still
// held when the host goes are freed with it, so a host belongs to one call or conversion.
class QuickJsScriptValueHost final : public qev_core::element::ScriptValueHost {
 public:
  using ScriptValue = qev_core::element::ScriptValue;
  using ValueResult = qev_core::element::ValueResult;

  explicit QuickJsScriptValueHost(JSContext* ctx) : ctx_(ctx) {}
  ~QuickJsScriptValueHost() override;
  QuickJsScriptValueHost(const QuickJsScriptValueHost&) = delete;
  QuickJsScriptValueHost& operator=(const QuickJsScriptValueHost&) = delete;

  // A new reference to `v` as a value of this host.
  ScriptValue adopt_dup(JSValueConst v);
  // The engine value, the reference handed to the caller; undefined for a foreign value.
  JSValue take_js(ScriptValue v);
  // Set when an operation left a script exception pending in the context.
  bool exception_pending() const { return exception_pending_; }

  ValueResult make_string(std::string_view text) override;
  ValueResult make_number(double n) override;
  ValueResult make_bool(bool b) override;
  ValueResult make_null() override;
  ValueResult make_undefined() override;
  ValueResult new_object() override;
  winlayer::Result<void, std::string> set_property(const ScriptValue& object, std::string_view name,
                                                   ScriptValue value) override;
  ValueResult array_from_values(std::vector<ScriptValue> values) override;
  qev_core::element::ScriptValueKind kind(const ScriptValue& v) override;
  std::optional<std::string> string_of(const ScriptValue& v) override;
  std::optional<double> number_of(const ScriptValue& v) override;
  std::optional<bool> bool_of(const ScriptValue& v) override;
  winlayer::Result<std::optional<std::uint32_t>, std::string> array_len(const ScriptValue& v) override;
  ValueResult get_index(const ScriptValue& array, std::uint32_t index) override;
  std::string describe(const ScriptValue& v) override;
  void release(std::uint64_t raw) override;

 private:
  ValueResult made(JSValue v);
  JSValueConst get(const ScriptValue& v) const;

  JSContext* ctx_;
  std::vector<JSValue> slots_;
  std::vector<bool> used_;
  std::vector<std::uint64_t> free_;
  bool exception_pending_ = false;
};

// The script error of a host failure: TypeError, RangeError or Error by its kind.
JSValue host_error_to_js(JSContext* ctx, const qev_core::element::HostError& error);

// Calls a native class method with the script's arguments: its value, an exception
// (refused arguments throw before any Promise exists), or the Promise of its pending call.
JSValue call_host_method(JSContext* ctx, const qev_core::element::HostMethodRecord& method, int argc,
                         JSValueConst* argv);

}  // namespace qev_js
