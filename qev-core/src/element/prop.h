// Component props that scripts set: a node handle and a state. While the element is being
// made a prop takes values and bindings (a binding makes it follow a memo); once the element
// is made the prop is sealed into a plain signal that takes values only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qev-core/src/reactive/entry.h"
#include "qev-core/src/reactive/equality.h"
#include "qev-core/src/reactive/runtime.h"
#include "qev-core/src/reactive/signal.h"
#include "winlayer/src/result.h"

namespace qev_core::element {

using reactive::NodeHandle;
using reactive::Value;

enum class PropState : std::uint8_t { Signal = 0, Memo = 1, Sealed = 2 };

struct Prop {
  NodeHandle node;
  PropState state = PropState::Signal;
  bool operator==(const Prop&) const = default;
};

// A binding: re-run by the runtime whenever what it reads changes.
template <class T>
using PropBinding = std::function<T()>;

template <class T>
using PropInput = std::variant<T, PropBinding<T>>;

inline constexpr std::string_view kLateBinding = "a component's prop takes a binding only when its element is made";

// "`name`: a value of another type".
std::string prop_wrong_type_message(std::string_view name);
// Logs the refusal of a binding after the element is made.
void log_late_binding();

namespace detail {

template <class T>
NodeHandle new_prop_signal(T value) {
  return reactive::create_signal_node(Value::of(std::move(value)), reactive::EqualityMode::Function,
                                      &reactive::typed_value_eq<T>);
}

// Reads the prop's node with tracking off (a stale memo is refreshed, nothing recorded).
template <class T>
Value read_prop_untracked(NodeHandle h, const std::source_location& loc) {
  std::uint32_t index = reactive::reactive_node_expect_alive(h, reactive::kProp, loc);
  return reactive::reactive_read_refreshed(index, reactive::type_id<T>());
}

template <class T>
void write_prop(NodeHandle h, T value, const std::source_location& loc) {
  std::uint32_t index = reactive::reactive_node_expect_alive(h, reactive::kProp, loc);
  reactive::set_and_notify(index, Value::of(std::move(value)));
}

template <class T>
class BindingCompute final : public reactive::Compute {
 public:
  explicit BindingCompute(PropBinding<T> f) : f_(std::move(f)) {}
  Value run(const Value&) override { return Value::of(f_()); }

 private:
  PropBinding<T> f_;
};

}  // namespace detail

// A new prop in state Signal holding `initial`.
template <class T>
Prop prop_new(T initial) {
  return Prop{detail::new_prop_signal<T>(std::move(initial)), PropState::Signal};
}

// The prop's value; `track` subscribes the current observer.
template <class T>
T prop_get(const Prop& p, bool track = true, const std::source_location& loc = std::source_location::current()) {
  std::uint32_t index = reactive::reactive_node_expect_alive(p.node, reactive::kProp, loc);
  Value v = track ? reactive::reactive_read_typed(index, true, reactive::type_id<T>())
                  : reactive::reactive_read_refreshed(index, reactive::type_id<T>());
  return *v.get<T>();
}

// Applies a value or a binding; true when the prop changed.
template <class T>
bool prop_set(Prop& p, PropInput<T> input, const std::source_location& loc = std::source_location::current()) {
  if (auto* binding = std::get_if<PropBinding<T>>(&input)) {
    if (p.state == PropState::Sealed) {
      log_late_binding();
      return false;  // the binding is released with `input`
    }
    std::uint32_t memo = reactive::create_memo_node(
        std::make_shared<detail::BindingCompute<T>>(std::move(*binding)), Value{},
        reactive::EqualityMode::Function, &reactive::typed_value_eq<T>);
    std::uint32_t generation = reactive::node_at(reactive::reactive_runtime_or_panic(), memo).generation;
    p = Prop{NodeHandle{memo, generation}, PropState::Memo};
    return true;
  }
  T& value = std::get<T>(input);
  if (p.state == PropState::Memo) {
    p = Prop{detail::new_prop_signal<T>(std::move(value)), PropState::Signal};
    return true;
  }
  {
    Value current = detail::read_prop_untracked<T>(p.node, loc);
    if (reactive::value_eq(*current.get<T>(), value)) return false;
  }
  detail::write_prop<T>(p.node, std::move(value), loc);
  return true;
}

// Seals the prop when its element is made: a prop that follows a binding becomes a signal
// that an eager computation keeps in step with the memo.
template <class T>
Prop prop_to_signal(const Prop& p, const std::source_location& loc = std::source_location::current()) {
  switch (p.state) {
    case PropState::Signal:
      return Prop{p.node, PropState::Sealed};
    case PropState::Sealed:
      return p;
    case PropState::Memo:
      break;
  }
  Value current = detail::read_prop_untracked<T>(p.node, loc);
  NodeHandle signal = reactive::create_signal_node(std::move(current), reactive::EqualityMode::Function,
                                                   &reactive::typed_value_eq<T>);
  NodeHandle memo = p.node;
  reactive::create_computation_node([memo, signal, loc] {
    if (!reactive::reactive_node_alive(memo)) return;
    std::uint32_t index = reactive::reactive_node_expect_alive(memo, reactive::kProp, loc);
    Value v = reactive::reactive_read_typed(index, true, reactive::type_id<T>());
    std::uint32_t target = reactive::reactive_node_expect_alive(signal, reactive::kProp, loc);
    reactive::set_and_notify(target, std::move(v));
  });
  return Prop{signal, PropState::Sealed};
}

// Sets a prop by name from a script value: absent gives the default; a value of another
// type is refused and the prop left as it was. The value is moved out when the script value
// is its only holder, else copied.
template <class T, class Default>
winlayer::Result<bool, std::string> prop_from_value(Prop& p, std::optional<Value> value, std::string_view name,
                                                    Default&& make_default) {
  if (!value || !value->has_value()) return prop_set<T>(p, PropInput<T>(std::in_place_index<0>, make_default()));
  if (!value->template is<T>()) return winlayer::err(prop_wrong_type_message(name));
  return prop_set<T>(p, PropInput<T>(std::in_place_index<0>, value->template take<T>()));
}

}  // namespace qev_core::element
