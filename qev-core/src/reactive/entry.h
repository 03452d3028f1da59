// Entry points over the runtime's core that components, bindings and services call: owner
// queries, type-checked reads, soft reads that never stop the program, and the downcast
// step every equality function starts with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>

#include "qev-core/src/reactive/runtime.h"
#include "qev-core/src/reactive/signal.h"
#include "qev-core/src/reactive/value.h"

namespace qev_core::reactive {

inline constexpr std::string_view kWrongType = "a handle reads the type it was made with";

// The current owner as a handle (absent for none, the disposed marker for a disposed one).
OptionalHandle reactive_current_owner();
// The same, but absent instead of stopping when the thread has no runtime.
OptionalHandle reactive_current_owner_try();
// A node index as a handle, absent when the thread has no runtime.
OptionalHandle node_handle_from_index_try(std::uint32_t index);

// The owner of a live node (the disposed marker included); absent otherwise.
OptionalHandle owner_of_node(OptionalHandle handle);
// True when the handle is given, live and its node not disposed.
bool reactive_owner_is_live(OptionalHandle handle);

// `reactive_read_value` that also checks the value's type against `expected`.
Value reactive_read_typed(std::uint32_t index, bool track, TypeId expected);
// A tracked read with the observer cleared: a stale memo is brought up to date, but no
// dependency is recorded.
Value reactive_read_refreshed(std::uint32_t index, TypeId expected);

// The node's value when it is a live node holding a value of `expected`; otherwise absent.
// Never tracks and never stops, also without a runtime.
Value node_value_downcast_opt(NodeHandle handle, TypeId expected);

// Both values as T, or "not both" with `equal` telling whether neither was a T.
template <class T>
struct DowncastPair {
  const T* first = nullptr;
  const T* second = nullptr;
  bool both() const { return first && second; }
  bool equal = false;  // meaningful when !both()
};

template <class T>
DowncastPair<T> downcast_value_pair(const Value& a, const Value& b) {
  DowncastPair<T> p{a.get<T>(), b.get<T>()};
  if (!p.both()) p.equal = !p.first && !p.second;
  return p;
}

// The engine's drain of queued element commands: takes the whole list (leaving it empty),
// applies each entry in the order queued, and repeats until a take finds nothing, so that
// commands queued while others are applied run in a later pass of the same drain.
void drain_runtime_commands(ReactiveRuntime& rt, const std::function<void(RuntimeCommand&)>& apply);

// A 64-bit word signal (equality compares the words).
using WordSignal = Signal<std::uint64_t>;
inline WordSignal create_signal_word(std::uint64_t initial) { return create_signal<std::uint64_t>(initial); }
inline void set_signal_word(WordSignal s, std::uint64_t word,
                            const std::source_location& loc = std::source_location::current()) {
  signal_set(s, word, loc);
}

}  // namespace qev_core::reactive
