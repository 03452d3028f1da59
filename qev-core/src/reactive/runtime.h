// The engine thread's reactive runtime: one arena of nodes (signals, memos, computations,
// effects and scopes) addressed by index, with handles of index and generation, owners,
// cleanups, context lists, batches and the two-pass flush.
//
// Nodes refer to each other by index. The arena moves when it grows, and compute functions,
// cleanups, equality functions and value releases re-enter the runtime, so no operation
// keeps a reference to a node across such a call: it looks the node up again by index.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qev-core/src/reactive/value.h"

namespace qev_core::reactive {

inline constexpr std::string_view kNoRuntimeMessage =
    "no reactive runtime: signals are used on the engine thread, while components run";
inline constexpr std::string_view kAfterDisposal = "read or written after its owner was disposed";
inline constexpr std::string_view kRunawayMessage =
    "potential infinite loop: an effect keeps changing what it reads";
inline constexpr std::uint64_t kRunLimit = 1'000'000;

// Markers in node-index fields: anything above 0xFFFFFFFC is not an index.
inline constexpr std::uint32_t kNoNode = 0xFFFFFFFF;
inline constexpr std::uint32_t kNoNodeAlt = 0xFFFFFFFE;
inline constexpr std::uint32_t kDisposedOwner = 0xFFFFFFFD;
constexpr bool is_node_index(std::uint32_t v) { return v <= 0xFFFFFFFC; }

enum class NodeKind : std::uint8_t { Signal = 0, Memo = 1, Computation = 2, Effect = 3, Scope = 4, Free = 5 };
enum class NodeState : std::uint8_t { Clean = 0, Dirty = 1, Check = 2 };
enum class EqualityMode : std::uint32_t { SamePointer = 0, Always = 1, Truthiness = 2, Function = 3 };

// True when the two (present) values count as equal.
using EqualityFn = bool (*)(const Value& previous, const Value& next);

// One side of a dependency: the other node and the position of the partner edge there.
struct Edge {
  std::uint32_t node;
  std::uint32_t back;
};

struct NodeHandle {
  std::uint32_t index = kNoNode;
  std::uint32_t generation = 0;
  bool operator==(const NodeHandle&) const = default;
};
using OptionalHandle = std::optional<NodeHandle>;

// A boxed one-shot closure (cleanups, runtime commands' callers).
class OnceFn {
 public:
  OnceFn() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, OnceFn>>>
  OnceFn(F f) : box_(std::make_unique<Impl<F>>(std::move(f))) {}
  explicit operator bool() const { return static_cast<bool>(box_); }
  // Calls once and frees the box, also when the call fails.
  void call_once() {
    auto box = std::move(box_);
    box->call();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F g) : f(std::move(g)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> box_;
};

// A node's compute function: called with the node's current value (absent when it has
// none), returns the node's new value.
class Compute {
 public:
  virtual ~Compute() = default;
  virtual Value run(const Value& previous) = 0;
};
using ComputeFn = std::shared_ptr<Compute>;

struct ContextFrame {
  std::shared_ptr<const ContextFrame> parent;
  TypeId type_id;
  Value value;
};
using ContextRef = std::shared_ptr<const ContextFrame>;

// An owned node, recorded with the generation it had when its owner took it, so that an
// owner never disposes a newer node that reuses the slot.
struct ChildRef {
  std::uint32_t index;
  std::uint32_t generation;
};

// Fields that every refresh touches come first, so that a run reads few cache lines.
struct ReactiveNode {
  std::uint32_t generation = 1;  // never 0; changes when the slot is reused
  std::uint32_t owner = kNoNode;
  NodeKind kind = NodeKind::Free;
  NodeState state = NodeState::Clean;
  bool disposed = false;
  bool keep_after_dispose = false;  // disposal keeps the slot, kind and value: handles stay live
  bool last_run_failed = false;  // the run that set `last_run` failed
  EqualityMode equality = EqualityMode::SamePointer;
  std::optional<std::uint64_t> last_run;  // the batch in which the compute last completed
  EqualityFn equality_fn = nullptr;
  std::vector<Edge> sources;
  std::vector<Edge> subscribers;
  std::vector<ChildRef> children;
  std::vector<OnceFn> cleanups;
  ComputeFn compute;
  Value value;
  ContextRef context;
};

struct Failure {
  std::uint32_t node;
  std::string message;
};

struct RuntimeCommand {
  std::uint32_t id;
  Value command;
};

// A list that may be absent; absent and empty are different states. Its storage is kept
// when it becomes absent, so the work lists of a flush allocate nothing in steady state.
struct WorkList {
  bool present = false;
  std::vector<std::uint32_t> items;
};

struct CoreSlots;  // slots.h

struct ReactiveRuntime {
  std::vector<ReactiveNode> nodes;
  std::vector<std::uint32_t> free_slots;
  std::vector<Failure> failures;
  std::vector<RuntimeCommand> commands;
  // Component state by component key (registered while a component is built).
  std::unordered_map<std::uint32_t, Value> component_states;
  WorkList refresh_queue;
  WorkList pending_effects;
  std::uint64_t batch = 0;
  std::uint64_t runs = 0;
  std::uint32_t observer = kNoNode;
  std::uint32_t owner = kNoNode;
  bool runaway_reported = false;
  // Spare list storage for the work lists and the owner walk.
  std::vector<std::vector<std::uint32_t>> spare_lists;
  // The core's slots (slots.h), made on first use. Last, so they are destroyed first, while
  // the nodes they name still exist.
  std::shared_ptr<CoreSlots> core_slots;
};

// ---- Reaching the runtime -------------------------------------------------------------

std::unique_ptr<ReactiveRuntime> reactive_runtime_new();
// The calling thread's slot holding the installed runtime (or nothing).
ReactiveRuntime*& reactive_runtime_tls_slot();
ReactiveRuntime& reactive_runtime_or_panic();
// Installs `rt` on the calling thread and returns what was installed before.
ReactiveRuntime* reactive_runtime_swap_current(ReactiveRuntime* rt);
void reactive_runtime_set_current(ReactiveRuntime* rt);

// Installs a runtime for the length of a piece of work and puts the previous one back.
class InstalledRuntime {
 public:
  explicit InstalledRuntime(ReactiveRuntime& rt) : previous_(reactive_runtime_swap_current(&rt)) {}
  ~InstalledRuntime() { reactive_runtime_set_current(previous_); }
  InstalledRuntime(const InstalledRuntime&) = delete;
  InstalledRuntime& operator=(const InstalledRuntime&) = delete;

 private:
  ReactiveRuntime* previous_;
};

[[noreturn]] void node_index_out_of_range(std::uint32_t index, std::size_t size);

// The node at `index`; an index outside the arena is a fatal failure.
inline ReactiveNode& node_at(ReactiveRuntime& rt, std::uint32_t index) {
  if (index >= rt.nodes.size()) [[unlikely]]
    node_index_out_of_range(index, rt.nodes.size());
  return rt.nodes[index];
}

// ---- Arena ------------------------------------------------------------------------------

std::uint32_t alloc_node(ReactiveRuntime& rt, NodeKind kind);
// Releases what a node record holds (cleanups unrun) and leaves it blank.
void release_reactive_node(ReactiveNode& node);

// ---- Owners, cleanups, disposal, context ------------------------------------------------

std::uint32_t new_scope();
void clean_node(std::uint32_t index);
void dispose_node(std::uint32_t index);
void reactive_on_cleanup(OnceFn cleanup);
void provide_context(TypeId type_id, Value value);
// The value of the nearest frame with `type_id` on the current owner's context list.
Value lookup_context_value(TypeId type_id);

// ---- Writes, marking, flush -------------------------------------------------------------

void set_and_notify(std::uint32_t index, Value value);
void notify_subscribers(std::uint32_t index);
void mark_dependents_dirty(std::uint32_t index);
void flush_effects(bool nested);
void drain_refresh_queue();
void report_runaway_flush();
bool value_truthiness(const Value& value);
// True when the values differ by `fn` (absent values handled first).
bool equal_by_function(EqualityFn fn, const Value& previous, const Value& next);

// ---- Computations -----------------------------------------------------------------------

std::uint32_t create_computation(NodeKind kind, ComputeFn compute, Value initial);
// With `keep_after_dispose`, the memo's value stays readable through its handles after the
// memo is disposed.
std::uint32_t create_memo_node(ComputeFn compute, Value initial, EqualityMode mode, EqualityFn fn,
                               bool keep_after_dispose = false);
std::uint32_t create_and_run_computation(NodeKind kind, ComputeFn compute, Value initial);
void run_node(std::uint32_t index);
void run_compute(std::uint32_t index, std::uint64_t batch);
void refresh_node(std::uint32_t index);
void check_sources(std::uint32_t index, std::uint32_t skip);
std::string failure_message(const std::exception_ptr& failure);

// ---- Entry points -----------------------------------------------------------------------

NodeHandle create_signal_node(Value value, EqualityMode mode, EqualityFn fn);
// A new reference to the node's value; with `track`, a stale memo is brought up to date
// first and the current observer subscribes to the node.
Value reactive_read_value(std::uint32_t index, bool track);
// The checked read of the typed layer: the handle must be live (else "`what` read or written
// after its owner was disposed") and the value of type `expected`.
Value reactive_read_checked(NodeHandle handle, std::string_view what, bool track, TypeId expected,
                            const std::source_location& loc);
bool reactive_node_alive(NodeHandle handle);
std::uint32_t reactive_node_expect_alive(NodeHandle handle, std::string_view what,
                                         const std::source_location& loc = std::source_location::current());
OptionalHandle node_handle_from_index(std::uint32_t index);
std::uint32_t reactive_owner_resolve(OptionalHandle handle);
void dispose_scope_handle(OptionalHandle handle);
[[noreturn]] void dispose_scope_and_resume_panic(OptionalHandle handle, std::exception_ptr failure);
void queue_runtime_command(std::uint32_t id, Value command);
// The current owner as a handle (absent for none; the disposed marker for a disposed owner).
OptionalHandle current_owner_handle();

// ---- Owner switch and batches (the non-generic halves of the scoped wrappers) -----------

struct SavedOwner {
  std::uint32_t owner;
  std::uint32_t generation;
  std::uint32_t observer;
};
// Makes `owner` the current owner and `observer` the current observer, saving both.
SavedOwner enter_owner(std::uint32_t owner, std::uint32_t observer);
// Puts both back; a saved owner that was disposed or reused meanwhile comes back as the
// disposed marker.
void restore_owner(const SavedOwner& saved);
// The same while a failure unwinds: never fails (no runtime: nothing to restore).
void restore_owner_quietly(const SavedOwner& saved) noexcept;

struct BatchEntry {
  bool joined;    // a propagation was in progress: nothing opened, nothing to flush
  bool was_open;  // a batch was open already
};
// Opens a batch unless a propagation is in progress; with `propagate`, also a propagation
// so that writes inside only mark and queue.
BatchEntry enter_batch(bool propagate);
void leave_batch(const BatchEntry& entry);

// Records a compute failure on the runtime's failure list.
void record_failure(std::uint32_t node, std::string message);

}  // namespace qev_core::reactive
