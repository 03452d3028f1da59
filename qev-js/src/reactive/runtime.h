// The script engine's own reactive runtime: the same arena, ownership, marking and
// two-pass flush as the engine thread's runtime, but its values, compute, cleanup and
// equality functions are script values, and its failures are script errors.
//
// Script functions called from here may re-enter the runtime (and releasing a value may
// run a finalizer that frees a slot), so no reference into `nodes` is held across a call
// into the engine: values are taken out first and released last.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qev_js::reactive {

inline constexpr uint32_t kNoNode = 0xffffffff;
inline constexpr uint32_t kNoObserver = 0xfffffffe;  // also reads as "no observer"
inline constexpr uint32_t kDisposedOwner = 0xfffffffd;
inline constexpr uint32_t kLastNode = 0xfffffffc;
inline constexpr uint64_t kRunLimit = 1'000'000;
inline constexpr const char* kLoopMessage = "potential infinite loop: an effect keeps changing what it reads";

enum class ScriptNodeKind : uint8_t { Signal = 0, Memo = 1, Eager = 2, Effect = 3, Scope = 4, Free = 5 };
enum class ScriptNodeState : uint8_t { Clean = 0, Dirty = 1, Check = 2 };
enum class EqualityMode : uint64_t { Strict = 0, Always = 1, Truthiness = 2, Custom = 3 };

// One immutable frame of the context chain; releases its key and value with the last
// reference.
struct ContextFrame {
  std::shared_ptr<const ContextFrame> parent;
  JSValue key = JS_UNDEFINED;
  JSValue value = JS_UNDEFINED;
  JSContext* ctx = nullptr;
  ContextFrame(std::shared_ptr<const ContextFrame> p, JSValue k, JSValue v, JSContext* c)
      : parent(std::move(p)), key(k), value(v), ctx(c) {}
  ContextFrame(const ContextFrame&) = delete;
  ContextFrame& operator=(const ContextFrame&) = delete;
  ~ContextFrame();
};
using ContextList = std::shared_ptr<const ContextFrame>;

struct Edge {
  uint32_t node;
  uint32_t back;  // position of the matching entry in the other node's list
};

struct ScriptReactiveNode {
  std::optional<JSValue> compute;
  std::optional<uint64_t> last_run;
  EqualityMode equality = EqualityMode::Strict;
  JSValue equality_fn = JS_UNDEFINED;
  std::vector<Edge> sources;
  std::vector<Edge> subscribers;
  std::vector<uint32_t> children;
  std::vector<JSValue> cleanups;
  JSValue value = JS_UNDEFINED;
  ContextList context;
  uint32_t generation = 1;
  uint32_t owner = kNoNode;
  bool held = false;
  bool disposed = false;
  ScriptNodeKind kind = ScriptNodeKind::Free;
  ScriptNodeState state = ScriptNodeState::Clean;
};

struct NodeHandle {
  uint32_t index = 0;
  uint32_t generation = 0;
  // Packed as the opaque word of a script object: never 0 for a real handle.
  uint64_t pack() const { return (uint64_t(generation) << 32) | index; }
  static NodeHandle unpack(uint64_t w) { return {uint32_t(w), uint32_t(w >> 32)}; }
};

struct ScriptReactiveRuntime {
  std::optional<JSValue> pending_error;
  std::vector<std::pair<JSValue, JSValue>> deferred_error_writes;
  JSContext* ctx = nullptr;
  JSClassID signal_class = 0, setter_class = 0, memo_class = 0, resource_class = 0;
  JSValue error_boundary_key = JS_UNDEFINED;
  uint32_t compute_depth = 0;
  std::vector<ScriptReactiveNode> nodes;
  std::vector<uint32_t> free_list;
  std::optional<std::vector<uint32_t>> memo_queue;
  std::optional<std::vector<uint32_t>> effect_queue;
  uint64_t batch = 0;
  uint64_t run_count = 0;
  bool run_limit_hit = false;  // the current flush stopped at the run limit
  uint32_t observer = kNoNode;
  uint32_t owner = kNoNode;

  bool batch_open() const { return memo_queue.has_value(); }
  bool is_node(uint32_t i) const { return i <= kLastNode && i < nodes.size(); }
  bool live(NodeHandle h) const {
    return h.index < nodes.size() && nodes[h.index].generation == h.generation &&
           nodes[h.index].kind != ScriptNodeKind::Free;
  }
  NodeHandle handle(uint32_t i) const { return {i, nodes[i].generation}; }
};

// Sets the record up: an empty arena and a new empty object as the error-boundary key.
void setup_script_reactive_runtime(ScriptReactiveRuntime& rt, JSContext* ctx);
// Releases every script value the runtime holds; cleanups are not called.
void teardown_script_reactive_runtime(ScriptReactiveRuntime& rt);

// ---- nodes and ownership ----------------------------------------------------------------
uint32_t alloc_script_node(ScriptReactiveRuntime& rt, ScriptNodeKind kind);
// Takes `compute` and `initial`.
uint32_t alloc_script_computation(ScriptReactiveRuntime& rt, ScriptNodeKind kind, JSValue compute,
                                  JSValue initial);
uint32_t new_script_scope(ScriptReactiveRuntime& rt);
void clean_script_node(ScriptReactiveRuntime& rt, uint32_t index);
void dispose_script_node(ScriptReactiveRuntime& rt, uint32_t index);
void dispose_script_node_untracked(ScriptReactiveRuntime& rt, uint32_t index);
void free_script_node_slot(ScriptReactiveRuntime& rt, uint32_t index);
void release_script_hold(ScriptReactiveRuntime& rt, uint32_t index);
// Appends `fn` (taken) to the current owner's cleanups; released unused without an owner.
void register_script_cleanup(ScriptReactiveRuntime& rt, JSValue fn);
// Takes key and value; hands them back when there is no owner node.
std::optional<std::pair<JSValue, JSValue>> push_script_context_frame(ScriptReactiveRuntime& rt,
                                                                     JSValue key, JSValue value);
void provide_script_context(ScriptReactiveRuntime& rt, JSValue key, JSValue value);
// A new reference to the value of the first frame whose key is === `key`.
std::optional<JSValue> lookup_script_context(ScriptReactiveRuntime& rt, const ContextList& frame,
                                             JSValueConst key);
// The context list of the current owner (none without an owner node).
ContextList current_script_context(const ScriptReactiveRuntime& rt);
bool has_live_script_owner(const ScriptReactiveRuntime& rt);

// The owner register saved before running code under another owner.
struct SavedOwner {
  uint32_t owner;
  uint32_t generation;
};
SavedOwner save_script_owner(const ScriptReactiveRuntime& rt);
// Puts the saved owner back, or the disposed marker when it was disposed or reused meanwhile.
void restore_script_owner(ScriptReactiveRuntime& rt, SavedOwner saved);

// ---- errors -----------------------------------------------------------------------------
// Keeps `error` (taken) when the slot is empty, else releases it.
void set_script_pending_error(ScriptReactiveRuntime& rt, JSValue error);
// Takes both; the first error queued for a target wins.
void queue_script_error_write(ScriptReactiveRuntime& rt, JSValue target, JSValue value);
// An exception of a compute function: to the nearest error boundary, else pending.
void route_script_error(ScriptReactiveRuntime& rt, JSValue error);

// ---- tracking, marking, flush -----------------------------------------------------------
JSValue read_script_node_tracked(ScriptReactiveRuntime& rt, uint32_t index);
// Takes `value`.
void set_script_node_value(ScriptReactiveRuntime& rt, uint32_t index, JSValue value);
uint32_t create_script_memo_node(ScriptReactiveRuntime& rt, JSValue compute, JSValue initial,
                                 EqualityMode mode, JSValue equality_fn, bool held);
uint32_t create_script_computation(ScriptReactiveRuntime& rt, ScriptNodeKind kind, JSValue compute,
                                   JSValue initial);
// The function's result; JS_EXCEPTION when it threw (the exception then waits pending).
JSValue run_script_batch(ScriptReactiveRuntime& rt, JSValueConst fn);
// Opens a batch; the flag to give `close_script_batch`.
bool open_script_batch(ScriptReactiveRuntime& rt);
inline void close_script_batch(ScriptReactiveRuntime& rt, bool nested);
void flush_script_effects(ScriptReactiveRuntime& rt, bool nested);
void refresh_script_node(ScriptReactiveRuntime& rt, uint32_t index);
void check_script_sources(ScriptReactiveRuntime& rt, uint32_t index, uint32_t stop);
void run_script_node(ScriptReactiveRuntime& rt, uint32_t index, uint64_t batch);
void notify_script_subscribers(ScriptReactiveRuntime& rt, uint32_t index);
void mark_script_subscribers_check(ScriptReactiveRuntime& rt, uint32_t index);
void drain_script_memo_queue(ScriptReactiveRuntime& rt);
inline void reset_script_run_count(ScriptReactiveRuntime& rt) {
  rt.run_count = 0;
  rt.run_limit_hit = false;
}

inline void close_script_batch(ScriptReactiveRuntime& rt, bool nested) { flush_script_effects(rt, nested); }

// Runs `work` inside a batch, opening and closing one only when none is open.
template <class F>
void in_script_batch(ScriptReactiveRuntime& rt, F&& work) {
  if (rt.batch_open()) {
    work();
    return;
  }
  bool nested = open_script_batch(rt);
  work();
  close_script_batch(rt, nested);
}

// `===` of the script language.
bool js_strict_equal(JSContext* ctx, JSValueConst a, JSValueConst b);
// The same-value rule: NaN is NaN, +0 is not -0.
bool js_same_value(JSContext* ctx, JSValueConst a, JSValueConst b);

}  // namespace qev_js::reactive
