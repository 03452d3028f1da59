/*
 * Keeps a reactive graph of script signals, memos, eager computations, effects and scopes in an
 * index arena whose freed slots are reused under a bumped generation, so saved indices can detect
 * reuse. Dependencies are paired source and subscriber edge lists; each edge records its
 * counterpart's position, so either end is removed in constant time by swap-removal. A write marks
 * direct subscribers Dirty and further subscribers Check and queues them, and a batch flush
 * refreshes the queued memos, then rounds of queued computations and effects, under a run limit.
 * Errors from computations go to the nearest error boundary in the owner's context chain,
 * otherwise to one pending error.
 */
#include "qev-js/src/reactive/runtime.h"

#include <cmath>
#include <cstring>

namespace qev_js::reactive {

namespace {

using Kind = ScriptNodeKind;
using State = ScriptNodeState;

// The kinds refresh_script_node will rerun; signals, scopes and free slots are never rerun by it.
bool is_computation(Kind k) { return k == Kind::Memo || k == Kind::Eager || k == Kind::Effect; }

// Values taken out of the arena, released once the arena is consistent again.
class Releases {
 public:
  explicit Releases(JSContext* ctx) : ctx_(ctx) {}
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;
  // Runs when the owning function returns, so values are freed only after the slot that held them
  // has been rewritten.
  ~Releases() {
    for (JSValue v : values_) JS_FreeValue(ctx_, v);
  }
  void add(JSValue v) { values_.push_back(v); }
  // Resetting the optional leaves the slot without a reference that this object now owns, so a
  // later take cannot free it twice.
  void add(std::optional<JSValue>& v) {
    if (v) values_.push_back(*v);
    v.reset();
  }
  // The shared frame list is dropped with this object; its last owner frees the frame's key and
  // value through ContextFrame's destructor.
  void add(ContextList& c) { contexts_.push_back(std::move(c)); c.reset(); }

 private:
  JSContext* ctx_;
  std::vector<ContextList> contexts_;  // destroyed after the values above (declared first)
  std::vector<JSValue> values_;
};

// Takes every script value a slot holds (cleanups unrun) into `rel`.
void take_slot_values(Releases& rel, ScriptReactiveNode& n) {
  rel.add(std::exchange(n.value, JS_UNDEFINED));
  rel.add(n.compute);
  // equality_fn holds an owned reference only in Custom mode; create_script_memo_node frees it for
  // every other mode.
  if (n.equality == EqualityMode::Custom) rel.add(n.equality_fn);
  n.equality_fn = JS_UNDEFINED;
  // Resetting to Strict keeps a second take of the same slot from freeing the function again.
  // Edges, children, kind and generation are left for the caller.
  n.equality = EqualityMode::Strict;
  for (JSValue c : n.cleanups) rel.add(c);
  n.cleanups.clear();
  rel.add(n.context);
}

// Removes entry k of `list` by swap-removal; the moved entry's counterpart (in the
// opposite list of its node) learns its new position.
void swap_remove(ScriptReactiveRuntime& rt, std::vector<Edge>& list, uint32_t k, bool list_is_subscribers) {
  // Needs a non-empty list and k below its size. Example: size 3, k = 0: entry 2 moves to 0, and
  // the entry at position moved.back in the moved node's counterpart list gets back = 0.
  uint32_t last = uint32_t(list.size() - 1);
  if (k != last) {
    list[k] = list[last];
    Edge moved = list[k];
    auto& other = list_is_subscribers ? rt.nodes[moved.node].sources : rt.nodes[moved.node].subscribers;
    other[moved.back].back = k;
  }
  list.pop_back();
}

void unlink_sources(ScriptReactiveRuntime& rt, uint32_t index) {
  // The edge is popped before swap-removal: a node can hold two edges to one source (reads are
  // deduplicated only against the last edge), so the fix-up may land in this same list and must
  // only touch entries still present.
  while (!rt.nodes[index].sources.empty()) {
    Edge e = rt.nodes[index].sources.back();
    rt.nodes[index].sources.pop_back();
    swap_remove(rt, rt.nodes[e.node].subscribers, e.back, true);
  }
}

void unlink_subscribers(ScriptReactiveRuntime& rt, uint32_t index) {
  while (!rt.nodes[index].subscribers.empty()) {
    Edge e = rt.nodes[index].subscribers.back();
    rt.nodes[index].subscribers.pop_back();
    swap_remove(rt, rt.nodes[e.node].sources, e.back, false);
  }
}

void queue_marked(ScriptReactiveRuntime& rt, uint32_t index) {
  // Memos go to the memo queue; eager computations and effects go to the effect queue. The queue
  // is created if absent.
  auto& q = rt.nodes[index].kind == Kind::Memo ? rt.memo_queue : rt.effect_queue;
  if (!q) q.emplace();
  q->push_back(index);
}

// Counts one run of the flush; false (and the flush stopped) past the limit.
bool count_run(ScriptReactiveRuntime& rt) {
  // Allows exactly kRunLimit runs per flush: with run_count at kRunLimit - 1 the run is counted,
  // at kRunLimit it fails.
  if (rt.run_count + 1 > kRunLimit) {
    if (rt.memo_queue) rt.memo_queue->clear();
    // The memo queue is emptied but stays engaged, since drain_script_memo_queue may be iterating
    // it; the effect queue is dropped so no further round starts.
    rt.effect_queue.reset();
    JSValue err = JS_NewError(rt.ctx);
    if (JS_IsException(err)) {
      // If the error object cannot be made, the pending exception is reported in its place.
      err = JS_GetException(rt.ctx);
    } else {
      JS_DefinePropertyValueStr(rt.ctx, err, "message", JS_NewString(rt.ctx, kLoopMessage),
                                JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE);
    }
    set_script_pending_error(rt, err);
    // Stays set until reset_script_run_count; tripped() stops the remaining loops of
    // flush_script_effects.
    rt.run_limit_hit = true;
    return false;
  }
  ++rt.run_count;
  return true;
}

bool tripped(const ScriptReactiveRuntime& rt) { return rt.run_limit_hit; }

// Runs a check on `index` in a batch of its own, with the memo queue set aside.
void check_in_own_batch(ScriptReactiveRuntime& rt, uint32_t index, uint32_t stop) {
  // Setting the outer memo queue aside gives the nested batch a fresh one to drain. The effect
  // queue is left in place, so open_script_batch reports nesting and effects queued by the check
  // stay with the outer batch.
  auto saved = std::move(rt.memo_queue);
  rt.memo_queue.reset();
  bool nested = open_script_batch(rt);
  check_script_sources(rt, index, stop);
  close_script_batch(rt, nested);
  rt.memo_queue = std::move(saved);
}

bool equal_by_mode(ScriptReactiveRuntime& rt, uint32_t index, JSValueConst old_value, JSValueConst value) {
  JSContext* ctx = rt.ctx;
  switch (rt.nodes[index].equality) {
    case EqualityMode::Strict:
      return js_strict_equal(ctx, old_value, value);
    case EqualityMode::Always:
      // Never equal, so every write notifies subscribers.
      return false;
    case EqualityMode::Truthiness:
      return JS_ToBool(ctx, old_value) == JS_ToBool(ctx, value);
    case EqualityMode::Custom: {
      // Holding its own reference keeps the function alive even if the call frees or rewrites this
      // node's slot.
      JSValue fn = JS_DupValue(ctx, rt.nodes[index].equality_fn);
      JSValueConst args[2] = {old_value, value};
      JSValue r = JS_Call(ctx, fn, JS_UNDEFINED, 2, args);
      JS_FreeValue(ctx, fn);
      if (JS_IsException(r)) {
        // A throwing equality function counts as "changed", so the new value is still stored and
        // notified.
        set_script_pending_error(rt, JS_GetException(ctx));
        return false;
      }
      int truthy = JS_ToBool(ctx, r);
      JS_FreeValue(ctx, r);
      return truthy > 0;
    }
  }
  return false;
}

double number_of(JSValueConst v) {
  // Callers check is_number first; any non-int tag is read as a float64.
  return JS_VALUE_GET_TAG(v) == JS_TAG_INT ? double(JS_VALUE_GET_INT(v)) : JS_VALUE_GET_FLOAT64(v);
}

bool is_number(JSValueConst v) {
  // The normalized tag folds every float representation into JS_TAG_FLOAT64.
  int tag = JS_VALUE_GET_NORM_TAG(v);
  return tag == JS_TAG_INT || tag == JS_TAG_FLOAT64;
}

bool same_text(JSContext* ctx, JSValueConst a, JSValueConst b) {
  // The same string or big number object is equal without converting it.
  if (JS_VALUE_GET_PTR(a) == JS_VALUE_GET_PTR(b)) return true;
  size_t la = 0, lb = 0;
  const char* sa = JS_ToCStringLen(ctx, &la, a);
  const char* sb = JS_ToCStringLen(ctx, &lb, b);
  bool same = sa && sb && la == lb && std::memcmp(sa, sb, la) == 0;
  if (sa) JS_FreeCString(ctx, sa);
  if (sb) JS_FreeCString(ctx, sb);
  // A failed conversion counts as unequal, and its exception is cleared so none stays pending.
  if (!sa || !sb) JS_FreeValue(ctx, JS_GetException(ctx));
  return same;
}

bool equal_values(JSContext* ctx, JSValueConst a, JSValueConst b, bool same_value) {
  // Int and float tags compare by numeric value: int 1 equals float 1.0. A number never equals a
  // non-number.
  if (is_number(a) || is_number(b)) {
    if (!is_number(a) || !is_number(b)) return false;
    double x = number_of(a), y = number_of(b);
    // Strict mode: NaN never equals NaN, and +0 equals -0.
    if (!same_value) return x == y;
    // Same-value mode: NaN equals NaN, and +0 differs from -0 by sign bit.
    if (std::isnan(x) && std::isnan(y)) return true;
    return x == y && std::signbit(x) == std::signbit(y);
  }
  int ta = JS_VALUE_GET_TAG(a), tb = JS_VALUE_GET_TAG(b);
  // Different tags are unequal, so null never equals undefined.
  if (ta != tb) return false;
  switch (ta) {
    case JS_TAG_BOOL:
      return JS_VALUE_GET_BOOL(a) == JS_VALUE_GET_BOOL(b);
    case JS_TAG_NULL:
    case JS_TAG_UNDEFINED:
      return true;
    case JS_TAG_STRING:
    case JS_TAG_BIG_INT:
    case JS_TAG_BIG_FLOAT:
    case JS_TAG_BIG_DECIMAL:
      return same_text(ctx, a, b);
    default:
      // Objects, symbols and other heap values compare by identity.
      return JS_VALUE_GET_PTR(a) == JS_VALUE_GET_PTR(b);
  }
}

}  // namespace

ContextFrame::~ContextFrame() {
  JS_FreeValue(ctx, key);
  JS_FreeValue(ctx, value);
}

bool js_strict_equal(JSContext* ctx, JSValueConst a, JSValueConst b) { return equal_values(ctx, a, b, false); }
bool js_same_value(JSContext* ctx, JSValueConst a, JSValueConst b) { return equal_values(ctx, a, b, true); }

void setup_script_reactive_runtime(ScriptReactiveRuntime& rt, JSContext* ctx) {
  rt.ctx = ctx;
  // A fresh object's identity is unique, so strict-equal lookups with this key find only frames
  // that were provided under it.
  rt.error_boundary_key = JS_NewObject(ctx);
  rt.observer = kNoNode;
  rt.owner = kNoNode;
}

void teardown_script_reactive_runtime(ScriptReactiveRuntime& rt) {
  JSContext* ctx = rt.ctx;
  // A runtime already torn down (or never set up) has no context, so a second call does nothing.
  if (!ctx) return;
  Releases rel(ctx);
  for (auto& n : rt.nodes) {
    if (n.kind == Kind::Free) continue;
    // Cleanup functions are released without being called.
    take_slot_values(rel, n);
    n.kind = Kind::Free;
  }
  rt.nodes.clear();
  rt.free_list.clear();
  rel.add(rt.pending_error);
  for (auto& [target, value] : rt.deferred_error_writes) {
    rel.add(target);
    rel.add(value);
  }
  rt.deferred_error_writes.clear();
  rel.add(rt.error_boundary_key);
  rt.error_boundary_key = JS_UNDEFINED;
  // rel kept its own copy of the context and frees everything collected when the function returns.
  rt.ctx = nullptr;
}

// ---- nodes and ownership ----------------------------------------------------------------

uint32_t alloc_script_node(ScriptReactiveRuntime& rt, ScriptNodeKind kind) {
  ScriptReactiveNode fresh;
  fresh.kind = kind;
  // Appending may reallocate rt.nodes, so callers must not keep references into it across this
  // call.
  if (rt.free_list.empty()) {
    rt.nodes.push_back(std::move(fresh));
    return uint32_t(rt.nodes.size() - 1);
  }
  uint32_t index = rt.free_list.back();
  rt.free_list.pop_back();
  Releases rel(rt.ctx);
  auto& slot = rt.nodes[index];
  uint32_t generation = slot.generation + 1;
  // The generation skips 0 on wraparound: 4294967295 + 1 gives 0, which becomes 1.
  fresh.generation = generation == 0 ? 1 : generation;
  // Anything the freed slot still holds is released after the slot has been overwritten with the
  // fresh node.
  take_slot_values(rel, slot);
  slot = std::move(fresh);
  return index;
}

uint32_t alloc_script_computation(ScriptReactiveRuntime& rt, ScriptNodeKind kind, JSValue compute,
                                  JSValue initial) {
  uint32_t index = alloc_script_node(rt, kind);
  auto& n = rt.nodes[index];
  // Takes over compute and initial. The node starts Dirty, so its first run happens on refresh or
  // through the creating function.
  n.compute = compute;
  n.value = initial;
  n.state = State::Dirty;
  // Under a live owner node the computation inherits the owner's current context frames and
  // becomes its child, so cleaning the owner disposes it.
  if (rt.is_node(rt.owner)) {
    n.owner = rt.owner;
    n.context = rt.nodes[rt.owner].context;
    rt.nodes[rt.owner].children.push_back(index);
  }
  return index;
}

uint32_t new_script_scope(ScriptReactiveRuntime& rt) {
  // Under a disposed owner no slot is allocated, and the marker is returned. Unlike computations,
  // a scope is not added to its owner's children.
  if (rt.owner == kDisposedOwner) return kDisposedOwner;
  uint32_t index = alloc_script_node(rt, Kind::Scope);
  rt.nodes[index].owner = rt.owner;
  if (rt.is_node(rt.owner)) rt.nodes[index].context = rt.nodes[rt.owner].context;
  return index;
}

void clean_script_node(ScriptReactiveRuntime& rt, uint32_t index) {
  // Dropping the sources first means a rerun tracks only the reads it makes.
  unlink_sources(rt, index);
  // Each pass reads rt.nodes again, because disposal and cleanup calls can allocate nodes and
  // reallocate the arena.
  while (!rt.nodes[index].children.empty()) {
    uint32_t child = rt.nodes[index].children.back();
    rt.nodes[index].children.pop_back();
    dispose_script_node(rt, child);
  }
  JSContext* ctx = rt.ctx;
  // Cleanups run newest first. Their errors go to the pending error, not to an error boundary.
  while (!rt.nodes[index].cleanups.empty()) {
    JSValue fn = rt.nodes[index].cleanups.back();
    rt.nodes[index].cleanups.pop_back();
    JSValue r = JS_Call(ctx, fn, JS_UNDEFINED, 0, nullptr);
    if (JS_IsException(r))
      set_script_pending_error(rt, JS_GetException(ctx));
    else
      JS_FreeValue(ctx, r);
    JS_FreeValue(ctx, fn);
  }
  rt.nodes[index].state = State::Clean;
}

void dispose_script_node(ScriptReactiveRuntime& rt, uint32_t index) {
  // Already-disposed or non-node indices return here, so disposing a node twice does nothing.
  if (!rt.is_node(index) || rt.nodes[index].disposed) return;
  // With the current owner gone, computations created under it afterwards are disposed at once
  // (create_script_* check for kDisposedOwner).
  if (rt.owner == index) rt.owner = kDisposedOwner;
  clean_script_node(rt, index);
  unlink_subscribers(rt, index);
  auto& n = rt.nodes[index];
  n.disposed = true;
  n.state = State::Clean;
  // A held node keeps its slot and value for readers; only compute and context are dropped.
  // release_script_hold frees the slot later.
  if (n.held) {
    Releases rel(rt.ctx);
    rel.add(n.compute);
    rel.add(n.context);
  } else {
    free_script_node_slot(rt, index);
  }
}

void dispose_script_node_untracked(ScriptReactiveRuntime& rt, uint32_t index) {
  // With no observer, reads made by cleanup code do not subscribe the caller's computation.
  uint32_t observer = std::exchange(rt.observer, kNoNode);
  dispose_script_node(rt, index);
  rt.observer = observer;
}

void free_script_node_slot(ScriptReactiveRuntime& rt, uint32_t index) {
  Releases rel(rt.ctx);
  auto& n = rt.nodes[index];
  take_slot_values(rel, n);
  n.kind = Kind::Free;
  n.held = false;
  n.disposed = true;
  // The generation is not changed here; alloc_script_node bumps it when the slot is reused.
  rt.free_list.push_back(index);
}

void release_script_hold(ScriptReactiveRuntime& rt, uint32_t index) {
  auto& n = rt.nodes[index];
  n.held = false;
  // Signals are freed at once. A live non-signal stays in place, and its later disposal frees the
  // slot because held is now false.
  if (n.kind != Kind::Signal && !n.disposed) return;
  unlink_subscribers(rt, index);
  free_script_node_slot(rt, index);
}

void register_script_cleanup(ScriptReactiveRuntime& rt, JSValue fn) {
  // Without an owner node, the function is freed without being called.
  if (rt.is_node(rt.owner))
    rt.nodes[rt.owner].cleanups.push_back(fn);
  else
    JS_FreeValue(rt.ctx, fn);
}

std::optional<std::pair<JSValue, JSValue>> push_script_context_frame(ScriptReactiveRuntime& rt, JSValue key,
                                                                     JSValue value) {
  // With no owner node, key and value go back to the caller, which still owns them.
  if (!rt.is_node(rt.owner)) return std::make_pair(key, value);
  auto& n = rt.nodes[rt.owner];
  // The new frame's parent is the old list. Children created earlier copied the old list, so only
  // nodes created afterwards see this frame.
  auto frame = std::make_shared<const ContextFrame>(n.context, key, value, rt.ctx);
  ContextList old = std::exchange(n.context, std::move(frame));
  return std::nullopt;  // `old` is dropped here, after the swap
}

void provide_script_context(ScriptReactiveRuntime& rt, JSValue key, JSValue value) {
  if (auto back = push_script_context_frame(rt, key, value)) {
    JS_FreeValue(rt.ctx, back->first);
    JS_FreeValue(rt.ctx, back->second);
  }
}

std::optional<JSValue> lookup_script_context(ScriptReactiveRuntime& rt, const ContextList& frame,
                                             JSValueConst key) {
  // Walks from the newest frame to the oldest; the first strict-equal key wins, and its value is
  // returned with a new reference.
  for (const ContextFrame* f = frame.get(); f; f = f->parent.get())
    if (js_strict_equal(rt.ctx, f->key, key)) return JS_DupValue(rt.ctx, f->value);
  return std::nullopt;
}

ContextList current_script_context(const ScriptReactiveRuntime& rt) {
  return rt.is_node(rt.owner) ? rt.nodes[rt.owner].context : nullptr;
}

bool has_live_script_owner(const ScriptReactiveRuntime& rt) {
  return rt.is_node(rt.owner) && !rt.nodes[rt.owner].disposed;
}

SavedOwner save_script_owner(const ScriptReactiveRuntime& rt) {
  // A marker owner records generation 0.
  return {rt.owner, rt.is_node(rt.owner) ? rt.nodes[rt.owner].generation : 0};
}

void restore_script_owner(ScriptReactiveRuntime& rt, SavedOwner saved) {
  // Node indices are checked for reuse. Example: owner 7 saved at generation 3, then freed and
  // reused at generation 4, restores as kDisposedOwner. Markers above kLastNode are restored
  // unchanged.
  if (saved.owner <= kLastNode) {
    bool gone = saved.owner >= rt.nodes.size() || rt.nodes[saved.owner].generation != saved.generation ||
                rt.nodes[saved.owner].disposed;
    rt.owner = gone ? kDisposedOwner : saved.owner;
    return;
  }
  rt.owner = saved.owner;
}

// ---- errors -----------------------------------------------------------------------------

void set_script_pending_error(ScriptReactiveRuntime& rt, JSValue error) {
  // The first error is kept; later ones are freed.
  if (rt.pending_error)
    JS_FreeValue(rt.ctx, error);
  else
    rt.pending_error = error;
}

void queue_script_error_write(ScriptReactiveRuntime& rt, JSValue target, JSValue value) {
  // Only the first error queued for a boundary target is kept, and later ones for the same target
  // are freed.
  for (const auto& w : rt.deferred_error_writes) {
    if (js_strict_equal(rt.ctx, w.first, target)) {
      JS_FreeValue(rt.ctx, target);
      JS_FreeValue(rt.ctx, value);
      return;
    }
  }
  rt.deferred_error_writes.emplace_back(target, value);
}

void route_script_error(ScriptReactiveRuntime& rt, JSValue error) {
  ContextList frame = current_script_context(rt);
  // The boundary is looked up in the current owner's frames. The reference returned by the lookup
  // becomes the write target.
  if (auto boundary = lookup_script_context(rt, frame, rt.error_boundary_key))
    queue_script_error_write(rt, *boundary, error);
  else
    set_script_pending_error(rt, error);
}

// ---- tracking, marking, flush -----------------------------------------------------------

JSValue read_script_node_tracked(ScriptReactiveRuntime& rt, uint32_t index) {
  // A memo is brought up to date before it is read: a Dirty memo reruns, and a Check memo verifies
  // its sources in a batch of its own.
  if (rt.nodes[index].kind == Kind::Memo && !rt.nodes[index].disposed) {
    if (rt.nodes[index].state == State::Dirty) {
      clean_script_node(rt, index);
      run_script_node(rt, index, rt.batch);
    } else if (rt.nodes[index].state == State::Check) {
      check_in_own_batch(rt, index, kNoNode);
    }
  }
  auto& n = rt.nodes[index];
  // The run above may have freed the slot.
  if (n.kind == Kind::Free) return JS_UNDEFINED;
  uint32_t obs = rt.observer;
  // Only a live observer node subscribes. Repeated consecutive reads of the same node add one
  // edge.
  if (!n.disposed && obs < kNoObserver && obs < rt.nodes.size() && !rt.nodes[obs].disposed) {
    auto& sources = rt.nodes[obs].sources;
    if (sources.empty() || sources.back().node != index) {
      // Each edge stores its partner's position. Example: the node has 2 subscribers and obs has 0
      // sources, so obs gets {index, 2} and the node gets {obs, 0}.
      uint32_t back = uint32_t(rt.nodes[index].subscribers.size());
      sources.push_back({index, back});
      rt.nodes[index].subscribers.push_back({obs, uint32_t(sources.size() - 1)});
    }
  }
  return JS_DupValue(rt.ctx, rt.nodes[index].value);
}

void set_script_node_value(ScriptReactiveRuntime& rt, uint32_t index, JSValue value) {
  JSContext* ctx = rt.ctx;
  // A separate reference keeps the old value alive while a Custom equality function runs script.
  JSValue old = JS_DupValue(ctx, rt.nodes[index].value);
  bool unchanged = equal_by_mode(rt, index, old, value);
  JS_FreeValue(ctx, old);
  // Takes over `value`: an equal value, or a slot freed by the equality call, drops it.
  if (unchanged || rt.nodes[index].kind == Kind::Free) {
    JS_FreeValue(ctx, value);
    return;
  }
  JSValue previous = std::exchange(rt.nodes[index].value, value);
  bool notify = !rt.nodes[index].subscribers.empty();
  // Marking inside a batch defers the reruns to that batch's flush.
  if (notify) in_script_batch(rt, [&] { notify_script_subscribers(rt, index); });
  // The previous value is freed only after subscribers have been marked.
  JS_FreeValue(ctx, previous);
}

void notify_script_subscribers(ScriptReactiveRuntime& rt, uint32_t index) {
  // The size is read on every pass, because the loop body can change the arena.
  for (size_t k = 0; k < rt.nodes[index].subscribers.size(); ++k) {
    uint32_t t = rt.nodes[index].subscribers[k].node;
    if (rt.nodes[t].disposed) continue;
    // Only subscribers that were Clean get queued and spread Check; one already in Check was
    // queued then and is just raised to Dirty.
    if (rt.nodes[t].state == State::Clean) {
      queue_marked(rt, t);
      if (!rt.nodes[t].subscribers.empty()) mark_script_subscribers_check(rt, t);
    }
    rt.nodes[t].state = State::Dirty;
  }
}

void mark_script_subscribers_check(ScriptReactiveRuntime& rt, uint32_t index) {
  for (size_t k = 0; k < rt.nodes[index].subscribers.size(); ++k) {
    uint32_t t = rt.nodes[index].subscribers[k].node;
    // Only Clean live nodes are marked and queued, so each node is queued once per change, and
    // recursion stops at nodes already marked.
    if (rt.nodes[t].state != State::Clean || rt.nodes[t].disposed) continue;
    rt.nodes[t].state = State::Check;
    queue_marked(rt, t);
    if (!rt.nodes[t].subscribers.empty()) mark_script_subscribers_check(rt, t);
  }
}

uint32_t create_script_memo_node(ScriptReactiveRuntime& rt, JSValue compute, JSValue initial, EqualityMode mode,
                                 JSValue equality_fn, bool held) {
  // The owner is noted before allocation, because allocating never changes it but disposal checks
  // need its value at creation time.
  uint32_t noted = rt.owner;
  uint32_t index = alloc_script_computation(rt, Kind::Memo, compute, initial);
  auto& n = rt.nodes[index];
  n.equality = mode;
  if (mode == EqualityMode::Custom)
    n.equality_fn = equality_fn;
  else
    JS_FreeValue(rt.ctx, equality_fn);
  n.held = held;
  if (noted == kDisposedOwner) {
    dispose_script_node(rt, index);
  } else if (!n.disposed && n.kind != Kind::Free) {
    clean_script_node(rt, index);
    // Memos run at creation even inside a batch. Without a previous run, the result is stored
    // directly, with no comparison or notification.
    run_script_node(rt, index, rt.batch);
  }
  return index;
}

uint32_t create_script_computation(ScriptReactiveRuntime& rt, ScriptNodeKind kind, JSValue compute,
                                   JSValue initial) {
  uint32_t noted = rt.owner;
  uint32_t index = alloc_script_computation(rt, kind, compute, initial);
  if (noted == kDisposedOwner) {
    dispose_script_node(rt, index);
  } else if (kind == Kind::Effect && rt.effect_queue) {
    rt.effect_queue->push_back(index);
  } else {
    clean_script_node(rt, index);
    run_script_node(rt, index, rt.batch);
  }
  return index;
}

void run_script_node(ScriptReactiveRuntime& rt, uint32_t index, uint64_t batch) {
  JSContext* ctx = rt.ctx;
  // A held node whose compute was released on disposal does nothing.
  if (!rt.nodes[index].compute) return;
  // Own references to the function and the previous value stay valid even if the run frees this
  // slot. The previous value is the call's single argument.
  JSValue fn = JS_DupValue(ctx, *rt.nodes[index].compute);
  JSValue previous = JS_DupValue(ctx, rt.nodes[index].value);
  uint32_t generation = rt.nodes[index].generation;
  uint32_t observer = rt.observer;
  SavedOwner owner = save_script_owner(rt);
  // As observer, the node subscribes to what it reads; as owner, it becomes the parent of nodes
  // created during the run.
  rt.observer = index;
  rt.owner = index;
  ++rt.compute_depth;
  JSValue result = JS_Call(ctx, fn, JS_UNDEFINED, 1, &previous);
  --rt.compute_depth;
  JS_FreeValue(ctx, previous);
  bool failed = JS_IsException(result);
  if (failed) route_script_error(rt, JS_GetException(ctx));
  JS_FreeValue(ctx, fn);
  rt.observer = observer;
  restore_script_owner(rt, owner);

  // A slot freed and reused during the run is another node now.
  bool gone = rt.nodes[index].generation != generation || rt.nodes[index].disposed;
  if (failed) {
    if (gone) return;
    // A failed memo is left Dirty with its children disposed, so the next read runs it again.
    if (rt.nodes[index].kind == Kind::Memo) {
      rt.nodes[index].state = State::Dirty;
      while (!rt.nodes[index].children.empty()) {
        uint32_t child = rt.nodes[index].children.back();
        rt.nodes[index].children.pop_back();
        dispose_script_node(rt, child);
      }
    }
    // Recording batch + 1 marks the failed node as run for this batch: the owner walk in
    // refresh_script_node and check_script_sources skip it, and a later successful run tagged with
    // the same batch has its result dropped below.
    rt.nodes[index].last_run = batch + 1;
    return;
  }
  auto& n = rt.nodes[index];
  // A result from a run older than the node's last recorded batch is discarded.
  if (gone || (n.last_run && *n.last_run > batch)) {
    JS_FreeValue(ctx, result);
    return;
  }
  bool ran_before = n.last_run.has_value();
  n.last_run = batch;
  // A memo's later runs go through set_script_node_value, so equal results notify nobody. Other
  // kinds store their return value directly.
  if (ran_before && n.kind == Kind::Memo) {
    set_script_node_value(rt, index, result);
  } else {
    JS_FreeValue(ctx, std::exchange(n.value, result));
  }
}

void refresh_script_node(ScriptReactiveRuntime& rt, uint32_t index) {
  {
    auto& n = rt.nodes[index];
    if (n.state == State::Clean || n.disposed || !is_computation(n.kind)) return;
    // A Check node only verifies its sources; a changed memo source marks it Dirty again and
    // queues it.
    if (n.state == State::Check) {
      check_script_sources(rt, index, kNoNode);
      return;
    }
  }
  std::vector<uint32_t> stack{index};
  // Collects ancestors that are unclean computations and have not run in this batch, stopping at
  // the first ancestor that has. Example: effect E owned by memo M owned by scope S gives the
  // stack [E, M].
  uint32_t o = rt.nodes[index].owner;
  while (rt.is_node(o) && rt.nodes[o].kind != Kind::Free) {
    const auto& owner = rt.nodes[o];
    if (owner.last_run && *owner.last_run >= rt.batch) break;
    if (owner.state != State::Clean && is_computation(owner.kind)) stack.push_back(o);
    o = owner.owner;
  }
  // Popping runs outer owners first; an owner's rerun may dispose the inner node, which is then
  // skipped.
  while (!stack.empty()) {
    uint32_t e = stack.back();
    stack.pop_back();
    if (rt.nodes[e].disposed) continue;
    if (rt.nodes[e].state == State::Check) {
      // Passing `index` as stop keeps the check from refreshing the node this call is refreshing
      // itself.
      check_in_own_batch(rt, e, index);
    } else if (rt.nodes[e].state == State::Dirty && rt.nodes[e].kind != Kind::Free) {
      clean_script_node(rt, e);
      run_script_node(rt, e, rt.batch);
    }
  }
}

void check_script_sources(ScriptReactiveRuntime& rt, uint32_t index, uint32_t stop) {
  // Set to Clean before the checks so that a source changing during them notifies this node and
  // re-marks it Dirty.
  rt.nodes[index].state = State::Clean;
  for (size_t k = 0; k < rt.nodes[index].sources.size(); ++k) {
    uint32_t s = rt.nodes[index].sources[k].node;
    const auto& src = rt.nodes[s];
    // Only memo sources are checked here; a signal's write marks its subscribers Dirty directly.
    if (src.kind != Kind::Memo) continue;
    if (src.state == State::Check) {
      check_script_sources(rt, s, stop);
    } else if (src.state == State::Dirty && s != stop && (!src.last_run || *src.last_run < rt.batch)) {
      refresh_script_node(rt, s);
    }
  }
}

bool open_script_batch(ScriptReactiveRuntime& rt) {
  // An existing effect queue means an outer batch is open; the result tells the closer not to
  // flush effects. Every open advances the batch number.
  bool nested = rt.effect_queue.has_value();
  if (!rt.memo_queue) rt.memo_queue.emplace();
  if (!rt.effect_queue) rt.effect_queue.emplace();
  ++rt.batch;
  return nested;
}

void drain_script_memo_queue(ScriptReactiveRuntime& rt) {
  // Iterates by position, because refreshes can append to the queue, and stops as soon as the run
  // limit is hit.
  for (size_t pos = 0; rt.memo_queue && pos < rt.memo_queue->size(); ++pos) {
    uint32_t index = (*rt.memo_queue)[pos];
    if (!count_run(rt)) break;
    refresh_script_node(rt, index);
  }
  rt.memo_queue.reset();
}

void flush_script_effects(ScriptReactiveRuntime& rt, bool nested) {
  drain_script_memo_queue(rt);
  // A nested batch only drains memos; its effects wait for the outermost flush.
  if (nested) return;
  while (!tripped(rt)) {
    // Each round takes the queued nodes, starts fresh queues and a new batch number, refreshes
    // non-effects before effects, then drains the memos they queued. Rounds repeat until no
    // effects are queued or the limit trips.
    auto taken = std::move(rt.effect_queue);
    rt.effect_queue.reset();
    if (!taken || taken->empty()) break;
    rt.memo_queue.emplace();
    rt.effect_queue.emplace();
    ++rt.batch;
    for (bool effects : {false, true}) {
      for (uint32_t index : *taken) {
        if (tripped(rt)) break;
        if ((rt.nodes[index].kind == Kind::Effect) != effects) continue;
        if (!count_run(rt)) break;
        refresh_script_node(rt, index);
      }
    }
    if (tripped(rt)) {
      rt.memo_queue.reset();
      rt.effect_queue.reset();
      break;
    }
    drain_script_memo_queue(rt);
  }
  // The run count applies to one outermost flush and starts again at zero for the next one.
  reset_script_run_count(rt);
}

JSValue run_script_batch(ScriptReactiveRuntime& rt, JSValueConst fn) {
  JSValue result = JS_UNDEFINED;
  in_script_batch(rt, [&] {
    result = JS_Call(rt.ctx, fn, JS_UNDEFINED, 0, nullptr);
    // Taken at once: the flush below may run code that throws too.
    if (JS_IsException(result)) set_script_pending_error(rt, JS_GetException(rt.ctx));
  });
  // On a throw, this is the exception marker, and the error has already been moved to the pending
  // error.
  return result;
}

}  // namespace qev_js::reactive
