/*
 * Converts between native values and script values through the ScriptValueHost interface, and
 * registers native method tables as modules of a UiSet. It also runs those methods with JSON
 * arguments on a JsonValueHost. In such a call, the JSON arguments are adopted into the host's
 * arena, wrapped in CallArgs and passed to the method's wrapper. A synchronous result comes back
 * out as JSON. An asynchronous one comes back as a PendingCall, which run_pending_call_json starts
 * once and polls until its DeferredValue converts. JsonValueHost keeps values in a slot vector
 * with a free list, and a handle is the slot index plus one.
 */
#include "qev-core/src/element/host_module.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace qev_core::element {

using winlayer::err;

namespace {

// Formats numbers for describe. NaN and the infinities use the script spellings, and both zeros
// print "0". Other values use to_chars' shortest round-trip form, e.g. 1.5 gives "1.5".
std::string number_text(double n) {
  if (std::isnan(n)) return "NaN";
  if (std::isinf(n)) return n < 0 ? "-Infinity" : "Infinity";
  if (n == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string script_value_type_error(const ScriptValue& v, std::string_view expected) {
  // A value with no host, such as a default-constructed or moved-from one, is described as
  // "nothing".
  std::string got = v.host() ? v.host()->describe(v) : "nothing";
  return "expected " + std::string(expected) + ", got " + got;
}

winlayer::Result<std::string, std::string> script_value_to_string(const ScriptValue& v) {
  if (v.host() && v.host()->kind(v) == ScriptValueKind::String)
    if (auto s = v.host()->string_of(v)) return *s;
  return err(script_value_type_error(v, "a string"));
}

winlayer::Result<std::uint32_t, std::string> script_value_to_u32(const ScriptValue& v) {
  if (!v.host() || v.host()->kind(v) != ScriptValueKind::Number) return err(script_value_type_error(v, "a number"));
  auto n = v.host()->number_of(v);
  // Only finite whole numbers in [0, 2^32) pass. For example, 3.0 passes, while 3.5, -1 and
  // 4294967296 are refused. -0 passes because -0 < 0 is false.
  if (!n || !std::isfinite(*n) || std::trunc(*n) != *n || *n < 0 || *n >= 4294967296.0)
    return err(script_value_type_error(v, "an integer that fits u32"));
  return static_cast<std::uint32_t>(*n);  // -0 reads as 0
}

winlayer::Result<bool, std::string> script_value_to_bool(const ScriptValue& v) {
  if (v.host() && v.host()->kind(v) == ScriptValueKind::Boolean)
    if (auto b = v.host()->bool_of(v)) return *b;
  return err(script_value_type_error(v, "a boolean"));
}

ValueResult script_value_from_string(ScriptValueHost& host, std::string_view text) {
  return host.make_string(text);
}
ValueResult script_value_from_u32(ScriptValueHost& host, std::uint32_t n) { return host.make_number(n); }
ValueResult script_value_from_u64(ScriptValueHost& host, std::uint64_t n) {
  // Values above 2^53 become the nearest double, e.g. 2^53 + 1 becomes 2^53.
  return host.make_number(static_cast<double>(n));
}
ValueResult script_value_from_bool(ScriptValueHost& host, bool b) { return host.make_bool(b); }
ValueResult script_value_null(ScriptValueHost& host) { return host.make_null(); }
ValueResult script_value_undefined(ScriptValueHost& host) { return host.make_undefined(); }

CallArgs::CallArgs(ScriptValueHost& host, std::vector<ScriptValue> values)
    : host_(host), values_(std::move(values)) {
  // If the host cannot make undefined, undefined_ stays a hostless value, and conversions then
  // describe it as "nothing".
  if (auto u = host.make_undefined()) undefined_ = std::move(u.value());
}

const ScriptValue& CallArgs::script_call_argument(std::size_t i) const {
  // Positions past the supplied values read as undefined, so trailing optional parameters can be
  // left out.
  return i < values_.size() ? values_[i] : undefined_;
}

winlayer::Result<ScriptValue, HostError> DeferredValue::convert(ScriptValueHost& host) {
  // A moved-from std::function is left in an unspecified state, so the member is cleared
  // explicitly. This makes a second convert reach the error below.
  auto convert = std::move(convert_);
  convert_ = nullptr;
  if (!convert) return err(HostError{2, "the result was already used"});
  return convert(host);
}

std::unique_ptr<MethodFuture> PendingCall::call() {
  // The same one-shot rule as DeferredValue::convert applies. A second call finds start_ empty and
  // returns null.
  auto start = std::move(start_);
  start_ = nullptr;
  return start ? start() : nullptr;
}

std::vector<std::shared_ptr<const HostMethodRecord>> collect_method_records(
    const std::vector<HostClassMethod>& table) {
  std::vector<std::shared_ptr<const HostMethodRecord>> out;
  out.reserve(table.size());
  for (const auto& m : table) {
    HostMethodRecord r;
    r.name = m.name;
    // Kind 3 is folded into call style 2, and every other kind is copied unchanged.
    r.call_style = m.kind == 3 ? 2 : m.kind;
    r.flag = m.flag;
    // Parameter type texts are produced now from their function pointers. A null pointer gives an
    // empty text.
    for (const auto& p : m.parameters) r.parameters.push_back({p.name, p.type_text ? p.type_text() : "", p.optional});
    if (m.result_type) r.result_type = m.result_type();
    r.wrapper = m.wrapper;
    out.push_back(std::make_shared<const HostMethodRecord>(std::move(r)));
  }
  return out;
}

namespace {

std::string set_suffix(const UiSet& set) {
  // The set's specifier is added to error messages, e.g. a specifier x gives " in `x`", and no
  // specifier gives nothing.
  return set.specifier() ? " in `" + *set.specifier() + "`" : "";
}

}  // namespace

void register_host_module(UiSet& set, const std::string& class_name, const std::string& type_name,
                          const std::vector<HostClassMethod>& methods) {
  auto suffix = set_suffix(set);
  // Class names are checked before module names, so a name taken by both is reported as a class
  // clash.
  for (const auto& c : set.sorted_classes())
    if (c->name == class_name)
      throw ModuleRegistrationError("module `" + type_name + "` is named `" + class_name + "` like a class" + suffix +
                                    ": rename one");
  if (auto existing = set.module_named(class_name)) {
    // The same type under the same name means a double registration. A different type means two
    // modules share one name.
    if (existing->type_name == type_name)
      throw ModuleRegistrationError("module `" + type_name + "` is registered twice" + suffix);
    throw ModuleRegistrationError("modules `" + existing->type_name + "` and `" + type_name + "` are both named `" +
                                  class_name + "`" + suffix + ": rename one");
  }
  ModuleRecord module;
  module.name = class_name;
  module.type_name = type_name;
  std::vector<ModuleRecord> more;
  auto records = collect_method_records(methods);
  // Records come out of collect_method_records one per table entry in table order, so `records[i]`
  // matches `methods[i]`. Modules that hooks add to `more` go into the set after this one.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (methods[i].hook) methods[i].hook(more);
    ModuleFunction f;
    f.name = records[i]->name;
    // Arity counts every parameter, including optional ones.
    f.arity = static_cast<uint32_t>(records[i]->parameters.size());
    f.host_method = records[i];
    module.functions.push_back(std::move(f));
  }
  set.add_module(std::move(module));
  for (auto& m : more) set.add_module(std::move(m));
}

winlayer::Result<JsonCallResult, HostError> call_host_method_json(const HostMethodRecord& method,
                                                                 std::vector<nlohmann::ordered_json> args) {
  JsonValueHost host;
  std::vector<ScriptValue> values;
  values.reserve(args.size());
  // The host is declared before `values` and `call_args`, so those are destroyed first and release
  // their slots into a live host.
  for (auto& a : args) values.push_back(host.adopt(std::move(a)));
  CallArgs call_args(host, std::move(values));
  auto r = method.wrapper(host, call_args);
  if (!r) return err(std::move(r.error()));
  // The synchronous result is turned into JSON while the local host still exists.
  if (auto* v = std::get_if<ScriptValue>(&r.value())) return JsonCallResult{host.take_json(std::move(*v))};
  // Otherwise the wrapper returned a PendingCall, which is handed out unstarted.
  return JsonCallResult{std::move(std::get<PendingCall>(r.value()))};
}

winlayer::Result<nlohmann::ordered_json, HostError> run_pending_call_json(PendingCall call) {
  auto future = call.call();
  // A null future means the start function was already taken or returned nothing.
  if (!future) return err(HostError{2, "the call was already started"});
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  // `wake` sets the flag under the mutex, so a wake that arrives between a poll and the wait still
  // ends the wait.
  auto wake = [&] {
    std::lock_guard g(mu);
    woken = true;
    cv.notify_one();
  };
  for (;;) {
    {
      std::lock_guard g(mu);
      // The flag is cleared before each poll, so only a wake during or after this poll counts.
      woken = false;
    }
    if (auto out = future->poll(wake)) {
      if (!*out) return err(std::move(out->error()));
      JsonValueHost host;
      // The output is converted on a fresh host, and its JSON is taken out before that host is
      // destroyed.
      auto v = out->value().convert(host);
      if (!v) return err(std::move(v.error()));
      return host.take_json(std::move(v.value()));
    }
    std::unique_lock g(mu);
    // The predicate makes a spurious wakeup go back to waiting.
    cv.wait(g, [&] { return woken; });
  }
}

// ---- the JSON host ----------------------------------------------------------------------

ScriptValue JsonValueHost::put(nlohmann::ordered_json j, bool undefined) {
  // A freed slot is reused before the arena grows.
  std::uint64_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = slots_.size();
    slots_.emplace_back();
  }
  slots_[index] = Slot{std::move(j), undefined, true};
  // The handle is the index plus one, so raw 0 never names a slot. For example, slot 0 gives raw
  // 1.
  return ScriptValue(this, index + 1);
}

// at() throws std::out_of_range for a raw past the arena. Raw 0 wraps to the largest index and
// throws too.
JsonValueHost::Slot& JsonValueHost::slot(const ScriptValue& v) { return slots_.at(v.raw() - 1); }
const JsonValueHost::Slot& JsonValueHost::slot(const ScriptValue& v) const { return slots_.at(v.raw() - 1); }

ScriptValue JsonValueHost::adopt(nlohmann::ordered_json j) { return put(std::move(j), false); }
ScriptValue JsonValueHost::adopt_undefined() { return put(nullptr, true); }

nlohmann::ordered_json JsonValueHost::take_json(ScriptValue v) {
  // A value of another host gives null, and that value is released through its own host when `v`
  // is destroyed.
  if (v.host() != this) return nullptr;
  // The JSON is moved out, and the slot is freed when `v` is destroyed at the return. An undefined
  // slot holds null, so it reads as null.
  auto j = std::move(slot(v).json);
  return j;
}

bool JsonValueHost::is_undefined(const ScriptValue& v) const { return v.host() == this && slot(v).undefined; }

ValueResult JsonValueHost::make_string(std::string_view text) { return adopt(std::string(text)); }
ValueResult JsonValueHost::make_number(double n) {
  // Whole numbers below 2^53 in magnitude are stored as JSON integers, e.g. 3.0 dumps as 3 and
  // -4.0 as -4. -0.0 passes `n >= 0` and is stored as unsigned 0. Values like 2.5 stay floats.
  if (std::trunc(n) == n && std::fabs(n) < 9007199254740992.0) {
    if (n >= 0) return adopt(static_cast<std::uint64_t>(n));
    return adopt(static_cast<std::int64_t>(n));
  }
  return adopt(n);
}
ValueResult JsonValueHost::make_bool(bool b) { return adopt(b); }
ValueResult JsonValueHost::make_null() { return adopt(nullptr); }
ValueResult JsonValueHost::make_undefined() { return adopt_undefined(); }
ValueResult JsonValueHost::new_object() { return adopt(nlohmann::ordered_json::object()); }

winlayer::Result<void, std::string> JsonValueHost::set_property(const ScriptValue& object, std::string_view name,
                                                                ScriptValue value) {
  // On refusal, `value` is still released when the parameter is destroyed.
  if (object.host() != this || !slot(object).json.is_object()) return err(std::string("not an object"));
  auto j = take_json(std::move(value));
  // Setting a name that already exists keeps its first position in the ordered object.
  slot(object).json[std::string(name)] = std::move(j);
  return {};
}

ValueResult JsonValueHost::array_from_values(std::vector<ScriptValue> values) {
  auto a = nlohmann::ordered_json::array();
  // Each element's slot is freed as its JSON is taken out.
  for (auto& v : values) a.push_back(take_json(std::move(v)));
  return adopt(std::move(a));
}

ScriptValueKind JsonValueHost::kind(const ScriptValue& v) {
  // A value of another host is reported as Function.
  if (v.host() != this) return ScriptValueKind::Function;
  const auto& s = slot(v);
  if (s.undefined) return ScriptValueKind::Undefined;
  switch (s.json.type()) {
    case nlohmann::ordered_json::value_t::null: return ScriptValueKind::Null;
    case nlohmann::ordered_json::value_t::boolean: return ScriptValueKind::Boolean;
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float: return ScriptValueKind::Number;
    case nlohmann::ordered_json::value_t::string: return ScriptValueKind::String;
    case nlohmann::ordered_json::value_t::array: return ScriptValueKind::Array;
    case nlohmann::ordered_json::value_t::object: return ScriptValueKind::Object;
    // This covers the discarded and binary JSON types.
    default: return ScriptValueKind::Function;
  }
}

std::optional<std::string> JsonValueHost::string_of(const ScriptValue& v) {
  if (kind(v) != ScriptValueKind::String) return std::nullopt;
  return slot(v).json.get<std::string>();
}
std::optional<double> JsonValueHost::number_of(const ScriptValue& v) {
  if (kind(v) != ScriptValueKind::Number) return std::nullopt;
  return slot(v).json.get<double>();
}
std::optional<bool> JsonValueHost::bool_of(const ScriptValue& v) {
  if (kind(v) != ScriptValueKind::Boolean) return std::nullopt;
  return slot(v).json.get<bool>();
}

winlayer::Result<std::optional<std::uint32_t>, std::string> JsonValueHost::array_len(const ScriptValue& v) {
  // A non-array gives an empty optional, not an error.
  if (kind(v) != ScriptValueKind::Array) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(slot(v).json.size()));
}

ValueResult JsonValueHost::get_index(const ScriptValue& array, std::uint32_t index) {
  if (kind(array) != ScriptValueKind::Array) return err(std::string("not an array"));
  const auto& a = slot(array).json;
  // An index past the end yields undefined, as reading past an array does in a script.
  if (index >= a.size()) return adopt_undefined();
  // The element is copied into a new slot, and the array keeps its own copy.
  return adopt(a[index]);
}

std::string JsonValueHost::describe(const ScriptValue& v) {
  switch (kind(v)) {
    case ScriptValueKind::Undefined: return "undefined";
    case ScriptValueKind::Null: return "null";
    case ScriptValueKind::Boolean: return std::string("boolean ") + (*bool_of(v) ? "true" : "false");
    case ScriptValueKind::Number: return "number " + number_text(*number_of(v));
    // Strings are shown with JSON quoting and escapes, e.g. string "a".
    case ScriptValueKind::String: return "string " + slot(v).json.dump();
    case ScriptValueKind::Array: return "an array";
    case ScriptValueKind::Object: return "an object";
    case ScriptValueKind::Function: break;
  }
  return "a function";
}

void JsonValueHost::release(std::uint64_t raw) {
  // Raw 0 and out-of-range raws are ignored. The used flag stops a second release from putting the
  // same index on the free list twice.
  if (raw == 0 || raw > slots_.size()) return;
  auto& s = slots_[raw - 1];
  if (!s.used) return;
  s = Slot{};
  free_.push_back(raw - 1);
}

// The number of occupied slots, that is, values not yet released.
std::size_t JsonValueHost::live_values() const { return slots_.size() - free_.size(); }

}  // namespace qev_core::element
