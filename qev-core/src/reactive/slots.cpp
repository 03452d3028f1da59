/*
 * Keeps the per-runtime slots that hand state and services to components, creating one CoreSlots
 * block on a runtime at first use and dropping it on release. The setters that write signals
 * install the given runtime for the call, then either write the existing signal through
 * set_and_notify or create one with no owner. Queries work on the installed runtime and stop
 * through winlayer::fatal when the core never filled the slot. The storage handle is fetched from
 * the storage service the first time a storage accessor needs it and then kept in the slots.
 */
#include "qev-core/src/reactive/slots.h"

#include "qev-core/src/reactive/entry.h"
#include "qev-core/src/reactive/scope.h"
#include "qev-core/src/reactive/signal.h"
#include "qev-core/src/runtime/storage.h"
#include "winlayer/src/fatal.h"

namespace qev_core::reactive {

namespace {

// The handle is cached in the installed runtime's slots, so only the first storage call asks the
// service; set_storage can replace it later.
std::shared_ptr<runtime::storage::Storage> storage_handle() {
  CoreSlots& slots = current_core_slots();
  if (!slots.storage) slots.storage = runtime::storage::storage_service_handle();
  return slots.storage;
}

// Creates a signal with no owner and no observer, in a batch unless a flush is under way.
NodeHandle create_unowned_signal(Value value, EqualityMode mode, EqualityFn fn) {
  NodeHandle handle;
  // Running under kNoNode gives the new signal no owner; the handle leaves the closure through the
  // captured reference.
  run_under_owner(kNoNode, [&] { handle = create_signal_node(std::move(value), mode, fn); }).take();
  return handle;
}

}  // namespace

// A call after core_slots_release makes a fresh, empty block rather than failing.
CoreSlots& core_slots(ReactiveRuntime& rt) {
  if (!rt.core_slots) rt.core_slots = std::make_shared<CoreSlots>();
  return *rt.core_slots;
}

CoreSlots& current_core_slots() { return core_slots(reactive_runtime_or_panic()); }

// Resetting the pointer drops every slot at once: keyed signal handles, the theme tokens handle
// and all service references.
void core_slots_release(ReactiveRuntime& rt) { rt.core_slots.reset(); }

void set_keyed_signal(ReactiveRuntime& rt, std::uint32_t key, const KeyedValue& value) {
  InstalledRuntime installed(rt);
  CoreSlots& slots = core_slots(rt);
  auto it = slots.keyed_signals.find(key);
  // An unknown key is ignored, so only keys added by register_keyed_signal can be set.
  if (it == slots.keyed_signals.end()) return;
  std::uint32_t index = reactive_node_expect_alive(it->second, kSignal);
  // The signal was created with typed_value_eq<KeyedValue>, so writing the same 16 bytes again
  // reaches no reader.
  set_and_notify(index, Value::of(value));
}

// Removing a key that is not present does nothing.
void remove_keyed_signal(ReactiveRuntime& rt, std::uint32_t key) { core_slots(rt).keyed_signals.erase(key); }

std::vector<std::uint32_t> keyed_signal_entries(ReactiveRuntime& rt) {
  std::vector<std::uint32_t> keys;
  // Keys come out in the unordered map's order, which is unspecified.
  for (const auto& entry : core_slots(rt).keyed_signals) keys.push_back(entry.first);
  return keys;
}

NodeHandle register_keyed_signal(ReactiveRuntime& rt, std::uint32_t key, const KeyedValue& initial) {
  InstalledRuntime installed(rt);
  CoreSlots& slots = core_slots(rt);
  // A repeated registration returns the first handle and ignores the new initial value.
  if (auto it = slots.keyed_signals.find(key); it != slots.keyed_signals.end()) return it->second;
  NodeHandle h = create_unowned_signal(Value::of(initial), EqualityMode::Function, &typed_value_eq<KeyedValue>);
  core_slots(rt).keyed_signals.emplace(key, h);
  return h;
}

void set_theme_tokens(ReactiveRuntime& rt, core::SharedThemeTokenSet tokens) {
  InstalledRuntime installed(rt);
  // The first call creates the tokens signal; every later call writes that same signal.
  if (std::optional<NodeHandle> h = core_slots(rt).theme_tokens) {
    std::uint32_t index = reactive_node_expect_alive(*h, kSignal);
    set_and_notify(index, Value::of(std::move(tokens)));
    return;
  }
  // Mode Always with no equality function, so each later set_theme_tokens notifies readers even
  // when the same token set is passed again.
  NodeHandle h = create_unowned_signal(Value::of(std::move(tokens)), EqualityMode::Always, nullptr);
  core_slots(rt).theme_tokens = h;
}

void set_text_engine(ReactiveRuntime& rt, std::shared_ptr<TextEngine> engine) {
  // The previous engine stays alive in old until the function returns, so it is released only
  // after the slot holds the new one; the storage and executor setters below do the same.
  std::shared_ptr<TextEngine> old = std::exchange(core_slots(rt).text_engine, std::move(engine));
}

void set_storage(ReactiveRuntime& rt, std::shared_ptr<runtime::storage::Storage> storage) {
  std::shared_ptr<runtime::storage::Storage> old = std::exchange(core_slots(rt).storage, std::move(storage));
}

void set_executor(ReactiveRuntime& rt, std::shared_ptr<TaskExecutor> executor) {
  std::shared_ptr<TaskExecutor> old = std::exchange(core_slots(rt).executor, std::move(executor));
}

void register_instance(ReactiveRuntime& rt, std::uint32_t id, std::shared_ptr<ComponentInstance> instance) {
  // A repeated id replaces the earlier instance.
  core_slots(rt).instances[id] = std::move(instance);
}

void set_scope_entry(ReactiveRuntime& rt, OptionalHandle scope, std::uint64_t entry) {
  // A null scope is a valid key too; OptionalHandleHash gives it a fixed hash.
  core_slots(rt).scope_entries[scope] = entry;
}

core::SharedThemeTokenSet theme_tokens_get() {
  std::optional<NodeHandle> h = current_core_slots().theme_tokens;
  if (!h) winlayer::fatal(std::string(kNoTokens));
  std::uint32_t index = reactive_node_expect_alive(*h, kSignal);
  // A tracked read, so a computation that calls this reruns when set_theme_tokens writes new
  // tokens.
  Value v = reactive_read_typed(index, true, type_id<core::SharedThemeTokenSet>());
  return *v.get<core::SharedThemeTokenSet>();
}

std::shared_ptr<TextEngine> text_engine_get() {
  std::shared_ptr<TextEngine> engine = current_core_slots().text_engine;
  if (!engine) winlayer::fatal(std::string(kNoTextEngine));
  return engine;
}

void executor_spawn(std::function<void()> task) {
  std::shared_ptr<TaskExecutor> executor = current_core_slots().executor;
  if (!executor) winlayer::fatal(std::string(kNoExecutor));
  executor->spawn(std::move(task));
}

// Walks from handle up the owner chain and returns the first scope entry found; a null handle, an
// owner that is no longer live, or an owner value that is not a node index ends the walk with
// nothing.
std::optional<std::uint64_t> find_owner_entry(OptionalHandle handle) {
  ReactiveRuntime& rt = reactive_runtime_or_panic();
  const auto& entries = core_slots(rt).scope_entries;
  while (handle && reactive_owner_is_live(handle)) {
    if (auto it = entries.find(handle); it != entries.end()) return it->second;
    std::uint32_t owner = node_at(rt, handle->index).owner;
    if (!is_node_index(owner)) return std::nullopt;
    handle = node_handle_from_index(owner);
  }
  return std::nullopt;
}

std::shared_ptr<ElementTask> spawn_element_task(std::function<Value()> future) {
  auto handle = std::make_shared<ElementTask>();
  // The closure holds its own copy of the handle, so the result is written even when the caller
  // has dropped its copy; result stays empty until the executor has run the future.
  executor_spawn([future = std::move(future), handle] { handle->result = future(); });
  return handle;
}

// Each accessor goes through storage_handle, so whichever runs first fetches and caches the
// storage.
std::optional<std::string> storage_get_item(const std::string& key) { return storage_handle()->get_item(key); }
void storage_set_item(const std::string& key, std::string value) { storage_handle()->set_item(key, std::move(value)); }
void storage_remove_item(const std::string& key) { storage_handle()->remove_item(key); }
std::vector<std::string> storage_keys() { return storage_handle()->keys(); }
void storage_clear() { storage_handle()->clear(); }

}  // namespace qev_core::reactive
