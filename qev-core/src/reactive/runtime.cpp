/*
 * Implements the thread-local reactive runtime: a node arena with generation-checked slots, owner
 * trees with cleanups and context frames, and source/subscriber edges between nodes. A write is
 * compared by the node's equality mode; its direct readers are then marked Dirty and deeper
 * readers Check, with memos queued on the refresh queue and other computations on the
 * pending-effects list. flush_effects drains memos first, then runs non-effects and effects in
 * passes until nothing is pending. A batch counter stamps each run so stale and nested runs can be
 * told apart, and a run counter ends a runaway flush past kRunLimit. Node references are fetched
 * again after any step that can run user code, because the arena vector may grow and move.
 */
#include "qev-core/src/reactive/runtime.h"

#include <fmt/format.h>

#include "winlayer/src/fatal.h"
#include "winlayer/src/log.h"

namespace qev_core::reactive {

namespace {

// The runtime this thread works with. It is set and swapped by the functions below and is not
// owned here.
thread_local ReactiveRuntime* t_runtime = nullptr;

ReactiveRuntime& rt() { return reactive_runtime_or_panic(); }

bool is_computation_kind(NodeKind k) {
  return k == NodeKind::Memo || k == NodeKind::Computation || k == NodeKind::Effect;
}

// Cap on recycled index lists kept for reuse; lists given back beyond it are freed.
constexpr std::size_t kMaxSpareLists = 32;

// Hands out a recycled list (empty but with capacity), or a fresh empty list when none is kept.
std::vector<std::uint32_t> take_spare(ReactiveRuntime& r) {
  if (r.spare_lists.empty()) return {};
  std::vector<std::uint32_t> v = std::move(r.spare_lists.back());
  r.spare_lists.pop_back();
  v.clear();
  return v;
}

void give_spare(ReactiveRuntime& r, std::vector<std::uint32_t>&& v) {
  v.clear();
  if (v.capacity() != 0 && r.spare_lists.size() < kMaxSpareLists) r.spare_lists.push_back(std::move(v));
}

void open_list(WorkList& l) {
  l.present = true;
  l.items.clear();
}

void close_list(WorkList& l) {
  l.present = false;
  l.items.clear();
}

// Memos wait on the refresh queue, everything else on the pending-effects list.
void queue_node(ReactiveRuntime& r, std::uint32_t index, NodeKind kind) {
  WorkList& l = kind == NodeKind::Memo ? r.refresh_queue : r.pending_effects;
  if (!l.present) open_list(l);
  l.items.push_back(index);
}

// Removes the partner of edge `e`, which was just taken off the end of one side of a node:
// `side` is the list on the other node that holds the partner, `mirror` the list on the
// third node whose back index must follow the edge that moves into the partner's place.
void remove_partner(ReactiveRuntime& r, Edge e, std::vector<Edge> ReactiveNode::*side,
                    std::vector<Edge> ReactiveNode::*mirror) {
  std::vector<Edge>& list = node_at(r, e.node).*side;
  if (list.empty()) return;
  Edge last = list.back();
  list.pop_back();
  // Swap-remove. Example: the partner sits at e.back = 1 in [a, p, c, d]. d is popped and written
  // into slot 1, and d's own partner on the third node gets its back index set to 1. When the
  // partner was the last entry, nothing moves.
  if (e.back < list.size()) {
    list[e.back] = last;
    (node_at(r, last.node).*mirror)[last.back].back = e.back;
  }
}

// Takes the last entry off one of a node's lists, looked up afresh: lists are emptied from
// their end, and each step may run foreign code that changes them.
template <class T>
std::optional<T> pop_last(std::uint32_t index, std::vector<T> ReactiveNode::*list) {
  std::vector<T>& v = node_at(rt(), index).*list;
  if (v.empty()) return std::nullopt;
  // Moved out before the pop; the list may be a different vector by the next call.
  std::optional<T> last(std::move(v.back()));
  v.pop_back();
  return last;
}

// Ends a runaway flush: reopening the refresh queue clears the memos queued on it, and closing the
// pending list drops the queued effects. In run_pass each later entry of the same pass counts past
// the limit again and reports again.
void trip_run_limit(ReactiveRuntime& r) {
  open_list(r.refresh_queue);
  close_list(r.pending_effects);
  report_runaway_flush();
}

// One pass of a flush step over the taken list: the non-effects, or the effects.
void run_pass(const std::vector<std::uint32_t>& taken, bool effects) {
  for (std::uint32_t index : taken) {
    ReactiveRuntime& r = rt();
    // run_pass is called once for non-effects and once for effects, so every non-effect in the
    // taken list runs before any effect.
    if ((node_at(r, index).kind == NodeKind::Effect) != effects) continue;
    r.runs += 1;
    if (r.runs <= kRunLimit)
      refresh_node(index);
    else
      trip_run_limit(r);
  }
}

// Brings a node in Check up to date in a propagation of its own, with the refresh queue in
// progress set aside meanwhile.
void check_in_own_propagation(std::uint32_t index, std::uint32_t skip) {
  ReactiveRuntime& r = rt();
  // The outer queue is set aside and a fresh open one installed, so memos queued while checking
  // drain here and not in the outer pass. The batch bump makes runs in here count as newer.
  WorkList aside = std::move(r.refresh_queue);
  r.refresh_queue = WorkList{true, take_spare(r)};
  bool was_open = r.pending_effects.present;
  if (!was_open) open_list(r.pending_effects);
  r.batch += 1;
  check_sources(index, skip);
  // If pending effects was already open, this only drains the fresh refresh queue; otherwise it
  // also runs the effects queued during the check.
  flush_effects(was_open);
  ReactiveRuntime& r2 = rt();
  give_spare(r2, std::move(r2.refresh_queue.items));
  r2.refresh_queue = std::move(aside);
}

// Puts the saved owner and observer back if the scope is left while still armed; run_compute
// disarms it once it restores them itself.
struct OwnerRestoreOnUnwind {
  SavedOwner saved;
  bool armed = true;
  ~OwnerRestoreOnUnwind() {
    if (armed) restore_owner_quietly(saved);
  }
};

// Disposes with the observer cleared, as the disposal of a scope by its handle does.
void dispose_untracked(std::uint32_t index) {
  ReactiveRuntime& r = rt();
  std::uint32_t observer = r.observer;
  // Cleared so that reads made by cleanups during disposal record no edges to an outer observer.
  r.observer = kNoNode;
  struct PutBack {
    std::uint32_t observer;
    ~PutBack() {
      if (ReactiveRuntime* x = reactive_runtime_tls_slot()) x->observer = observer;
    }
  } put_back{observer};
  dispose_node(index);
}

}  // namespace

// ---- Reaching the runtime -------------------------------------------------------------

std::unique_ptr<ReactiveRuntime> reactive_runtime_new() { return std::make_unique<ReactiveRuntime>(); }

// Returned by reference so callers can install or clear the thread's runtime through it.
ReactiveRuntime*& reactive_runtime_tls_slot() { return t_runtime; }

ReactiveRuntime& reactive_runtime_or_panic() {
  ReactiveRuntime* r = t_runtime;
  if (!r) winlayer::fatal(std::string(kNoRuntimeMessage));
  return *r;
}

// Returns the runtime that was current, so the caller can put it back.
ReactiveRuntime* reactive_runtime_swap_current(ReactiveRuntime* r) { return std::exchange(t_runtime, r); }

void reactive_runtime_set_current(ReactiveRuntime* r) { t_runtime = r; }

void node_index_out_of_range(std::uint32_t index, std::size_t size) {
  winlayer::fatal(fmt::format("index out of range: the index is {} but the node arena holds {} nodes", index, size));
}

// ---- Arena ------------------------------------------------------------------------------

std::uint32_t alloc_node(ReactiveRuntime& r, NodeKind kind) {
  // Freed slots are reused, the most recently freed first.
  if (!r.free_slots.empty()) {
    std::uint32_t index = r.free_slots.back();
    r.free_slots.pop_back();
    ReactiveNode& n = node_at(r, index);
    // The generation grows with each reuse, so handles to the slot's earlier node stop matching.
    // On wrap-around it goes to 1, skipping 0.
    std::uint32_t generation = n.generation + 1;
    if (generation == 0) generation = 1;
    ReactiveNode old = std::move(n);
    n = ReactiveNode{};
    n.generation = generation;
    n.kind = kind;
    return index;  // `old` is released here, after the slot is set up
  }
  // kDisposedOwner is a marker index, so the arena must stop before it and never hand it out as a
  // node.
  if (r.nodes.size() >= kDisposedOwner) winlayer::fatal("the node arena is full");
  std::uint32_t index = static_cast<std::uint32_t>(r.nodes.size());
  r.nodes.emplace_back();
  r.nodes.back().kind = kind;
  return index;
}

void release_reactive_node(ReactiveNode& node) {
  // Moved out first, so the old contents are destroyed only after the slot holds a default node.
  ReactiveNode old = std::move(node);
  node = ReactiveNode{};
}

// ---- Owners, cleanups, disposal, context ------------------------------------------------

std::uint32_t new_scope() {
  ReactiveRuntime& r = rt();
  std::uint32_t owner = r.owner;
  // Under a disposed owner no node is made, and the marker itself is returned.
  if (owner == kDisposedOwner) return kDisposedOwner;
  std::uint32_t index = alloc_node(r, NodeKind::Scope);
  // The scope shares the owner's context chain, so lookups from inside see everything provided
  // above. The scope is not added to the owner's children here, so clean_node of the owner does
  // not dispose it.
  ContextRef context = is_node_index(owner) ? node_at(r, owner).context : nullptr;
  ReactiveNode& n = node_at(r, index);
  n.owner = owner;
  n.context = std::move(context);
  return index;
}

void clean_node(std::uint32_t index) {
  // Order: sources are detached first, so this node gets no more notifications; then children are
  // disposed, newest first; then cleanups run, newest first. Each item is taken afresh because
  // each step may run user code. Subscribers are kept, so readers keep their edges across a rerun.
  while (auto e = pop_last(index, &ReactiveNode::sources))
    remove_partner(rt(), *e, &ReactiveNode::subscribers, &ReactiveNode::sources);
  // The stored generation is compared so that a slot reused after the child was freed is not
  // disposed in its place.
  while (auto child = pop_last(index, &ReactiveNode::children))
    if (node_at(rt(), child->index).generation == child->generation) dispose_node(child->index);
  while (auto cleanup = pop_last(index, &ReactiveNode::cleanups)) cleanup->call_once();
  node_at(rt(), index).state = NodeState::Clean;
}

void dispose_node(std::uint32_t index) {
  // Marker and no-node indices are ignored, and a second dispose of the same node is a no-op.
  if (!is_node_index(index)) return;
  std::uint32_t generation;
  {
    ReactiveRuntime& r = rt();
    const ReactiveNode& n = node_at(r, index);
    if (n.disposed) return;
    generation = n.generation;
    // If the node is the current owner, the owner becomes the disposed marker, so signals and
    // computations made later in that run are disposed at once.
    if (r.owner == index) r.owner = kDisposedOwner;
  }
  clean_node(index);
  // A cleanup may have disposed this node itself (and its slot may hold a new node now):
  // freeing the slot twice would hand it to two nodes.
  if (const ReactiveNode& n = node_at(rt(), index); n.disposed || n.generation != generation) return;
  while (auto e = pop_last(index, &ReactiveNode::subscribers))
    remove_partner(rt(), *e, &ReactiveNode::sources, &ReactiveNode::subscribers);
  ReactiveRuntime& r = rt();
  ReactiveNode& n = node_at(r, index);
  n.disposed = true;
  n.state = NodeState::Clean;
  ContextRef context = std::move(n.context);
  ComputeFn compute = std::move(n.compute);
  Value value;
  // A node kept after disposal keeps its slot, kind and value, marked disposed, so its last value
  // can still be read; its slot is never returned to free_slots.
  if (!n.keep_after_dispose) {
    n.equality = EqualityMode::SamePointer;
    n.equality_fn = nullptr;
    value = std::move(n.value);
    n.kind = NodeKind::Free;
    r.free_slots.push_back(index);
  }
  // Released after the slot is settled: a release may re-enter the runtime.
  value.reset();
  compute.reset();
  context.reset();
}

void reactive_on_cleanup(OnceFn cleanup) {
  ReactiveRuntime& r = rt();
  std::uint32_t owner = r.owner;
  // Under a live owner the cleanup waits for that owner's clean or disposal. Under the disposed
  // marker it runs at once, because that owner's cleanups have already run.
  if (is_node_index(owner))
    node_at(r, owner).cleanups.push_back(std::move(cleanup));
  else if (owner == kDisposedOwner)
    cleanup.call_once();
  // With no owner the closure is released unrun.
}

void provide_context(TypeId type_id, Value value) {
  ReactiveRuntime& r = rt();
  std::uint32_t owner = r.owner;
  if (!is_node_index(owner)) return;  // nothing stored; the value is released
  ReactiveNode& n = node_at(r, owner);
  // Frames form a linked chain: the new frame points at the owner's current chain, so the newest
  // provision of a type shadows older ones. Nodes made earlier keep the chain they captured at
  // creation.
  auto frame = std::make_shared<ContextFrame>(ContextFrame{n.context, type_id, std::move(value)});
  ContextRef old = std::exchange(node_at(rt(), owner).context, std::move(frame));
}

Value lookup_context_value(TypeId type_id) {
  ReactiveRuntime& r = rt();
  std::uint32_t owner = r.owner;
  if (!is_node_index(owner)) return {};
  // Walks from the newest frame to the oldest and returns the first frame with this type id,
  // whatever type its value holds.
  for (const ContextFrame* f = node_at(r, owner).context.get(); f; f = f->parent.get())
    if (f->type_id == type_id) return f->value;
  return {};
}

// ---- Writes, marking, flush -------------------------------------------------------------

bool value_truthiness(const Value& value) {
  // Empty is false, a bool is its own value, and any other value is true (an integer 0 included).
  if (!value) return false;
  if (const bool* b = value.get<bool>()) return *b;
  return true;
}

bool equal_by_function(EqualityFn fn, const Value& previous, const Value& next) {
  // Returns whether the value changed, not whether it is equal. An empty value on either side
  // counts as a change unless both are empty, a missing function always counts as a change, and
  // otherwise it is a change when fn reports the values unequal.
  if (!previous) return static_cast<bool>(next);
  if (!next) return true;
  if (!fn) return true;
  return !fn(previous, next);
}

void set_and_notify(std::uint32_t index, Value value) {
  bool changed = true;
  {
    ReactiveNode& n = node_at(rt(), index);
    switch (n.equality) {
      case EqualityMode::SamePointer:
        // Changed unless both Values share one storage block, so an equal copy held in a new block
        // still counts as a change.
        changed = !n.value.same_block(value);
        break;
      case EqualityMode::Always:
        changed = true;
        break;
      case EqualityMode::Truthiness:
        // Only a flip of truthiness counts: 1 → 2 is no change, 1 → false is.
        changed = value_truthiness(n.value) != value_truthiness(value);
        break;
      case EqualityMode::Function: {
        EqualityFn fn = n.equality_fn;
        // Copies are taken so that no node reference is held while the user function runs.
        Value previous = n.value;
        changed = equal_by_function(fn, previous, value);
        break;
      }
    }
  }
  if (!changed) return;
  {
    // The old value is released in its own block, before the node is fetched again.
    Value old = std::exchange(node_at(rt(), index).value, std::move(value));
  }
  ReactiveRuntime& r = rt();
  if (node_at(r, index).subscribers.empty()) return;
  // Already inside a propagation: only mark, and the enclosing flush runs what was queued.
  if (r.refresh_queue.present) {
    notify_subscribers(index);
    return;
  }
  // Otherwise the write starts its own propagation. Pending effects run here only if their list
  // was not already open; an enclosing batch that opened it runs them when it leaves.
  open_list(r.refresh_queue);
  bool was_open = r.pending_effects.present;
  if (!was_open) open_list(r.pending_effects);
  r.batch += 1;
  notify_subscribers(index);
  flush_effects(was_open);
}

// Marks and queues the readers of `index`. Direct readers of a changed node become Dirty;
// further downstream, the clean ones become Check. A node is queued when it leaves Clean.
static void mark_subscribers(std::uint32_t index, bool direct) {
  // Indexed, with the node fetched again each step, instead of iterating over a reference held
  // across the loop.
  for (std::size_t k = 0;; ++k) {
    ReactiveRuntime& r = rt();
    ReactiveNode& n = node_at(r, index);
    if (k >= n.subscribers.size()) break;
    std::uint32_t s = n.subscribers[k].node;
    ReactiveNode& sn = node_at(r, s);
    // In the deep pass, a reader already Check or Dirty was queued and marked downstream before,
    // so it is skipped; this also keeps the recursion from revisiting nodes.
    if (sn.disposed || (!direct && sn.state != NodeState::Clean)) continue;
    // Example: signal A → memo B → effect C. Writing A queues the Clean B on the refresh queue,
    // the recursion marks C Check and queues it on pending effects, and then B becomes Dirty. A
    // direct reader that was already Check becomes Dirty without being queued again.
    if (sn.state == NodeState::Clean) {
      if (!direct) sn.state = NodeState::Check;
      queue_node(r, s, sn.kind);
      if (!sn.subscribers.empty()) mark_subscribers(s, false);
    }
    if (direct) node_at(rt(), s).state = NodeState::Dirty;
  }
}

void notify_subscribers(std::uint32_t index) { mark_subscribers(index, true); }

void mark_dependents_dirty(std::uint32_t index) { mark_subscribers(index, false); }

void flush_effects(bool nested) {
  // Memos are drained first, whether or not this flush is nested.
  drain_refresh_queue();
  // Nested: the pending effects belong to an enclosing batch and are left for it.
  if (nested) return;
  for (;;) {
    ReactiveRuntime& r = rt();
    bool was_present = r.pending_effects.present;
    // Takes the whole pending list and closes it. A closed or empty list ends the flush.
    std::vector<std::uint32_t> taken = std::exchange(r.pending_effects.items, take_spare(r));
    r.pending_effects.present = false;
    if (!was_present || taken.empty()) {
      give_spare(r, std::move(taken));
      break;
    }
    // Each pass opens fresh lists and bumps the batch, so effects queued while running go to the
    // next pass; memos marked during the pass are drained at its end.
    open_list(r.refresh_queue);
    open_list(r.pending_effects);
    r.batch += 1;
    run_pass(taken, false);
    run_pass(taken, true);
    drain_refresh_queue();
    give_spare(rt(), std::move(taken));
  }
  // Reset only when the whole flush ends, so kRunLimit bounds the total number of runs of one
  // flush.
  rt().runs = 0;
}

void drain_refresh_queue() {
  // Memos queued during the drain are appended and picked up as pos advances. Closing the queue at
  // the end clears it.
  for (std::size_t pos = 0;; ++pos) {
    ReactiveRuntime& r = rt();
    if (!r.refresh_queue.present || pos >= r.refresh_queue.items.size()) break;
    r.runs += 1;
    if (r.runs > kRunLimit) {
      trip_run_limit(r);
      break;
    }
    refresh_node(r.refresh_queue.items[pos]);
  }
  close_list(rt().refresh_queue);
}

void report_runaway_flush() {
  rt().runaway_reported = true;
  QEV_LOG_IN(winlayer::log::Level::Error, "js", "qev_core::element::reactive", "{}", kRunawayMessage);
}

// ---- Computations -----------------------------------------------------------------------

std::uint32_t create_computation(NodeKind kind, ComputeFn compute, Value initial) {
  // The node starts Dirty and is not run here. Under a live owner it becomes that owner's child,
  // with its generation recorded; otherwise its owner is kNoNode and it belongs to nobody.
  ReactiveRuntime& r = rt();
  std::uint32_t index = alloc_node(r, kind);
  std::uint32_t owner = r.owner;
  bool owned = is_node_index(owner);
  ContextRef context = owned ? node_at(r, owner).context : nullptr;
  ReactiveNode& n = node_at(r, index);
  n.compute = std::move(compute);
  n.value = std::move(initial);
  n.state = NodeState::Dirty;
  n.owner = owned ? owner : kNoNode;
  n.context = std::move(context);
  if (owned) {
    std::uint32_t generation = n.generation;
    node_at(r, owner).children.push_back({index, generation});
  }
  return index;
}

std::uint32_t create_memo_node(ComputeFn compute, Value initial, EqualityMode mode, EqualityFn fn,
                               bool keep_after_dispose) {
  // The owner is read before creation. Under the disposed marker the memo is disposed without ever
  // running, but its index is still returned.
  std::uint32_t owner = rt().owner;
  std::uint32_t index = create_computation(NodeKind::Memo, std::move(compute), std::move(initial));
  ReactiveNode& n = node_at(rt(), index);
  n.equality = mode;
  n.equality_fn = fn;
  n.keep_after_dispose = keep_after_dispose;
  if (owner == kDisposedOwner)
    dispose_node(index);
  else
    run_node(index);
  return index;
}

std::uint32_t create_and_run_computation(NodeKind kind, ComputeFn compute, Value initial) {
  std::uint32_t owner = rt().owner;
  std::uint32_t index = create_computation(kind, std::move(compute), std::move(initial));
  if (owner == kDisposedOwner) {
    dispose_node(index);
    return index;
  }
  ReactiveRuntime& r = rt();
  // An effect made while the pending list is open waits for that flush instead of running now.
  if (kind == NodeKind::Effect && r.pending_effects.present) {
    r.pending_effects.items.push_back(index);
    return index;
  }
  run_node(index);
  return index;
}

void run_node(std::uint32_t index) {
  {
    ReactiveNode& n = node_at(rt(), index);
    if (n.disposed || n.kind == NodeKind::Free) return;
  }
  // Sources, children and cleanups are dropped first, so the rerun records its dependencies from
  // scratch.
  clean_node(index);
  run_compute(index, rt().batch);
}

// Turns the thrown object into text; a null C string and any other thrown type become "a panic".
std::string failure_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("a panic");
  } catch (...) {
    return "a panic";
  }
}

void record_failure(std::uint32_t node, std::string message) {
  rt().failures.push_back(Failure{node, std::move(message)});
}

void run_compute(std::uint32_t index, std::uint64_t batch) {
  ComputeFn compute;
  Value previous;
  std::uint32_t generation;
  {
    // The compute function and the previous value are copied out, so no node reference is held
    // while user code runs. The generation is kept to detect a slot reused meanwhile.
    ReactiveNode& n = node_at(rt(), index);
    if (!n.compute) return;
    compute = n.compute;
    previous = n.value;
    generation = n.generation;
  }
  // The node becomes both owner and observer: what it creates becomes its children, and what it
  // reads becomes its sources.
  OwnerRestoreOnUnwind restore{enter_owner(index, index)};
  Value result;
  bool completed = true;
  try {
    result = compute->run(previous);
  } catch (...) {
    completed = false;
    std::string message = failure_message(std::current_exception());
    // Recorded under the current owner, which is this node, or the disposed marker if the node was
    // disposed during its own run.
    record_failure(rt().owner, std::move(message));
  }
  compute.reset();
  previous.reset();
  restore.armed = false;
  restore_owner(restore.saved);

  ReactiveNode& n = node_at(rt(), index);
  // A node disposed meanwhile, or whose slot now holds another node, takes no result.
  if (n.disposed || n.kind == NodeKind::Free || n.generation != generation) return;
  if (completed) {
    // A run with a later batch stamp that already finished (a nested run) makes this older result
    // drop. A newer run that failed does not block it.
    if (n.last_run && *n.last_run > batch && !n.last_run_failed) return;  // a nested run was newer
    // Only a memo that has run before notifies its readers; the first result of any node is stored
    // silently.
    bool notify = n.kind == NodeKind::Memo && n.last_run.has_value();
    n.last_run = batch;
    n.last_run_failed = false;
    if (notify) {
      set_and_notify(index, std::move(result));
    } else {
      Value old = std::exchange(n.value, std::move(result));
    }
    return;
  }
  // A failed memo stays Dirty, so the next read or refresh retries it, and the children made in
  // the failed run are disposed.
  if (n.kind == NodeKind::Memo) {
    n.state = NodeState::Dirty;
    std::vector<ChildRef> children = std::move(n.children);
    n.children.clear();
    for (const ChildRef& child : children)
      if (node_at(rt(), child.index).generation == child.generation) dispose_node(child.index);
  }
  ReactiveNode& m = node_at(rt(), index);
  if (m.generation != generation || m.kind == NodeKind::Free) return;
  // Stamped one past the batch. Example: a failure in batch 5 is stamped 6, so check_sources skips
  // the memo in batches 5 and 6; from batch 7 a check refreshes it again.
  m.last_run = batch + 1;
  m.last_run_failed = true;
}

void refresh_node(std::uint32_t index) {
  {
    ReactiveNode& n = node_at(rt(), index);
    // Clean, disposed and non-computation nodes (signals, scopes) are left as they are.
    if (n.state == NodeState::Clean || n.disposed || !is_computation_kind(n.kind)) return;
    if (n.state == NodeState::Check) {
      // A Check node only checks its sources. If a source's new value differs, notify marks this
      // node Dirty and queues it again.
      check_sources(index, kNoNode);
      return;
    }
  }
  ReactiveRuntime& r = rt();
  std::uint64_t batch = r.batch;
  // Stale owners run first, outermost first. Usually there is none, and then the walk takes
  // no list.
  std::vector<std::uint32_t> owners;
  // Walks up through the owners until one has already run in this batch, collecting owners that
  // are stale computations. Running an owner first may dispose this node, which bring_up_to_date
  // then skips.
  for (std::uint32_t o = node_at(r, index).owner; is_node_index(o);) {
    const ReactiveNode& on = node_at(r, o);
    if (on.last_run && *on.last_run >= batch) break;
    if (on.state != NodeState::Clean && is_computation_kind(on.kind)) {
      if (owners.empty()) owners = take_spare(r);
      owners.push_back(o);
    }
    o = on.owner;
  }
  auto bring_up_to_date = [index](std::uint32_t s) {
    ReactiveNode& sn = node_at(rt(), s);
    if (sn.disposed) return;  // an owner that ran before may have disposed it
    if (sn.state == NodeState::Check) {
      // skip = index keeps the owner's check from refreshing this node when it is found among the
      // owner's sources.
      check_in_own_propagation(s, index);
    } else if (sn.state == NodeState::Dirty && sn.kind != NodeKind::Free) {
      clean_node(s);
      run_compute(s, rt().batch);
    }
  };
  // Reverse order, so the outermost owner runs first.
  for (std::size_t k = owners.size(); k-- > 0;) bring_up_to_date(owners[k]);
  bring_up_to_date(index);
  if (!owners.empty()) give_spare(rt(), std::move(owners));
}

void check_sources(std::uint32_t index, std::uint32_t skip) {
  // Set Clean up front; a source rerun whose value changed marks this node Dirty again through
  // notify.
  node_at(rt(), index).state = NodeState::Clean;
  for (std::size_t k = 0;; ++k) {
    ReactiveRuntime& r = rt();
    ReactiveNode& n = node_at(r, index);
    if (k >= n.sources.size()) break;
    std::uint32_t s = n.sources[k].node;
    ReactiveNode& sn = node_at(r, s);
    // Only memos can be stale; signals always hold their current value.
    if (sn.kind != NodeKind::Memo) continue;
    // A Dirty memo is refreshed unless it is skip, or has already run (or failed) with a stamp at
    // or past this batch.
    if (sn.state == NodeState::Check)
      check_sources(s, skip);
    else if (sn.state == NodeState::Dirty && s != skip && (!sn.last_run || *sn.last_run < r.batch))
      refresh_node(s);
  }
}

// ---- Entry points -----------------------------------------------------------------------

NodeHandle create_signal_node(Value value, EqualityMode mode, EqualityFn fn) {
  ReactiveRuntime& r = rt();
  std::uint32_t index = alloc_node(r, NodeKind::Signal);
  std::uint32_t owner = r.owner;
  ReactiveNode& n = node_at(r, index);
  n.value = std::move(value);
  n.equality = mode;
  n.equality_fn = fn;
  std::uint32_t generation = n.generation;
  if (is_node_index(owner)) {
    n.owner = owner;
    node_at(r, owner).children.push_back({index, generation});
  } else if (owner == kDisposedOwner) {
    // Under the disposed marker the signal is disposed at once; the handle is returned anyway.
    dispose_node(index);
  }
  return NodeHandle{index, generation};
}

Value reactive_read_value(std::uint32_t index, bool track) {
  if (track) {
    ReactiveNode& n = node_at(rt(), index);
    // A tracked read first brings a stale memo up to date: a Dirty one reruns, a Check one
    // verifies its sources in a propagation of its own. An untracked read returns the stored value
    // as it is.
    if (n.kind == NodeKind::Memo && !n.disposed) {
      if (n.state == NodeState::Dirty)
        run_node(index);
      else if (n.state == NodeState::Check)
        check_in_own_propagation(index, kNoNode);
    }
    ReactiveRuntime& r = rt();
    std::uint32_t observer = r.observer;
    if (is_node_index(observer)) {
      ReactiveNode& o = node_at(r, observer);
      ReactiveNode& s = node_at(r, index);
      // Only the last source is compared, so consecutive reads of one node add one edge, while
      // reads of A, B, A add A twice.
      if (!o.disposed && !s.disposed && (o.sources.empty() || o.sources.back().node != index)) {
        auto p = static_cast<std::uint32_t>(o.sources.size());
        auto q = static_cast<std::uint32_t>(s.subscribers.size());
        // Each side stores the position of its partner on the other side (p and q), which
        // remove_partner relies on.
        o.sources.push_back({index, q});
        node_at(r, index).subscribers.push_back({observer, p});
      }
    }
  }
  const Value& v = node_at(rt(), index).value;
  if (!v) winlayer::fatal("a signal always holds a value");
  return v;
}

Value reactive_read_checked(NodeHandle h, std::string_view what, bool track, TypeId expected,
                            const std::source_location& loc) {
  Value v = reactive_read_value(reactive_node_expect_alive(h, what, loc), track);
  if (v.type() != expected) winlayer::fatal("a handle reads the type it was made with", loc);
  return v;
}

// A node kept after disposal still counts as alive here, because its kind is not Free.
bool reactive_node_alive(NodeHandle h) {
  ReactiveRuntime& r = rt();
  return h.index < r.nodes.size() && r.nodes[h.index].generation == h.generation &&
         r.nodes[h.index].kind != NodeKind::Free;
}

std::uint32_t reactive_node_expect_alive(NodeHandle h, std::string_view what, const std::source_location& loc) {
  if (!reactive_node_alive(h)) winlayer::fatal(fmt::format("{} {}", what, kAfterDisposal), loc);
  return h.index;
}

OptionalHandle node_handle_from_index(std::uint32_t index) {
  ReactiveRuntime& r = rt();
  // Not a liveness check: any other index gets its slot's current generation.
  if (index == kNoNode || index == kNoNodeAlt) return std::nullopt;
  if (index == kDisposedOwner) return NodeHandle{kDisposedOwner, 0};
  return NodeHandle{index, node_at(r, index).generation};
}

// The reverse direction: no handle gives kNoNode, and a stale, freed or disposed handle gives
// kDisposedOwner, so nodes created under it are disposed at once.
std::uint32_t reactive_owner_resolve(OptionalHandle handle) {
  if (!handle) return kNoNode;
  ReactiveRuntime& r = rt();
  if (handle->index >= r.nodes.size()) return kDisposedOwner;
  const ReactiveNode& n = r.nodes[handle->index];
  if (n.generation != handle->generation || n.kind == NodeKind::Free || n.disposed) return kDisposedOwner;
  return handle->index;
}

void dispose_scope_handle(OptionalHandle handle) {
  if (handle && reactive_node_alive(*handle)) dispose_untracked(handle->index);
}

void dispose_scope_and_resume_panic(OptionalHandle handle, std::exception_ptr failure) {
  dispose_scope_handle(handle);
  std::rethrow_exception(failure);
}

void queue_runtime_command(std::uint32_t id, Value command) {
  rt().commands.push_back(RuntimeCommand{id, std::move(command)});
}

OptionalHandle current_owner_handle() { return node_handle_from_index(rt().owner); }

// ---- Owner switch and batches -----------------------------------------------------------

SavedOwner enter_owner(std::uint32_t owner, std::uint32_t observer) {
  ReactiveRuntime& r = rt();
  SavedOwner saved{r.owner, 0, r.observer};
  // The owner's generation is saved too, so restore_owner can tell whether the owner was disposed
  // or its slot reused while away.
  if (is_node_index(saved.owner)) saved.generation = node_at(r, saved.owner).generation;
  r.owner = owner;
  r.observer = observer;
  return saved;
}

void restore_owner(const SavedOwner& saved) {
  ReactiveRuntime& r = rt();
  if (is_node_index(saved.owner)) {
    const ReactiveNode& n = node_at(r, saved.owner);
    // A saved owner that was disposed, or whose slot was reused, comes back as the disposed
    // marker.
    r.owner = (n.generation != saved.generation || n.disposed) ? kDisposedOwner : saved.owner;
  } else {
    r.owner = saved.owner;
  }
  r.observer = saved.observer;
}

void restore_owner_quietly(const SavedOwner& saved) noexcept {
  ReactiveRuntime* r = reactive_runtime_tls_slot();
  if (!r) return;
  if (is_node_index(saved.owner)) {
    // Bounds-checked, and without rt(), so it cannot stop from inside a destructor.
    bool live = saved.owner < r->nodes.size() && r->nodes[saved.owner].generation == saved.generation &&
                !r->nodes[saved.owner].disposed;
    r->owner = live ? saved.owner : kDisposedOwner;
  } else {
    r->owner = saved.owner;
  }
  r->observer = saved.observer;
}

BatchEntry enter_batch(bool propagate) {
  ReactiveRuntime& r = rt();
  // Already inside a propagation: the batch joins it, and leave_batch does nothing.
  if (r.refresh_queue.present) return {true, false};
  // With propagate false the refresh queue stays closed, so each write inside the batch drains its
  // memos at once, while effects wait in the open pending list until leave_batch.
  if (propagate) open_list(r.refresh_queue);
  bool was_open = r.pending_effects.present;
  if (!was_open) open_list(r.pending_effects);
  r.batch += 1;
  return {false, was_open};
}

void leave_batch(const BatchEntry& entry) {
  // Runs the pending effects only if this batch opened their list; otherwise it only drains memos.
  if (!entry.joined) flush_effects(entry.was_open);
}

}  // namespace qev_core::reactive
