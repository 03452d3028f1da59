/*
 * Keeps component state values in the runtime's component_states map, keyed by component key, for
 * as long as the current owner lives. Storing a value replaces any earlier one and registers a
 * cleanup that erases the entry. Reading returns a copy, or an empty Value when the key has none.
 */
#include "qev-core/src/reactive/context.h"

namespace qev_core::reactive {

void store_component_state_value(std::uint32_t key, Value value) {
  // The displaced value is moved out and released only after the map access ends, because
  // releasing a value may run code that re-enters the runtime.
  Value replaced;
  {
    ReactiveRuntime& r = reactive_runtime_or_panic();
    auto [it, inserted] = r.component_states.try_emplace(key);
    replaced = std::exchange(it->second, std::move(value));
  }
  replaced.reset();
  // Each store registers its own cleanup, so two stores under one owner add two. The first cleanup
  // to run erases whatever value is under the key at that moment. With no owner the cleanup is
  // dropped unrun and the entry stays; under the disposed marker the cleanup runs at once and
  // erases the value just stored.
  reactive_on_cleanup([key] {
    Value removed;
    ReactiveRuntime& r = reactive_runtime_or_panic();
    if (auto it = r.component_states.find(key); it != r.component_states.end()) {
      // Moved out before the erase; it is destroyed when the lambda ends, after the map entry is
      // gone.
      removed = std::move(it->second);
      r.component_states.erase(it);
    }
  });
}

Value component_state_value(std::uint32_t key) {
  ReactiveRuntime& r = reactive_runtime_or_panic();
  auto it = r.component_states.find(key);
  return it == r.component_states.end() ? Value{} : it->second;
}

}  // namespace qev_core::reactive
