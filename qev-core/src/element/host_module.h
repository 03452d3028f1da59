// Modules of native classes for a UI set: method tables with typed parameters, the script
// value operations their wrappers use, the calls that return Promises (a pending call whose
// future ends in a deferred value) and the JSON host that serves calls made with JSON values.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qev-core/src/element/json_host.h"
#include "qev-core/src/element/ui_set.h"
#include "winlayer/src/fatal.h"
#include "winlayer/src/result.h"

namespace qev_core::element {

class ScriptValueHost;

// A value of the host, owned: released through its host when dropped.
class ScriptValue {
 public:
  ScriptValue() = default;
  ScriptValue(ScriptValueHost* host, std::uint64_t raw) : host_(host), raw_(raw) {}
  ScriptValue(ScriptValue&& o) noexcept
      : host_(std::exchange(o.host_, nullptr)), raw_(std::exchange(o.raw_, 0)) {}
  ScriptValue& operator=(ScriptValue&& o) noexcept {
    if (this != &o) {
      release();
      host_ = std::exchange(o.host_, nullptr);
      raw_ = std::exchange(o.raw_, 0);
    }
    return *this;
  }
  ScriptValue(const ScriptValue&) = delete;
  ScriptValue& operator=(const ScriptValue&) = delete;
  ~ScriptValue() { release(); }

  ScriptValueHost* host() const { return host_; }
  std::uint64_t raw() const { return raw_; }
  // Gives the raw value up: the caller now holds the host's reference.
  std::uint64_t take() {
    host_ = nullptr;
    return std::exchange(raw_, 0);
  }
  void release();

 private:
  ScriptValueHost* host_ = nullptr;
  std::uint64_t raw_ = 0;
};

using ValueResult = winlayer::Result<ScriptValue, std::string>;


// The value operations of one script host (the engine, or JSON). Every value a wrapper
// reads or makes goes through them.
class ScriptValueHost {
 public:
  virtual ~ScriptValueHost() = default;
  virtual ValueResult make_string(std::string_view text) = 0;
  virtual ValueResult make_number(double n) = 0;
  virtual ValueResult make_bool(bool b) = 0;
  virtual ValueResult make_null() = 0;
  virtual ValueResult make_undefined() = 0;
  virtual ValueResult new_object() = 0;
  // Properties keep the order in which they were first set; `value` is taken over.
  virtual winlayer::Result<void, std::string> set_property(const ScriptValue& object, std::string_view name,
                                                           ScriptValue value) = 0;
  virtual ValueResult array_from_values(std::vector<ScriptValue> values) = 0;

  virtual ScriptValueKind kind(const ScriptValue& v) = 0;
  virtual std::optional<std::string> string_of(const ScriptValue& v) = 0;
  virtual std::optional<double> number_of(const ScriptValue& v) = 0;
  virtual std::optional<bool> bool_of(const ScriptValue& v) = 0;
  // None when the value is not an array.
  virtual winlayer::Result<std::optional<std::uint32_t>, std::string> array_len(const ScriptValue& v) = 0;
  virtual ValueResult get_index(const ScriptValue& array, std::uint32_t index) = 0;
  // How a refusal names the value it got.
  virtual std::string describe(const ScriptValue& v) = 0;

  virtual void release(std::uint64_t raw) = 0;
};

inline void ScriptValue::release() {
  if (host_) std::exchange(host_, nullptr)->release(std::exchange(raw_, 0));
}

// Conversions of arguments; a refusal is the reason text "expected …, got …".
winlayer::Result<std::string, std::string> script_value_to_string(const ScriptValue& v);
winlayer::Result<std::uint32_t, std::string> script_value_to_u32(const ScriptValue& v);
winlayer::Result<bool, std::string> script_value_to_bool(const ScriptValue& v);
std::string script_value_type_error(const ScriptValue& v, std::string_view expected);

ValueResult script_value_from_string(ScriptValueHost& host, std::string_view text);
ValueResult script_value_from_u32(ScriptValueHost& host, std::uint32_t n);
ValueResult script_value_from_u64(ScriptValueHost& host, std::uint64_t n);
ValueResult script_value_from_bool(ScriptValueHost& host, bool b);
ValueResult script_value_null(ScriptValueHost& host);
ValueResult script_value_undefined(ScriptValueHost& host);

// The arguments of one call by position; past the supplied ones, undefined.
class CallArgs {
 public:
  CallArgs(ScriptValueHost& host, std::vector<ScriptValue> values);
  const ScriptValue& script_call_argument(std::size_t i) const;
  ScriptValueHost& host() const { return host_; }

 private:
  ScriptValueHost& host_;
  std::vector<ScriptValue> values_;
  ScriptValue undefined_;
};

// How a failure reaches the script: 0 TypeError, 1 RangeError, 2 Error with the text.
struct HostError {
  std::uint8_t kind = 2;
  std::string message;
  bool operator==(const HostError&) const = default;
};

// A finished result: the native record and its conversion, run on the engine thread.
class DeferredValue {
 public:
  using Convert = std::function<winlayer::Result<ScriptValue, HostError>(ScriptValueHost&)>;
  explicit DeferredValue(Convert convert) : convert_(std::move(convert)) {}
  // Consumes the record.
  winlayer::Result<ScriptValue, HostError> convert(ScriptValueHost& host);

 private:
  Convert convert_;
};

using CallOutput = winlayer::Result<DeferredValue, HostError>;

// The running body of an asynchronous method. The host polls it on the engine thread
// until it gives its output; `wake` is called from any thread when a poll may progress,
// possibly after the future was dropped, so it must stay safe to call.
class MethodFuture {
 public:
  virtual ~MethodFuture() = default;
  virtual std::optional<CallOutput> poll(const std::function<void()>& wake) = 0;
};

// The call of an asynchronous method, holding its converted arguments until the host
// starts it (once).
class PendingCall {
 public:
  using Start = std::function<std::unique_ptr<MethodFuture>()>;
  explicit PendingCall(Start start) : start_(std::move(start)) {}
  std::unique_ptr<MethodFuture> call();

 private:
  Start start_;
};

using MethodReturn = std::variant<ScriptValue, PendingCall>;
using MethodWrapper = std::function<winlayer::Result<MethodReturn, HostError>(ScriptValueHost&, const CallArgs&)>;

struct HostParameter {
  const char* name;
  std::string (*type_text)();
  bool optional = false;
};

struct HostMethodRecord;
// Called once per method at registration; adds further records to the set after the class.
using MethodHook = void (*)(std::vector<ModuleRecord>& more);

// A static method descriptor. Kind 0 synchronous, 2 (and 3) asynchronous.
struct HostClassMethod {
  std::uint8_t kind = 0;
  MethodWrapper wrapper;
  const char* name = "";
  bool flag = true;
  std::vector<HostParameter> parameters;
  MethodHook hook = nullptr;
  std::string (*result_type)() = nullptr;  // none: no result
};

// A method as the host sees it at run time.
struct HostMethodRecord {
  std::string name;
  std::uint8_t call_style = 0;  // 0 synchronous, 1, 2 Promise
  bool flag = true;
  struct Parameter {
    std::string name;
    std::string type_text;
    bool optional = false;
  };
  std::vector<Parameter> parameters;
  std::optional<std::string> result_type;
  MethodWrapper wrapper;
};

std::vector<std::shared_ptr<const HostMethodRecord>> collect_method_records(
    const std::vector<HostClassMethod>& table);

// A name clash found while a set is built (fatal at start-up); the message names both sides.
class ModuleRegistrationError : public winlayer::Fatal {
 public:
  explicit ModuleRegistrationError(const std::string& message) : winlayer::Fatal(message) {}
};

// Adds a class of native methods to the set as its module `class_name`. Throws
// `ModuleRegistrationError` when the name is taken.
void register_host_module(UiSet& set, const std::string& class_name, const std::string& type_name,
                          const std::vector<HostClassMethod>& methods);

// Runs one method with JSON arguments on the JSON host: the synchronous result, or the
// pending call of an asynchronous one. Results keep their property order.
struct JsonCallResult {
  std::variant<nlohmann::ordered_json, PendingCall> value;
};
winlayer::Result<JsonCallResult, HostError> call_host_method_json(const HostMethodRecord& method,
                                                                 std::vector<nlohmann::ordered_json> args);
// Drives a pending call to its end on the calling thread and converts its output.
winlayer::Result<nlohmann::ordered_json, HostError> run_pending_call_json(PendingCall call);

// The JSON host: values live in an arena of this host. Undefined is a value of its own.
class JsonValueHost final : public ScriptValueHost {
 public:
  ScriptValue adopt(nlohmann::ordered_json j);
  ScriptValue adopt_undefined();
  // The value's JSON (undefined reads as null); the value is consumed.
  nlohmann::ordered_json take_json(ScriptValue v);
  bool is_undefined(const ScriptValue& v) const;

  ValueResult make_string(std::string_view text) override;
  ValueResult make_number(double n) override;
  ValueResult make_bool(bool b) override;
  ValueResult make_null() override;
  ValueResult make_undefined() override;
  ValueResult new_object() override;
  winlayer::Result<void, std::string> set_property(const ScriptValue& object, std::string_view name,
                                                   ScriptValue value) override;
  ValueResult array_from_values(std::vector<ScriptValue> values) override;
  ScriptValueKind kind(const ScriptValue& v) override;
  std::optional<std::string> string_of(const ScriptValue& v) override;
  std::optional<double> number_of(const ScriptValue& v) override;
  std::optional<bool> bool_of(const ScriptValue& v) override;
  winlayer::Result<std::optional<std::uint32_t>, std::string> array_len(const ScriptValue& v) override;
  ValueResult get_index(const ScriptValue& array, std::uint32_t index) override;
  std::string describe(const ScriptValue& v) override;
  void release(std::uint64_t raw) override;

  std::size_t live_values() const;

 private:
  struct Slot {
    nlohmann::ordered_json json;
    bool undefined = false;
    bool used = false;
  };
  Slot& slot(const ScriptValue& v);
  const Slot& slot(const ScriptValue& v) const;
  ScriptValue put(nlohmann::ordered_json j, bool undefined);
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> free_;
};

}  // namespace qev_core::element
