// Typed signals and memos: thin templates over the runtime's type-erased core. Each typed
// operation checks its handle and the value's type, then hands the work to the core.
#pragma once

#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qev-core/src/reactive/equality.h"
#include "qev-core/src/reactive/runtime.h"
#include "qev-core/src/reactive/value.h"
#include "winlayer/src/fatal.h"

namespace qev_core::reactive {

inline constexpr std::string_view kSignal = "a signal";
inline constexpr std::string_view kMemo = "a memo";
inline constexpr std::string_view kProp = "a prop";

template <class T>
struct Signal {
  NodeHandle handle;
  bool operator==(const Signal&) const = default;
};

template <class T>
struct Memo {
  NodeHandle handle;
  bool operator==(const Memo&) const = default;
};

// A signal whose value is a shared cell, read and changed in place through
// `signal_with_cell` without notifying anyone.
template <class T>
using CellSignal = Signal<Cell<T>>;

namespace detail {

// Reads the node's value as T (tracked or not); the value is checked to be a T.
template <class T>
Value read_typed(NodeHandle h, std::string_view what, bool track, const std::source_location& loc) {
  return reactive_read_checked(h, what, track, type_id<T>(), loc);
}

template <class T, class F>
decltype(auto) apply_read(const Value& v, F& f) {
  return f(*v.get<T>());
}

// A memo's or computation's compute function over a closure. The closure may take the
// previous value (nullptr on the first run) or nothing.
template <class T, class F>
class TypedCompute final : public Compute {
 public:
  explicit TypedCompute(F f) : f_(std::move(f)) {}
  Value run(const Value& previous) override {
    if constexpr (std::is_void_v<T>) {
      if constexpr (std::is_invocable_v<F&>) f_();
      return {};
    } else if constexpr (std::is_invocable_v<F&, const T*>) {
      return Value::of(static_cast<T>(f_(previous.get<T>())));
    } else {
      return Value::of(static_cast<T>(f_()));
    }
  }

 private:
  F f_;
};

}  // namespace detail

// ---- Creation ---------------------------------------------------------------------------

// A signal of T under the current owner; by default equality mode Function with T's rule.
template <class T>
Signal<T> create_signal(T initial, EqualityMode mode = EqualityMode::Function,
                        EqualityFn fn = &typed_value_eq<T>) {
  return Signal<T>{create_signal_node(Value::of(std::move(initial)), mode, fn)};
}

// A cell signal: its value is a shared mutable cell; every write notifies (mode Always),
// though nothing writes it but `signal_with_cell`, which notifies nobody.
template <class T>
CellSignal<T> create_signal_cell(T initial) {
  return CellSignal<T>{
      create_signal_node(Value::make<Cell<T>>(std::move(initial)), EqualityMode::Always, nullptr)};
}

// A memo of T: computed once now, again when a source changes and it is read or flushed;
// an equal result (T's rule) reaches nobody.
template <class T, class F>
Memo<T> create_memo(F compute, EqualityFn fn = &typed_value_eq<T>) {
  std::uint32_t index = create_memo_node(std::make_shared<detail::TypedCompute<T, F>>(std::move(compute)),
                                         Value{}, EqualityMode::Function, fn);
  return Memo<T>{NodeHandle{index, node_at(reactive_runtime_or_panic(), index).generation}};
}

// An effect: runs now (at the end of the batch when one is open) and in the second pass of
// each flush step that finds it dirty.
template <class F>
NodeHandle create_effect(F f) {
  std::uint32_t index = create_and_run_computation(
      NodeKind::Effect, std::make_shared<detail::TypedCompute<void, F>>(std::move(f)), Value{});
  return NodeHandle{index, node_at(reactive_runtime_or_panic(), index).generation};
}

// A computation: runs now, even inside a batch, and in the first pass of a flush step.
template <class F>
NodeHandle create_computation_node(F f) {
  std::uint32_t index = create_and_run_computation(
      NodeKind::Computation, std::make_shared<detail::TypedCompute<void, F>>(std::move(f)), Value{});
  return NodeHandle{index, node_at(reactive_runtime_or_panic(), index).generation};
}

template <class F>
void on_cleanup(F f) {
  reactive_on_cleanup(OnceFn(std::move(f)));
}

// ---- Reads ------------------------------------------------------------------------------

template <class T, class F>
decltype(auto) signal_with(Signal<T> s, F&& f, const std::source_location& loc = std::source_location::current()) {
  Value v = detail::read_typed<T>(s.handle, kSignal, true, loc);
  return detail::apply_read<T>(v, f);
}

template <class T, class F>
decltype(auto) signal_with_untracked(Signal<T> s, F&& f,
                                     const std::source_location& loc = std::source_location::current()) {
  Value v = detail::read_typed<T>(s.handle, kSignal, false, loc);
  return detail::apply_read<T>(v, f);
}

template <class T, class F>
decltype(auto) memo_with(Memo<T> m, F&& f, const std::source_location& loc = std::source_location::current()) {
  Value v = detail::read_typed<T>(m.handle, kMemo, true, loc);
  return detail::apply_read<T>(v, f);
}

template <class T, class F>
decltype(auto) memo_with_untracked(Memo<T> m, F&& f,
                                   const std::source_location& loc = std::source_location::current()) {
  Value v = detail::read_typed<T>(m.handle, kMemo, false, loc);
  return detail::apply_read<T>(v, f);
}

template <class T>
T signal_get(Signal<T> s, const std::source_location& loc = std::source_location::current()) {
  return signal_with(s, [](const T& v) { return v; }, loc);
}
template <class T>
T signal_get_untracked(Signal<T> s, const std::source_location& loc = std::source_location::current()) {
  return signal_with_untracked(s, [](const T& v) { return v; }, loc);
}
template <class T>
T memo_get(Memo<T> m, const std::source_location& loc = std::source_location::current()) {
  return memo_with(m, [](const T& v) { return v; }, loc);
}
template <class T>
T memo_get_untracked(Memo<T> m, const std::source_location& loc = std::source_location::current()) {
  return memo_with_untracked(m, [](const T& v) { return v; }, loc);
}

// ---- Writes -----------------------------------------------------------------------------

// Stores a new value; the signal's equality mode decides whether its readers hear of it.
template <class T>
void signal_set(Signal<T> s, T value, const std::source_location& loc = std::source_location::current()) {
  std::uint32_t index = reactive_node_expect_alive(s.handle, kSignal, loc);
  set_and_notify(index, Value::of(std::move(value)));
}

// Takes the value out (moved when nobody else holds it), lets `f` change it and stores the
// result through the signal's equality. While `f` runs the signal holds no value. When `f`
// fails the signal gets its value back (the untouched old one when it was shared, else the
// object as `f` left it), nobody is notified, and the failure travels on.
template <class T, class F>
void signal_update(Signal<T> s, F&& f, const std::source_location& loc = std::source_location::current()) {
  std::uint32_t index = reactive_node_expect_alive(s.handle, kSignal, loc);
  Value taken = std::move(node_at(reactive_runtime_or_panic(), index).value);
  if (!taken.is<T>()) winlayer::fatal("a signal holds its type", loc);
  bool shared = taken.use_count() > 1;
  T owned = shared ? T(*taken.get<T>()) : taken.take<T>();
  try {
    f(owned);
  } catch (...) {
    if (reactive_node_alive(s.handle)) {
      ReactiveNode& n = node_at(reactive_runtime_or_panic(), index);
      if (!n.value) n.value = shared ? std::move(taken) : Value::of(std::move(owned));
    }
    throw;
  }
  taken.reset();
  set_and_notify(index, Value::of(std::move(owned)));
}

inline void signal_toggle_bool(Signal<bool> s, const std::source_location& loc = std::source_location::current()) {
  signal_update(s, [](bool& b) { b = !b; }, loc);
}

// Gives `f` exclusive, untracked access to the cell's content; notifies nobody.
template <class T, class F>
decltype(auto) signal_with_cell(CellSignal<T> s, F&& f,
                                const std::source_location& loc = std::source_location::current()) {
  Value v = detail::read_typed<Cell<T>>(s.handle, kSignal, false, loc);
  Cell<T>* cell = v.get_mut<Cell<T>>();
  if (cell->borrow != 0) winlayer::fatal("already borrowed", loc);
  cell->borrow = -1;
  struct Release {
    Cell<T>* c;
    ~Release() { c->borrow = 0; }
  } release{cell};
  return f(cell->content);
}

// Replaces the cell's content and hands the old content back, notifying nobody.
template <class T>
T signal_cell_replace(CellSignal<T> s, T value, const std::source_location& loc = std::source_location::current()) {
  return signal_with_cell(s, [&](T& content) { return std::exchange(content, std::move(value)); }, loc);
}

}  // namespace qev_core::reactive
