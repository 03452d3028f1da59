// Running component work under an owner, untracked and inside one batch, and building
// under a new scope. The wrappers are thin templates over the closure; the owner switch and
// the batch live once, in the runtime.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "qev-core/src/reactive/runtime.h"

namespace qev_core::reactive {

// What a closure left: its result, or the failure that escaped it (raised again by
// `take`).
template <class R>
class Outcome {
 public:
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  static Outcome done(Stored v) {
    Outcome o;
    o.value_.emplace(std::move(v));
    return o;
  }
  static Outcome failed(std::exception_ptr f) {
    Outcome o;
    o.failure_ = std::move(f);
    return o;
  }

  bool ok() const { return !failure_; }
  const std::exception_ptr& failure() const { return failure_; }
  // The result; a caught failure is raised again.
  R take() {
    if (failure_) std::rethrow_exception(failure_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  std::optional<Stored> value_;
  std::exception_ptr failure_;
};

namespace detail {
template <class F>
using ResultOf = std::invoke_result_t<F&>;

template <class F>
Outcome<ResultOf<F>> call_guarded(F& f) {
  using R = ResultOf<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return Outcome<R>::done({});
    } else {
      return Outcome<R>::done(f());
    }
  } catch (...) {
    return Outcome<R>::failed(std::current_exception());
  }
}

// Puts owner and observer back when a failure unwinds past the wrapper (a failing flush).
struct RestoreOnUnwind {
  SavedOwner saved;
  bool armed = true;
  ~RestoreOnUnwind() {
    if (armed) restore_owner_quietly(saved);
  }
};
}  // namespace detail

// Runs `f` with `owner` as the current owner and tracking off, inside a batch, and puts the
// runtime back. `f` is taken by value or by reference (a caller that keeps it).
template <class F>
auto run_under_owner(std::uint32_t owner, F&& f) -> Outcome<detail::ResultOf<std::remove_reference_t<F>>> {
  SavedOwner saved = enter_owner(owner, kNoNode);
  detail::RestoreOnUnwind guard{saved};
  BatchEntry batch = enter_batch(false);
  auto outcome = detail::call_guarded(f);
  leave_batch(batch);
  guard.armed = false;
  restore_owner(saved);
  return outcome;
}

// Runs `f` inside one batch, leaving owner and observer as they are. With `flag` false the
// closure's writes only mark and queue until it returns.
template <class F>
auto run_in_batch(bool flag, F&& f) -> Outcome<detail::ResultOf<std::remove_reference_t<F>>> {
  BatchEntry batch = enter_batch(!flag);
  auto outcome = detail::call_guarded(f);
  leave_batch(batch);
  return outcome;
}

// Runs `f` with the observer off; reads inside subscribe nothing.
template <class F>
auto call_untracked(F&& f) -> Outcome<detail::ResultOf<std::remove_reference_t<F>>> {
  ReactiveRuntime& r = reactive_runtime_or_panic();
  std::uint32_t observer = std::exchange(r.observer, kNoNode);
  auto outcome = detail::call_guarded(f);
  reactive_runtime_or_panic().observer = observer;
  return outcome;
}

template <class R>
struct ScopedOutcome {
  std::uint32_t scope;  // the new scope, or the disposed marker when none was made
  Outcome<R> outcome;
};

// Makes a new scope (not a child of the current owner) and runs `f` under it as
// `run_under_owner` does. The scope is never disposed here.
template <class F>
auto run_in_new_scope(F&& f) -> ScopedOutcome<detail::ResultOf<std::remove_reference_t<F>>> {
  std::uint32_t scope = new_scope();
  auto outcome = run_under_owner(scope, std::forward<F>(f));
  return {scope, std::move(outcome)};
}

template <class T>
struct Scoped {
  OptionalHandle scope;
  T value;
};

// Builds a value under a new scope; when the builder fails, the scope and all it made are
// disposed and the failure travels on.
template <class F>
auto build_under_scope(F&& f) -> Scoped<detail::ResultOf<std::remove_reference_t<F>>> {
  auto [index, outcome] = run_in_new_scope(std::forward<F>(f));
  OptionalHandle scope = node_handle_from_index(index);
  if (!outcome.ok()) dispose_scope_and_resume_panic(scope, outcome.failure());
  return {scope, outcome.take()};
}

}  // namespace qev_core::reactive
