// Typed context shared down the owner tree, and component state registered under a
// component key for the component's script-callable methods.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "qev-core/src/reactive/runtime.h"
#include "qev-core/src/reactive/signal.h"

namespace qev_core::reactive {

// Makes `value` visible to what is made later under the current owner and to lookups made
// while it is current. Without a live owner the value is dropped.
template <class T>
void provide_typed_context(T value) {
  provide_context(type_id<T>(), Value::of(std::move(value)));
}

// A copy of the nearest provided T, or nothing. A frame of T's identity that holds another
// type ends the lookup with nothing.
template <class T>
std::optional<T> lookup_context() {
  Value v = lookup_context_value(type_id<T>());
  if (const T* p = v.get<T>()) return *p;
  return std::nullopt;
}

void store_component_state_value(std::uint32_t key, Value value);
// The value registered under `key` (absent when none).
Value component_state_value(std::uint32_t key);

// Registers `value` under `key`, replacing an earlier one, until the current owner is
// cleaned up.
template <class T>
void store_component_state(std::uint32_t key, T value) {
  store_component_state_value(key, Value::of(std::move(value)));
}

// Runs `f` on the state registered under `key` when there is one of type T.
template <class T, class F>
auto with_component_state(std::uint32_t key, F&& f)
    -> std::conditional_t<std::is_void_v<std::invoke_result_t<F&, const T&>>, bool,
                          std::optional<std::invoke_result_t<F&, const T&>>> {
  Value v = component_state_value(key);
  const T* p = v.get<T>();
  if constexpr (std::is_void_v<std::invoke_result_t<F&, const T&>>) {
    if (!p) return false;
    f(*p);
    return true;
  } else {
    if (!p) return std::nullopt;
    return f(*p);
  }
}

}  // namespace qev_core::reactive
