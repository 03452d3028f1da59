// The slots through which the core hands a window's state and services to its components:
// keyed signals, the theme tokens signal, the text engine, the executor, the storage
// handle, live component instances and the scope table. They belong to one runtime and live
// as long as it; the environment slot is filled by element/ambient.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev-core/src/core/theme_tokens.h"
#include "qev-core/src/reactive/runtime.h"

namespace qev_core::runtime::storage {
class Storage;
}

namespace qev_core::reactive {

inline constexpr std::string_view kNoEnvironment = "the core sets the environment";
inline constexpr std::string_view kNoExecutor = "the core sets the executor";
inline constexpr std::string_view kNoTextEngine = "the core sets the text engine";
inline constexpr std::string_view kNoTokens = "the core sets the tokens";


class TextEngine;  // text measurement, installed by the layout tree

// Runs element tasks off the component's call stack.
class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

// A live component instance the core registered by id.
class ComponentInstance {
 public:
  virtual ~ComponentInstance() = default;
};

// The value of a keyed signal.
using KeyedValue = std::array<std::uint8_t, 16>;

struct OptionalHandleHash {
  std::size_t operator()(const OptionalHandle& h) const {
    if (!h) return 0x9e3779b97f4a7c15ULL;
    return std::hash<std::uint64_t>()((std::uint64_t(h->generation) << 32) | h->index);
  }
};

struct EnvironmentSignals {
  NodeHandle signal;
  std::array<NodeHandle, 14> memos;
};

struct CoreSlots {
  std::optional<EnvironmentSignals> environment;
  std::unordered_map<std::uint32_t, NodeHandle> keyed_signals;
  std::optional<NodeHandle> theme_tokens;
  std::shared_ptr<TextEngine> text_engine;
  std::shared_ptr<TaskExecutor> executor;
  std::shared_ptr<runtime::storage::Storage> storage;
  std::unordered_map<std::uint32_t, std::shared_ptr<ComponentInstance>> instances;
  std::unordered_map<OptionalHandle, std::uint64_t, OptionalHandleHash> scope_entries;
};

// The slots of `rt`, made on first use.
CoreSlots& core_slots(ReactiveRuntime& rt);
// The slots of the installed runtime (stops without one).
CoreSlots& current_core_slots();
// Drops the slots of a runtime that goes away.
void core_slots_release(ReactiveRuntime& rt);

// Setters: each installs `rt` for the call and puts the previous runtime back, also when
// the call fails.
void set_keyed_signal(ReactiveRuntime& rt, std::uint32_t key, const KeyedValue& value);
void remove_keyed_signal(ReactiveRuntime& rt, std::uint32_t key);
std::vector<std::uint32_t> keyed_signal_entries(ReactiveRuntime& rt);
// Creates the key's signal (no owner) holding `initial`, unless the key has one.
NodeHandle register_keyed_signal(ReactiveRuntime& rt, std::uint32_t key, const KeyedValue& initial);
void set_theme_tokens(ReactiveRuntime& rt, core::SharedThemeTokenSet tokens);
void set_text_engine(ReactiveRuntime& rt, std::shared_ptr<TextEngine> engine);
void set_storage(ReactiveRuntime& rt, std::shared_ptr<runtime::storage::Storage> storage);
void set_executor(ReactiveRuntime& rt, std::shared_ptr<TaskExecutor> executor);
void register_instance(ReactiveRuntime& rt, std::uint32_t id, std::shared_ptr<ComponentInstance> instance);
void set_scope_entry(ReactiveRuntime& rt, OptionalHandle scope, std::uint64_t entry);

// Queries (installed runtime).
core::SharedThemeTokenSet theme_tokens_get();
std::shared_ptr<TextEngine> text_engine_get();
void executor_spawn(std::function<void()> task);

// Calls `f` with the instance registered under `id`; nothing (and `f` uncalled) when none.
template <class F>
auto with_registered_instance(std::uint32_t id, F&& f)
    -> std::optional<std::invoke_result_t<F&, std::shared_ptr<ComponentInstance>&>> {
  auto& instances = current_core_slots().instances;
  auto it = instances.find(id);
  if (it == instances.end()) return std::nullopt;
  std::shared_ptr<ComponentInstance> instance = it->second;
  return f(instance);
}

// The entry of the nearest node that has one, the given node first, up its owners.
std::optional<std::uint64_t> find_owner_entry(OptionalHandle handle);

// An element task's shared handle: the result lands here when the task finishes.
struct ElementTask {
  std::optional<Value> result;
};
std::shared_ptr<ElementTask> spawn_element_task(std::function<Value()> future);

// Storage accessors: the storage handle is obtained from the storage service on first use.
std::optional<std::string> storage_get_item(const std::string& key);
void storage_set_item(const std::string& key, std::string value);
void storage_remove_item(const std::string& key);
std::vector<std::string> storage_keys();
void storage_clear();

}  // namespace qev_core::reactive
