// The application's script module "qev-video-library/native": the classes Archive, SignIn,
// Download, Speech and Updater, each a plain object of methods. Arguments are converted
// by position before anything runs; an asynchronous method runs exactly one blocking job
// and its Promise settles with the job's converted result or its failure text.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "app/src/blocking.h"
#include "app/src/results.h"
#include "qev-core/src/element/host_module.h"
#include "qev-core/src/element/ui_set.h"

namespace app {

inline constexpr const char* kAppModuleName = "qev-video-library/native";

qev_core::element::UiSet build_app_module();

// The method tables, in registration order: (class name, type name, methods).
struct AppClass {
  const char* name;
  const char* type_name;
  std::vector<el::HostClassMethod> methods;
};
std::vector<AppClass> app_classes();

// ---- the method machinery ----------------------------------------------------------------

template <class T>
struct ArgReader;
template <>
struct ArgReader<std::string> {
  static winlayer::Result<std::string, std::string> read(const ScriptValue& v) { return el::script_value_to_string(v); }
};
template <>
struct ArgReader<std::uint32_t> {
  static winlayer::Result<std::uint32_t, std::string> read(const ScriptValue& v) { return el::script_value_to_u32(v); }
};
template <>
struct ArgReader<bool> {
  static winlayer::Result<bool, std::string> read(const ScriptValue& v) { return el::script_value_to_bool(v); }
};
template <>
struct ArgReader<std::vector<std::string>> {
  static winlayer::Result<std::vector<std::string>, std::string> read(const ScriptValue& v) {
    return strings_from_script_array(v);
  }
};

template <class... Ts>
using ParamNames = std::array<const char*, sizeof...(Ts)>;

// The arguments by position; the leftmost refusal is "Class.method: `param`: reason".
template <class... Ts>
winlayer::Result<std::tuple<Ts...>, el::HostError> convert_arguments(const std::string& full,
                                                                     const ParamNames<Ts...>& names,
                                                                     const el::CallArgs& args) {
  std::tuple<std::optional<Ts>...> slots;
  std::optional<el::HostError> refused;
  std::size_t i = 0;
  auto one = [&](auto& slot) {
    if (refused) return;
    using T = typename std::decay_t<decltype(slot)>::value_type;
    auto r = ArgReader<T>::read(args.script_call_argument(i));
    if (r) slot = std::move(r.value());
    else refused = el::HostError{0, full + ": `" + names[i] + "`: " + r.error()};
    ++i;
  };
  std::apply([&](auto&... s) { (one(s), ...); }, slots);
  if (refused) return winlayer::err(std::move(*refused));
  return std::apply([](auto&... s) { return std::tuple<Ts...>(std::move(*s)...); }, slots);
}

std::vector<el::HostParameter> host_parameters(const std::vector<const char*>& names);

// A synchronous method; `body(host, args...)` gives the script value or a failure text.
template <class... Ts, class Body>
el::HostClassMethod sync_method(const char* cls, const char* name, ParamNames<Ts...> names, Body body,
                                bool has_result = true) {
  el::HostClassMethod m;
  m.kind = 0;
  m.name = name;
  m.parameters = host_parameters({names.begin(), names.end()});
  if (has_result) m.result_type = [] { return std::string(); };
  m.wrapper = [full = std::string(cls) + "." + name, names, body](
                  ScriptValueHost& host, const el::CallArgs& args) -> winlayer::Result<el::MethodReturn, el::HostError> {
    auto converted = convert_arguments<Ts...>(full, names, args);
    if (!converted) return winlayer::err(std::move(converted.error()));
    ValueResult r = std::apply([&](auto&... xs) { return body(host, std::move(xs)...); }, converted.value());
    if (!r) return winlayer::err(el::HostError{2, std::move(r.error())});
    return el::MethodReturn(std::move(r.value()));
  };
  return m;
}

// The engine-thread step of an asynchronous method: the job to submit, or a refusal.
template <class R>
using PreStep = std::function<winlayer::Result<Job<R>, std::string>()>;

template <class R>
class JobFuture final : public el::MethodFuture {
 public:
  JobFuture(PreStep<R> pre, std::string phrase, Encoder<R> encode)
      : pre_(std::move(pre)), phrase_(std::move(phrase)), encode_(std::move(encode)) {}

  std::optional<el::CallOutput> poll(const std::function<void()>& wake) override {
    if (!handle_) {
      auto job = std::exchange(pre_, nullptr)();
      if (!job) return el::CallOutput(winlayer::err(el::HostError{2, std::move(job.error())}));
      handle_.emplace(submit_blocking_job<R>(std::move(job.value())));
    }
    auto outcome = handle_->take(wake);
    if (!outcome) return std::nullopt;
    handle_.reset();
    if (auto* failed = std::get_if<2>(&outcome->result))
      return el::CallOutput(winlayer::err(el::HostError{2, phrase_ + failed->description}));
    if (auto* message = std::get_if<1>(&outcome->result))
      return el::CallOutput(winlayer::err(el::HostError{2, std::move(*message)}));
    auto record = std::make_shared<R>(std::move(std::get<0>(outcome->result)));
    return el::CallOutput(el::DeferredValue(
        [record, encode = encode_](ScriptValueHost& host) -> winlayer::Result<ScriptValue, el::HostError> {
          auto v = encode(std::move(*record), host);
          if (!v) return winlayer::err(el::HostError{2, std::move(v.error())});
          return std::move(v.value());
        }));
  }

 private:
  PreStep<R> pre_;
  std::string phrase_;
  Encoder<R> encode_;
  std::optional<JobHandle<R>> handle_;
};

// An asynchronous method; `body(args...)` gives its pre-step, which runs when the host
// first drives the call and hands one job to the blocking pool.
template <class R, class... Ts, class Body>
el::HostClassMethod async_method(const char* cls, const char* name, ParamNames<Ts...> names, const char* phrase,
                                 Body body, Encoder<R> encode) {
  el::HostClassMethod m;
  m.kind = 2;
  m.name = name;
  m.parameters = host_parameters({names.begin(), names.end()});
  m.result_type = [] { return std::string(); };
  m.wrapper = [full = std::string(cls) + "." + name, names, phrase = std::string(phrase), body, encode](
                  ScriptValueHost&, const el::CallArgs& args) -> winlayer::Result<el::MethodReturn, el::HostError> {
    auto converted = convert_arguments<Ts...>(full, names, args);
    if (!converted) return winlayer::err(std::move(converted.error()));
    auto pre = std::make_shared<std::tuple<Ts...>>(std::move(converted.value()));
    return el::MethodReturn(el::PendingCall([pre, phrase, body, encode]() -> std::unique_ptr<el::MethodFuture> {
      PreStep<R> step = [pre, body]() { return std::apply([&](auto&... xs) { return body(std::move(xs)...); }, *pre); };
      return std::make_unique<JobFuture<R>>(std::move(step), phrase, encode);
    }));
  };
  return m;
}

}  // namespace app
