/*
 * Implements the script side of the element tree. Node objects carry a NodeRecord that mirrors
 * their place: parent, ordered children, markers of reactive regions, and an optional child that
 * takes their children. Every tree edit is checked and mirrored there and, for real nodes,
 * recorded as a DomChange in the script state's change list, which dom_take_changes drains. Nodes
 * made by dom_create_node also enter the VmState node table, which is what record_by_id reads.
 * Element constructors, If, Context providers and error boundaries build on these, and
 * dom_state_setup must run first because it registers the classes the rest reads.
 */
#include "qev-js/src/dom/node.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "qev-js/src/dom.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/script_state.h"
#include "qev-js/src/state.h"
#include "qev-js/src/value.h"

namespace qev_js::dom {

namespace {

using namespace reactive;

// The kind given to text nodes made from string children.
inline constexpr uint8_t kTextNode = 16;

// Class ids are taken once per process and registered per runtime by new_class.
JSClassID node_class_id = 0, context_class_id = 0, each_rows_class_id = 0;

// One keyed row: the handle of the row's scope and an owned reference to its key, which the
// finalizer or disposer frees and the mark hook reports to the collector.
struct EachRow {
  NodeHandle scope;
  JSValue key;
};
using EachRowList = std::vector<EachRow>;

EachRowList* rows_of(JSValueConst v) { return static_cast<EachRowList*>(JS_GetOpaque(v, each_rows_class_id)); }

void each_rows_finalizer(JSRuntime* rt, JSValue val) {
  auto* rows = rows_of(val);
  if (!rows) return;
  for (auto& r : *rows) JS_FreeValueRT(rt, r.key);
  delete rows;
}

void each_rows_mark(JSRuntime* rt, JSValueConst val, JS_MarkFunc* mark) {
  if (auto* rows = rows_of(val))
    for (auto& r : *rows) JS_MarkValue(rt, r.key, mark);
}

// each_rows_dispose: data = the EachRows object.
JSValue each_rows_dispose(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  auto* rows = rows_of(data[0]);
  auto* rt = script_runtime(ctx);
  if (!rows || !rt) return JS_UNDEFINED;
  // The list is emptied first, so a later finalizer finds no keys to free a second time; only
  // scopes still live are disposed.
  EachRowList taken = std::exchange(*rows, {});
  for (auto& r : taken)
    if (rt->live(r.scope)) dispose_script_node_untracked(*rt, r.scope.index);
  for (auto& r : taken) JS_FreeValue(ctx, r.key);
  return JS_UNDEFINED;
}

// An entry of a child list: a node, or the place of a reactive region (a marker that only
// the script side knows; the engine never sees it).
struct ChildEntry {
  // Markers take ids from their own counter, so a marker and a node can share an id; the marker
  // flag, compared by operator==, tells them apart.
  uint32_t id;
  bool marker;
  bool operator==(const ChildEntry&) const = default;
};

// Where a node stands: its parent (0: none), the child that takes its children (0: none)
// and its children in order.
struct NodeRecord {
  uint32_t id;
  // The script owner current when the record was made, or kNoNode without a runtime.
  uint32_t owner;
  uint8_t kind;
  bool marker = false;
  uint32_t parent = 0;
  // When set, children inserted into this node go to this child instead (see resolve_slot_target).
  uint32_t target = 0;
  std::vector<ChildEntry> children{};
  ChildEntry entry() const { return {id, marker}; }
};

NodeRecord* record_of(JSValueConst v) { return static_cast<NodeRecord*>(JS_GetOpaque(v, node_class_id)); }

// The record of the node with that id; the node table keeps it alive.
NodeRecord* record_by_id(JSContext* ctx, uint32_t id) {
  Scoped obj(ctx, qev_js::dom_node_object(ctx, id));
  return record_of(obj);
}

void detach_record(JSContext* ctx, NodeRecord& child) {
  if (child.parent == 0) return;
  // Removes the child's entry from its parent's list; a parent no longer in the table is skipped,
  // and parent is cleared either way.
  if (NodeRecord* parent = record_by_id(ctx, child.parent)) std::erase(parent->children, child.entry());
  child.parent = 0;
}

// The first node from `at` on, skipping `moving` and markers: the anchor the engine sees.
std::optional<uint32_t> node_from(const std::vector<ChildEntry>& list, std::vector<ChildEntry>::const_iterator at,
                                  ChildEntry moving) {
  for (; at != list.end(); ++at)
    if (!at->marker && *at != moving) return at->id;
  return std::nullopt;
}

// A region's marker: a Node object outside the node table, with an id of its own series.
JSValue new_marker(JSContext* ctx) {
  auto* st = script_state(ctx);
  auto* rt = script_runtime(ctx);
  if (!st) return js_throw_internal_error(ctx, "the script DOM is not set up");
  JSValue obj = JS_NewObjectClass(ctx, int(node_class_id));
  if (JS_IsException(obj)) return obj;
  // Kind 0 and marker true; markers get no CreateNode change and are not in the node table, so
  // dom_node_id returns none for them.
  JS_SetOpaque(obj, new NodeRecord{++st->dom.marker_counter, rt ? rt->owner : kNoNode, 0, true});
  return obj;
}

struct ContextRecord {
  JSValue default_value = JS_UNDEFINED;
};

JSValueConst arg(int argc, JSValueConst* argv, int i) { return i < argc ? argv[i] : JS_UNDEFINED; }

void node_finalizer(JSRuntime*, JSValue val) { delete static_cast<NodeRecord*>(JS_GetOpaque(val, node_class_id)); }

void context_finalizer(JSRuntime* rt, JSValue val) {
  auto* rec = static_cast<ContextRecord*>(JS_GetOpaque(val, context_class_id));
  if (!rec) return;
  JS_FreeValueRT(rt, rec->default_value);
  delete rec;
}

void context_mark(JSRuntime* rt, JSValueConst val, JS_MarkFunc* mark) {
  if (auto* rec = static_cast<ContextRecord*>(JS_GetOpaque(val, context_class_id)))
    JS_MarkValue(rt, rec->default_value, mark);
}

// Context objects are callable: the call returns the value a Provider gives for this context in
// the current context chain, or else the default.
JSValue context_call(JSContext* ctx, JSValueConst func_obj, JSValueConst, int, JSValueConst*, int) {
  auto* rec = static_cast<ContextRecord*>(JS_GetOpaque(func_obj, context_class_id));
  if (!rec) return JS_UNDEFINED;
  if (auto* rt = script_runtime(ctx))
    if (auto v = lookup_script_context(*rt, current_script_context(*rt), func_obj)) return *v;
  return JS_DupValue(ctx, rec->default_value);
}

// ---- props ------------------------------------------------------------------------------

nlohmann::json prop_json(JSContext* ctx, JSValueConst v) {
  if (auto id = dom_node_id(ctx, v)) return {{"node", *id}};
  if (JS_IsFunction(ctx, v)) return "[function]";
  auto j = json_from_js(ctx, v);
  if (!j) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return nullptr;
  }
  return *j;
}

// True for names like "onPress": "on" followed by an ASCII capital. "on" and "once" are false.
bool is_handler_name(const std::string& name) {
  return name.size() > 2 && name[0] == 'o' && name[1] == 'n' && name[2] >= 'A' && name[2] <= 'Z';
}

// The body of a prop bound to a function: sends the function's value at each run.
JSValue prop_binding_body(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  JSValue v = JS_Call(ctx, data[2], JS_UNDEFINED, 0, nullptr);
  if (JS_IsException(v)) return v;
  Scoped held(ctx, v);
  auto name = js_value_to_string(ctx, data[1]).value_or("");
  if (!dom_set_node_prop(ctx, data[0], name, v)) return JS_EXCEPTION;
  return JS_UNDEFINED;
}

// Reads props[name] at call time, so getters on the props object are evaluated where the returned
// function is called, inside the computation.
JSValue getter_body(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  JSAtom atom = JS_ValueToAtom(ctx, data[1]);
  JSValue v = JS_GetProperty(ctx, data[0], atom);
  JS_FreeAtom(ctx, atom);
  return v;
}

// ---- children ---------------------------------------------------------------------------

struct Item {
  // Set for text that is still to become a text node; cleared by items_to_nodes.
  std::optional<std::string> text;
  JSValue node = JS_UNDEFINED;  // owned
};

class Items {
 public:
  explicit Items(JSContext* ctx) : ctx_(ctx) {}
  // Copying is disabled because the destructor frees every node reference it holds.
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() {
    for (auto& i : items) JS_FreeValue(ctx_, i.node);
  }
  std::vector<Item> items;

 private:
  JSContext* ctx_;
};

// Flattens children into text and node items in order: null, undefined and booleans are skipped,
// functions are called and their results flattened at the same depth, and objects that are neither
// nodes nor arrays are ignored. For example, ["a", [1, null], node] gives text "a", text "1" and
// the node.
bool flatten(JSContext* ctx, JSValueConst v, uint32_t depth, Items& out) {
  if (JS_IsNull(v) || JS_IsUndefined(v) || JS_IsBool(v)) return true;
  if (JS_IsString(v) || JS_IsNumber(v) || JS_IsBigInt(ctx, v)) {
    auto text = js_value_to_string(ctx, v);
    if (!text) return false;
    out.items.push_back({std::move(*text), JS_UNDEFINED});
    return true;
  }
  // Markers do not pass this test and fall through to be ignored.
  if (dom_node_id(ctx, v)) {
    out.items.push_back({std::nullopt, JS_DupValue(ctx, v)});
    return true;
  }
  if (JS_IsFunction(ctx, v)) {
    Scoped r(ctx, JS_Call(ctx, v, JS_UNDEFINED, 0, nullptr));
    return !r.is_exception() && flatten(ctx, r, depth, out);
  }
  if (JS_IsArray(ctx, v) <= 0) return true;
  // A top-level array is flattened at depth 0, so the limit counts levels of nesting.
  if (depth + 1 > kChildrenDepthLimit) {
    js_throw_type_error(ctx, "qev: children nested too deeply");
    return false;
  }
  int64_t len = 0;
  Scoped length(ctx, JS_GetPropertyStr(ctx, v, "length"));
  if (length.is_exception() || JS_ToInt64(ctx, &len, length) < 0) return false;
  for (int64_t i = 0; i < len; ++i) {
    Scoped e(ctx, JS_GetPropertyUint32(ctx, v, uint32_t(i)));
    if (e.is_exception() || !flatten(ctx, e, depth + 1, out)) return false;
  }
  return true;
}

JSValue new_text_node(JSContext* ctx, const std::string& text) {
  // The CreateText change is recorded before the object exists, so the engine learns of the node
  // before any insert that uses it.
  uint32_t id = take_node_id(*script_state(ctx));
  if (!dom_push_change(ctx, CreateText{id, text})) return JS_EXCEPTION;
  return dom_create_node(ctx, id, kTextNode);
}

// Turns text items into text nodes; false with an exception pending.
bool items_to_nodes(JSContext* ctx, Items& items) {
  for (auto& item : items.items) {
    if (!item.text) continue;
    JSValue node = new_text_node(ctx, *item.text);
    if (JS_IsException(node)) return false;
    item.node = node;
    item.text.reset();
  }
  return true;
}

// The insert step of a region: places the nodes `value` gives before the region's marker,
// removes those of its record that are no longer there and records the new ones.
bool region_insert(JSContext* ctx, JSValueConst parent, JSValueConst marker, JSValueConst value,
                   JSValueConst record) {
  // Flattening runs the child functions; when this runs inside a computation, reads they make
  // belong to it.
  Items items(ctx);
  if (!flatten(ctx, value, 0, items) || !items_to_nodes(ctx, items)) return false;
  int64_t old_len = 0;
  Scoped length(ctx, JS_GetPropertyStr(ctx, record, "length"));
  if (length.is_exception() || JS_ToInt64(ctx, &old_len, length) < 0) return false;
  for (int64_t i = 0; i < old_len; ++i) {
    Scoped old(ctx, JS_GetPropertyUint32(ctx, record, uint32_t(i)));
    bool kept = false;
    // Old and new nodes are compared by object identity, so a node that appears again is kept and
    // only moved.
    for (auto& item : items.items) kept = kept || JS_VALUE_GET_PTR(item.node) == JS_VALUE_GET_PTR(old.get());
    // Entries that are not real nodes are left alone; a failed removal stops the update with its
    // exception pending.
    if (!kept && dom_node_id(ctx, old) && !dom_remove_node(ctx, old)) return false;
  }
  // The record is emptied and refilled, so afterwards it holds exactly the nodes now rendered, in
  // order.
  if (JS_SetPropertyStr(ctx, record, "length", JS_NewInt32(ctx, 0)) < 0) return false;
  uint32_t k = 0;
  for (auto& item : items.items) {
    // Each node goes just before the marker, so for new items [X, Y] the parent list ends up ...,
    // X, Y, marker; kept nodes are detached and placed again, which applies a new order.
    if (!dom_insert_before(ctx, parent, item.node, marker)) return false;
    if (JS_SetPropertyUint32(ctx, record, k++, JS_DupValue(ctx, item.node)) < 0) return false;
  }
  return true;
}

// The step over an array of children that holds functions: data = parent, marker, array,
// record of current nodes. Functions in the array are called (and tracked) as it flattens.
JSValue array_children_step(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  return region_insert(ctx, data[0], data[1], data[2], data[3]) ? JS_UNDEFINED : JS_EXCEPTION;
}

// A nested computation with the same place (parent, marker, record) over `child`.
JSValue nested_computation(JSContext* ctx, JSCFunctionData* step, JSValue* data, JSValueConst child) {
  // Parent, marker and record are shared with the outer step; only the value changes.
  JSValue d[4] = {data[0], data[1], child, data[3]};
  JSValue body = JS_NewCFunctionData(ctx, step, 0, 0, 4, d);
  if (JS_IsException(body)) return JS_EXCEPTION;
  create_script_computation(*script_runtime(ctx), ScriptNodeKind::Eager, body, JS_UNDEFINED);
  return JS_UNDEFINED;
}

// An array of two or more children holding functions is copied, so that later changes to
// the script's array do not move the region; a new reference, or JS_EXCEPTION.
JSValue prepare_children_array(JSContext* ctx, JSValueConst array) {
  int64_t len = 0;
  Scoped length(ctx, JS_GetPropertyStr(ctx, array, "length"));
  if (length.is_exception() || JS_ToInt64(ctx, &len, length) < 0) return JS_EXCEPTION;
  // Arrays of zero or one element are used as they are, with a new reference.
  if (len < 2) return JS_DupValue(ctx, array);
  Scoped copy(ctx, JS_NewArray(ctx));
  if (copy.is_exception()) return JS_EXCEPTION;
  for (int64_t i = 0; i < len; ++i) {
    JSValue e = JS_GetPropertyUint32(ctx, array, uint32_t(i));
    // Elements are copied by reference, not deeply, so only the array's own order and length are
    // frozen.
    if (JS_IsException(e) || JS_SetPropertyInt64(ctx, copy, i, e) < 0) return JS_EXCEPTION;
  }
  return copy.release();
}

// lazy_child_thunk: data = parent, marker, child value, record of current nodes.
JSValue lazy_child_thunk(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  // Each run starts again from the original child value.
  JSValue value = JS_DupValue(ctx, data[2]);
  if (JS_IsFunction(ctx, value)) {
    JSValue r = JS_Call(ctx, value, JS_UNDEFINED, 0, nullptr);
    JS_FreeValue(ctx, value);
    if (JS_IsException(r)) return r;
    value = r;
    // A function giving a function: the inner one gets a computation of its own, so a
    // change it reads re-renders only that level.
    if (JS_IsFunction(ctx, value)) {
      Scoped inner(ctx, value);
      return nested_computation(ctx, lazy_child_thunk, data, inner);
    }
  }
  Scoped v(ctx, value);
  // An array holding functions gets its own nested computation over a copy, so this level calls no
  // more functions than the one it was given.
  if (JS_IsArray(ctx, v) > 0 && contains_function(ctx, v, 0)) {
    Scoped prepared(ctx, prepare_children_array(ctx, v));
    if (prepared.is_exception()) return JS_EXCEPTION;
    return nested_computation(ctx, array_children_step, data, prepared);
  }
  return region_insert(ctx, data[0], data[1], v, data[3]) ? JS_UNDEFINED : JS_EXCEPTION;
}

JSValue release_marker(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  // Markers never reach the engine, so leaving the list records no change.
  if (NodeRecord* marker = record_of(data[0])) detach_record(ctx, *marker);
  return JS_UNDEFINED;
}

// A region keeps its place through a marker in its parent's child list: whatever the
// region renders goes before it, so siblings inserted later stay after the region.
bool reactive_region(JSContext* ctx, JSValueConst parent, JSValueConst anchor, JSCFunctionData* step,
                     JSValueConst children) {
  Scoped marker(ctx, new_marker(ctx));
  // The marker is placed at the anchor; for a marker child, dom_insert_before records no change.
  if (marker.is_exception() || !dom_insert_before(ctx, parent, marker, anchor)) return false;
  Scoped record(ctx, JS_NewArray(ctx));
  if (record.is_exception()) return false;
  // JS_NewCFunctionData takes its own references to data, so the extra references to parent and
  // children are freed right after; marker and record stay owned by their Scoped holders.
  JSValue data[4] = {JS_DupValue(ctx, parent), marker.get(), JS_DupValue(ctx, children), record.get()};
  JSValue body = JS_NewCFunctionData(ctx, step, 0, 0, 4, data);
  JS_FreeValue(ctx, data[0]);
  JS_FreeValue(ctx, data[2]);
  if (JS_IsException(body)) return false;
  auto& rt = *script_runtime(ctx);
  // The computation is created before the cleanup, so its first run has placed the nodes by the
  // time the release is registered.
  create_script_computation(rt, ScriptNodeKind::Eager, body, JS_UNDEFINED);
  // The marker leaves its parent's list with the region's owner.
  JSValue release = JS_NewCFunctionData(ctx, release_marker, 0, 0, 1, &data[1]);
  if (JS_IsException(release)) return false;
  register_script_cleanup(rt, release);
  return true;
}

// ---- element constructors ------------------------------------------------------------

JSValue element_constructor(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  // data[0] is the element type name and data[1] tells whether the element takes children.
  JSValueConst props = arg(argc, argv, 0);
  auto name = js_value_to_string(ctx, data[0]);
  if (!name) return JS_EXCEPTION;
  auto kind = dom_node_kind_from_name(*name);
  // An unknown type yields undefined, not an exception.
  if (!kind) return JS_UNDEFINED;
  bool takes_children = JS_ToBool(ctx, data[1]) > 0;
  JSValue node = dom_new_node(ctx, *kind);
  if (JS_IsException(node)) return node;
  Scoped held(ctx, node);
  // When the element takes children, the children prop is left to the insert below.
  if (!dom_apply_element_props(ctx, node, props, takes_children)) return JS_EXCEPTION;
  if (takes_children) {
    // The getter is a function, so contains_function is true and children always render through a
    // reactive region with lazy_child_thunk, reading props.children at each run.
    Scoped getter(ctx, props_getter(ctx, props, "children"));
    if (getter.is_exception() || !dom_insert_children(ctx, node, getter, JS_UNDEFINED)) return JS_EXCEPTION;
  }
  return js_apply_signal_writes(ctx, held.release());
}

// ---- cond, context, error boundaries ---------------------------------------------------

JSValue cond_body(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  // data[0] is the memo of the condition, and data[1] and data[2] are the then and else branch
  // functions.
  Scoped when(ctx, JS_Call(ctx, data[0], JS_UNDEFINED, 0, nullptr));
  if (when.is_exception()) return JS_EXCEPTION;
  JSValueConst branch = JS_ToBool(ctx, when) > 0 ? data[1] : data[2];
  // A branch that is not a function renders nothing.
  if (!JS_IsFunction(ctx, branch)) return JS_UNDEFINED;
  return JS_Call(ctx, branch, JS_UNDEFINED, 0, nullptr);
}

// data[0] is the context object. The value and the children are read from the props before the
// scope is entered.
JSValue provider_fn(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  auto* rt = script_runtime(ctx);
  JSValueConst props = arg(argc, argv, 0);
  JSValue value = JS_IsObject(props) ? JS_GetPropertyStr(ctx, props, "value") : JS_UNDEFINED;
  if (JS_IsException(value)) return value;
  Scoped children(ctx, JS_IsObject(props) ? JS_GetPropertyStr(ctx, props, "children") : JS_UNDEFINED);
  if (children.is_exception()) {
    JS_FreeValue(ctx, value);
    return JS_EXCEPTION;
  }
  uint32_t scope = new_script_scope(*rt);
  SavedOwner saved = save_script_owner(*rt);
  // The observer is cleared so that reads while flattening the children are not tracked by an
  // enclosing computation; the owner becomes the new scope so that what the children create
  // belongs to it.
  uint32_t observer = std::exchange(rt->observer, kNoNode);
  rt->owner = scope;
  provide_script_context(*rt, JS_DupValue(ctx, data[0]), value);
  // provider_children: the children flattened into nodes, under the provider's scope.
  Items items(ctx);
  bool ok = flatten(ctx, children, 0, items) && items_to_nodes(ctx, items);
  rt->observer = observer;
  // Observer and owner are restored before either failure return, so an exception leaves the
  // runtime's current owner as it was.
  restore_script_owner(*rt, saved);
  if (!tie_scope_to_owner(ctx, scope)) return JS_EXCEPTION;
  if (!ok) return JS_EXCEPTION;
  JSValue array = JS_NewArray(ctx);
  uint32_t k = 0;
  // The result is a plain array of node references, one per rendered child; text children have
  // become text nodes.
  for (auto& item : items.items) JS_SetPropertyUint32(ctx, array, k++, JS_DupValue(ctx, item.node));
  return array;
}

JSValue boundary_children_body(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  // data[1] is the props object, so each run reads children afresh.
  Scoped children(ctx, JS_GetPropertyStr(ctx, data[1], "children"));
  if (children.is_exception()) return JS_EXCEPTION;
  Items items(ctx);
  if (!flatten(ctx, children, 0, items) || !items_to_nodes(ctx, items)) return JS_EXCEPTION;
  JSValue array = JS_NewArray(ctx);
  uint32_t k = 0;
  for (auto& item : items.items) JS_SetPropertyUint32(ctx, array, k++, JS_DupValue(ctx, item.node));
  return array;
}

// error_boundary_body: data = error signal, props.
JSValue error_boundary_body(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  Scoped error(ctx, JS_Call(ctx, data[0], JS_UNDEFINED, 0, nullptr));
  if (error.is_exception()) return JS_EXCEPTION;
  // An array in the error signal means a descendant failed, and element 0 is the error that is
  // passed to a fallback function. A fallback that is not a function is returned as it is.
  if (JS_IsArray(ctx, error) > 0) {
    Scoped first(ctx, JS_GetPropertyUint32(ctx, error, 0));
    Scoped fallback(ctx, JS_GetPropertyStr(ctx, data[1], "fallback"));
    if (fallback.is_exception()) return JS_EXCEPTION;
    if (JS_IsFunction(ctx, fallback)) {
      JSValueConst a[1] = {first.get()};
      return JS_Call(ctx, fallback, JS_UNDEFINED, 1, a);
    }
    return JS_DupValue(ctx, fallback);
  }
  // With no error, the children render inside a memo; data passes the signal and props on
  // unchanged.
  Scoped render(ctx, JS_NewCFunctionData(ctx, boundary_children_body, 0, 0, 2, data));
  if (render.is_exception()) return JS_EXCEPTION;
  return js_create_memo(ctx, render, false);
}

// ---- native element commands -----------------------------------------------------------

struct CommandMethod {
  const char* name;
  int length;
};
// Node methods put on the Node prototype, with their script-visible lengths; all share
// dom_node_command, which tells them apart by name.
constexpr CommandMethod kCommandMethods[] = {
    {"focus", 0},         {"blur", 0},        {"setSelection", 2},   {"command", 2},          {"scrollTo", 1},
    {"zoomTo", 1},        {"scrollToOffset", 1}, {"scrollToIndex", 1}, {"scrollToEnd", 1},   {"measure", 0},
    {"reload", 0},        {"goBack", 0},      {"goForward", 0},      {"stopLoading", 0},      {"injectJavaScript", 1},
    {"postMessage", 1},   {"sendInput", 1},   {"seek", 1},
};

JSValue number_value(JSContext* ctx, double d) {
  // Integral values inside the int32 range become int32, except -0: 2 gives int 2, while 2.5 and
  // -0 stay floats.
  if (d == std::floor(d) && d >= -2147483648.0 && d <= 2147483647.0 && !(d == 0 && std::signbit(d)))
    return JS_NewInt32(ctx, int32_t(d));
  return JS_NewFloat64(ctx, d);
}

JSValue dom_node_measure(JSContext* ctx, uint32_t node) {
  auto* st = script_state(ctx);
  // The request id ties the engine's measure reply to the promise made here.
  uint32_t request = take_request_id(*st);
  if (!dom_push_change(ctx, MeasureRequest{node, request})) return JS_EXCEPTION;
  JSValue funcs[2];
  JSValue promise = JS_NewPromiseCapability(ctx, funcs);
  if (JS_IsException(promise)) return promise;
  // A reply already waiting under this id has its resolve and reject functions freed before the
  // new pair replaces them.
  auto& reply = st->dom.pending_replies[request];
  JS_FreeValue(ctx, reply.resolve);
  JS_FreeValue(ctx, reply.reject);
  reply = {funcs[0], funcs[1]};
  return promise;
}

// data[0] is the method name, and this must be a real node.
JSValue dom_node_command(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int,
                         JSValue* data) {
  auto method = js_value_to_string(ctx, data[0]);
  if (!method) return JS_EXCEPTION;
  auto node = dom_node_id(ctx, this_val);
  if (!node) return js_throw_type_error(ctx, "qev: not a node");
  if (*method == "measure") return dom_node_measure(ctx, *node);
  JSValueConst first = arg(argc, argv, 0);
  std::string wire = *method;
  JSValue payload;
  // command(name, args) is sent as the "native" command with payload {name, args}.
  if (*method == "command") {
    payload = JS_NewObject(ctx);
    JS_SetPropertyStr(ctx, payload, "name", JS_DupValue(ctx, first));
    JS_SetPropertyStr(ctx, payload, "args", JS_DupValue(ctx, arg(argc, argv, 1)));
    wire = "native";
  } else if (*method == "setSelection") {
    double start = 0, end = 0;
    if (JS_ToFloat64(ctx, &start, first) < 0) return JS_EXCEPTION;
    JSValueConst second = arg(argc, argv, 1);
    // When the second argument is missing or undefined, the selection collapses: setSelection(3)
    // sends {start: 3, end: 3}.
    if (argc < 2 || JS_IsUndefined(second))
      end = start;
    else if (JS_ToFloat64(ctx, &end, second) < 0)
      return JS_EXCEPTION;
    payload = JS_NewObject(ctx);
    JS_SetPropertyStr(ctx, payload, "start", number_value(ctx, start));
    JS_SetPropertyStr(ctx, payload, "end", number_value(ctx, end));
  } else if (*method == "scrollToOffset") {
    payload = JS_NewObject(ctx);
    JSValue offset = JS_UNDEFINED, animated = JS_UNDEFINED;
    // scrollToOffset({offset: 40}) is sent as scrollTo with x and y both 40; a non-object argument
    // leaves x, y and animated undefined.
    if (JS_IsObject(first)) {
      offset = JS_GetPropertyStr(ctx, first, "offset");
      if (JS_IsException(offset)) return JS_FreeValue(ctx, payload), JS_EXCEPTION;
      animated = JS_GetPropertyStr(ctx, first, "animated");
      if (JS_IsException(animated)) return JS_FreeValue(ctx, payload), JS_FreeValue(ctx, offset), JS_EXCEPTION;
    }
    JS_SetPropertyStr(ctx, payload, "x", JS_DupValue(ctx, offset));
    JS_SetPropertyStr(ctx, payload, "y", offset);
    JS_SetPropertyStr(ctx, payload, "animated", animated);
    wire = "scrollTo";
  } else if (*method == "scrollToEnd" && JS_IsUndefined(first)) {
    payload = JS_NewObject(ctx);
  } else {
    payload = JS_DupValue(ctx, first);
  }
  if (JS_IsException(payload)) return payload;
  NativeCommandOutcome out = native_command_from_script(ctx, wire, payload);
  // Only a Request outcome records a change; None is a quiet no-op and Exception leaves the thrown
  // error pending.
  switch (out.kind) {
    case NativeCommandOutcome::Request:
      if (!dom_push_change(ctx, NodeCommandChange{*node, std::move(*out.request)})) return JS_EXCEPTION;
      return JS_UNDEFINED;
    case NativeCommandOutcome::None:
      return JS_UNDEFINED;
    case NativeCommandOutcome::Exception:
      return JS_EXCEPTION;
  }
  return JS_UNDEFINED;
}

// An id is taken the first time only, and the class is registered in a runtime only if it is not
// already there.
bool new_class(JSRuntime* rt, JSClassID& id, const JSClassDef& def) {
  if (id == 0) JS_NewClassID(&id);
  return JS_IsRegisteredClass(rt, id) || JS_NewClass(rt, id, &def) == 0;
}

}  // namespace

std::optional<uint8_t> dom_node_kind_from_name(const std::string& name) {
  // Maps lower-case type names to node kinds, for example "webview" to kWebView.
  static const std::pair<const char*, uint8_t> kinds[] = {
      {"view", kView},          {"text", kText},
      {"scroll", kScroll},      {"overlay", kOverlay},
      {"shader", kShader},      {"shadereffect", kShaderEffect},
      {"shadertransition", kShaderTransition}, {"screeneffect", kScreenEffect},
      {"screentransition", kScreenTransition}, {"image", kImage},
      {"video", kVideo},        {"webview", kWebView},
      {"inputaccessory", kInputAccessory},     {"input", kInput},
  };
  for (const auto& [n, k] : kinds)
    if (name == n) return k;
  return std::nullopt;
}

bool dom_state_setup(JSContext* ctx, ScriptVmState& st) {
  JSRuntime* rt = JS_GetRuntime(ctx);
  // Node has only a finalizer; Context and EachRows also have mark hooks for the values they hold,
  // and Context has a call hook.
  if (!new_class(rt, node_class_id, {"Node", node_finalizer, nullptr, nullptr, nullptr}) ||
      !new_class(rt, context_class_id, {"Context", context_finalizer, context_mark, context_call, nullptr}) ||
      !new_class(rt, each_rows_class_id, {"EachRows", each_rows_finalizer, each_rows_mark, nullptr, nullptr})) {
    JS_ThrowInternalError(ctx, "the DOM classes could not be registered");
    return false;
  }
  st.dom.node_class = node_class_id;
  st.dom.context_class = context_class_id;
  st.dom.each_rows_class = each_rows_class_id;
  JSValue proto = JS_NewObject(ctx);
  if (JS_IsException(proto)) return false;
  for (const auto& m : kCommandMethods) {
    JSValue name = JS_NewString(ctx, m.name);
    // JS_NewCFunctionData keeps its own reference to the name, so the local one is freed at once.
    JSValue fn = JS_NewCFunctionData(ctx, dom_node_command, m.length, 0, 1, &name);
    JS_FreeValue(ctx, name);
    if (JS_IsException(fn) ||
        JS_DefinePropertyValueStr(ctx, fn, "name", JS_NewString(ctx, m.name), JS_PROP_CONFIGURABLE) < 0 ||
        !js_define_named_property(ctx, proto, m.name, fn, false)) {
      JS_FreeValue(ctx, proto);
      return false;
    }
  }
  JS_SetClassProto(ctx, node_class_id, proto);
  // Giving Context objects the function prototype matches their call hook, so they behave as
  // functions in script.
  JS_SetClassProto(ctx, context_class_id, function_prototype(ctx));
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  JSValue if_fn = JS_NewCFunction(ctx, js_if, "If", 1);
  return !JS_IsException(if_fn) && js_define_named_property(ctx, global, "If", if_fn, false);
}

bool dom_push_change(JSContext* ctx, DomChange change) {
  auto* st = script_state(ctx);
  if (!st) {
    js_throw_internal_error(ctx, "the script DOM is not set up");
    return false;
  }
  // At the limit the change is refused with a RangeError: with a limit of 1000, the 1001st change
  // in a turn fails.
  if (st->dom.changes.size() >= st->dom.change_limit) {
    js_throw_range_error(ctx, fmt::format("the app made more than {} changes at once and was stopped",
                                          st->dom.change_limit));
    return false;
  }
  st->dom.changes.push_back(std::move(change));
  return true;
}

std::vector<DomChange> dom_take_changes(JSContext* ctx) {
  auto* st = script_state(ctx);
  if (!st) return {};
  // The list is handed over and left empty, so each change is taken once.
  return std::exchange(st->dom.changes, {});
}

std::optional<uint32_t> dom_node_id(JSContext*, JSValueConst v) {
  auto* rec = record_of(v);
  // Markers and non-Node values both give none.
  if (!rec || rec->marker) return std::nullopt;
  return rec->id;
}

JSValue dom_create_node(JSContext* ctx, uint32_t id, uint8_t kind) {
  auto* rt = script_runtime(ctx);
  JSValue obj = JS_NewObjectClass(ctx, int(node_class_id));
  if (JS_IsException(obj)) return obj;
  JS_SetOpaque(obj, new NodeRecord{id, rt ? rt->owner : kNoNode, kind});
  if (VmState* vm = vm_state(ctx)) {
    // Node n sits in slot n / 2; id 7 grows the table to 4 slots and takes slot 3, replacing
    // whatever the slot held.
    size_t index = id / 2;
    if (vm->dom.nodes.size() <= index) vm->dom.nodes.resize(index + 1);
    vm->dom.nodes[index] = DomNode{id, Value::dup(ctx, obj)};
  }
  return obj;
}

JSValue dom_new_node(JSContext* ctx, uint8_t kind) {
  auto* st = script_state(ctx);
  if (!st) return js_throw_internal_error(ctx, "the script DOM is not set up");
  uint32_t id = take_node_id(*st);
  // CreateNode is recorded before the object is made, keeping creation ahead of props and inserts
  // in the change list.
  if (!dom_push_change(ctx, CreateNode{id, kind})) return JS_EXCEPTION;
  return dom_create_node(ctx, id, kind);
}

bool dom_set_node_prop(JSContext* ctx, JSValueConst node, const std::string& name, JSValueConst value) {
  auto id = dom_node_id(ctx, node);
  if (!id) {
    js_throw_type_error(ctx, "qev: not a node");
    return false;
  }
  // The value is converted to JSON now, so a later change to the script object is not seen.
  return dom_push_change(ctx, SetProp{*id, name, prop_json(ctx, value)});
}

bool dom_insert_before(JSContext* ctx, JSValueConst parent, JSValueConst child, JSValueConst anchor) {
  NodeRecord* outer = record_of(parent);
  NodeRecord* moved = record_of(child);
  // The child may be a marker, but the parent may not.
  if (!outer || !moved || outer->marker) {
    js_throw_type_error(ctx, "qev: not a node");
    return false;
  }
  if (outer == moved) {
    js_throw_type_error(ctx, "qev: a node cannot be inserted into itself");
    return false;
  }
  // A node that delegates its children hands them to its target child; the target itself
  // stays with the node.
  Scoped resolved(ctx, resolve_slot_target(ctx, parent, child));
  NodeRecord* into = record_of(resolved);
  // When the child is the slot target itself, it is inserted into the node rather than into
  // itself.
  if (!into || into == moved) into = outer;
  NodeRecord* before = record_of(anchor);
  auto& list = into->children;
  auto at = before ? std::find(list.begin(), list.end(), before->entry()) : list.end();
  std::optional<uint32_t> seen_anchor;
  // When the anchor is in the list, the engine anchor is the first real node from it, skipping
  // markers and the moving node. An anchor not in the list gives its own id when it is a real
  // node; otherwise the insert is an append.
  if (at != list.end())
    seen_anchor = node_from(list, at, moved->entry());
  else if (before && !before->marker)
    seen_anchor = before->id;
  // The engine sees inserts of real nodes only; a marker moves only in the records.
  if (!moved->marker && !dom_push_change(ctx, InsertBefore{into->id, moved->id, seen_anchor})) return false;
  detach_record(ctx, *moved);
  // Detaching can remove an entry from this same list and invalidate at, so the anchor is looked
  // up again. For example, with [A, B, C], moving C before B gives the engine "C before B" and the
  // list [A, C, B].
  at = before ? std::find(list.begin(), list.end(), before->entry()) : list.end();
  list.insert(at, moved->entry());
  moved->parent = into->id;
  return true;
}

bool dom_remove_node(JSContext* ctx, JSValueConst node) {
  NodeRecord* rec = record_of(node);
  if (!rec) {
    js_throw_type_error(ctx, "qev: not a node");
    return false;
  }
  // The removed node keeps its own child list; only its entry in its parent's list goes.
  if (!dom_push_change(ctx, RemoveNode{rec->id})) return false;
  detach_record(ctx, *rec);
  return true;
}

bool dom_insert_children(JSContext* ctx, JSValueConst parent, JSValueConst children, JSValueConst anchor) {
  // Any function, even deep in an array, makes the whole children value a reactive region;
  // otherwise the nodes are made and inserted once, in order, before the anchor.
  if (contains_function(ctx, children, 0)) {
    bool ok;
    if (JS_IsFunction(ctx, children)) {
      ok = reactive_region(ctx, parent, anchor, lazy_child_thunk, children);
    } else {
      Scoped prepared(ctx, prepare_children_array(ctx, children));
      ok = !prepared.is_exception() && reactive_region(ctx, parent, anchor, array_children_step, prepared);
    }
    if (!ok) return false;
    // Signal writes queued while the region was set up are applied before returning.
    JSValue r = js_apply_signal_writes(ctx, JS_UNDEFINED);
    return !JS_IsException(r);
  }
  Items items(ctx);
  if (!flatten(ctx, children, 0, items) || !items_to_nodes(ctx, items)) return false;
  for (auto& item : items.items)
    if (!dom_insert_before(ctx, parent, item.node, anchor)) return false;
  return true;
}

bool dom_apply_element_props(JSContext* ctx, JSValueConst node, JSValueConst props, bool skip_children) {
  if (!JS_IsObject(props)) return true;
  JSPropertyEnum* names = nullptr;
  uint32_t count = 0;
  // Only enumerable own string keys are read; symbol keys are skipped.
  if (JS_GetOwnPropertyNames(ctx, &names, &count, props, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) return false;
  bool ok = true;
  JSValue ref = JS_UNDEFINED;
  for (uint32_t i = 0; i < count && ok; ++i) {
    const char* cname = JS_AtomToCString(ctx, names[i].atom);
    if (!cname) {
      ok = false;
      break;
    }
    std::string name(cname);
    JS_FreeCString(ctx, cname);
    if (skip_children && name == "children") continue;
    JSValue v = JS_GetProperty(ctx, props, names[i].atom);
    if (JS_IsException(v)) {
      ok = false;
      break;
    }
    // ref is kept aside and assigned after all other props, so the ref sees the node with its
    // props set.
    if (name == "ref") {
      JS_FreeValue(ctx, ref);
      ref = v;
      continue;
    }
    // Functions under handler names (onX) fall through and are sent as ordinary props, which
    // prop_json turns into "[function]".
    if (JS_IsFunction(ctx, v) && !is_handler_name(name)) {
      // A prop bound to a function follows it.
      JSValue data[3] = {JS_DupValue(ctx, node), JS_NewString(ctx, name.c_str()), v};
      JSValue body = JS_NewCFunctionData(ctx, prop_binding_body, 0, 0, 3, data);
      // JS_NewCFunctionData holds its own references, so the local ones, including v, are freed
      // here.
      for (JSValue d : data) JS_FreeValue(ctx, d);
      if (JS_IsException(body)) {
        ok = false;
        break;
      }
      create_script_computation(*script_runtime(ctx), ScriptNodeKind::Eager, body, JS_UNDEFINED);
      continue;
    }
    ok = dom_set_node_prop(ctx, node, name, v);
    JS_FreeValue(ctx, v);
  }
  // The atoms and the name array are freed on every path, including after a break.
  for (uint32_t i = 0; i < count; ++i) JS_FreeAtom(ctx, names[i].atom);
  js_free(ctx, names);
  if (ok && JS_IsFunction(ctx, ref)) {
    auto handled = assign_ref(ctx, ref, node);
    // A ref that throws makes this function fail with the exception pending.
    ok = handled.has_value();
  }
  JS_FreeValue(ctx, ref);
  return ok;
}

JSValue props_getter(JSContext* ctx, JSValueConst props, const char* name) {
  // The returned function reads props[name] each time it is called; it holds its own references to
  // props and name.
  JSValue data[2] = {JS_DupValue(ctx, props), JS_NewString(ctx, name)};
  JSValue fn = JS_NewCFunctionData(ctx, getter_body, 0, 0, 2, data);
  JS_FreeValue(ctx, data[0]);
  JS_FreeValue(ctx, data[1]);
  return fn;
}

JSValue cond(JSContext* ctx, JSValueConst when, JSValueConst then, JSValueConst otherwise) {
  Scoped memo(ctx, js_create_memo(ctx, when, true));
  if (memo.is_exception()) return JS_EXCEPTION;
  JSValue data[3] = {memo.get(), then, otherwise};
  // then and otherwise are called by cond_body only when the condition selects them.
  return JS_NewCFunctionData(ctx, cond_body, 0, 0, 3, data);
}

// true when the ref was handled, false when ref is none of a signal, a memo or a function, and
// none when an exception is pending: a memo is refused with a TypeError, and a throwing ref
// function gives none.
std::optional<bool> assign_ref(JSContext* ctx, JSValueConst ref, JSValueConst value) {
  auto* rt = script_runtime(ctx);
  if (rt && JS_GetOpaque(ref, rt->signal_class)) {
    write_script_signal_object(ctx, ref, JS_DupValue(ctx, value));
    return true;
  }
  if (rt && JS_GetOpaque(ref, rt->memo_class)) {
    js_throw_type_error(ctx, "a ref cannot be a memo, which is read-only: give a signal, a function or a variable");
    return std::nullopt;
  }
  if (!JS_IsFunction(ctx, ref)) return false;
  // The call is untracked, so reads inside the ref function do not tie it to the current
  // computation.
  JSValue r = call_script_untracked(ctx, ref, value);
  if (JS_IsException(r)) return std::nullopt;
  JS_FreeValue(ctx, r);
  return true;
}

JSValue each_rows_new(JSContext* ctx) {
  JSValue obj = JS_NewObjectClass(ctx, int(each_rows_class_id));
  if (!JS_IsException(obj)) JS_SetOpaque(obj, new EachRowList);
  return obj;
}

bool each_rows_push(JSContext* ctx, JSValueConst rows, uint32_t scope, JSValueConst key) {
  auto* list = rows_of(rows);
  auto* rt = script_runtime(ctx);
  // A scope that is not a node in the runtime is refused, and nothing is added.
  if (!list || !rt || !rt->is_node(scope)) return false;
  list->push_back({rt->handle(scope), JS_DupValue(ctx, key)});
  return true;
}

bool each_rows_register_disposer(JSContext* ctx, JSValueConst rows) {
  JSValue data = JS_DupValue(ctx, rows);
  JSValue fn = JS_NewCFunctionData(ctx, each_rows_dispose, 0, 0, 1, &data);
  JS_FreeValue(ctx, data);
  if (JS_IsException(fn)) return false;
  // Registered as a cleanup of the runtime's current owner, so that owner's cleanup disposes the
  // live row scopes.
  register_script_cleanup(*script_runtime(ctx), fn);
  return true;
}

JSValue element_constructor_value(JSContext* ctx, const char* name) {
  // Each entry gives the export name, the node type and whether the element takes children;
  // ScreenEffect, ScreenTransition, Video and WebView take none.
  static const std::tuple<const char*, const char*, bool> table[] = {
      {"View", "view", true},
      {"Text", "text", true},
      {"Scroll", "scroll", true},
      {"Overlay", "overlay", true},
      {"Shader", "shader", true},
      {"ShaderEffect", "shadereffect", true},
      {"ShaderTransition", "shadertransition", true},
      {"ScreenEffect", "screeneffect", false},
      {"ScreenTransition", "screentransition", false},
      {"Image", "image", true},
      {"Video", "video", false},
      {"WebView", "webview", false},
      {"InputAccessoryView", "inputaccessory", true},
      {"Input", "input", true},
  };
  for (const auto& [export_name, type, children] : table) {
    if (std::strcmp(export_name, name) != 0) continue;
    JSValue data[2] = {JS_NewString(ctx, type), JS_NewBool(ctx, children)};
    JSValue fn = JS_NewCFunctionData(ctx, element_constructor, 1, 0, 2, data);
    JS_FreeValue(ctx, data[0]);
    // The function's name is set to the export name, such as "View".
    if (!JS_IsException(fn)) JS_DefinePropertyValueStr(ctx, fn, "name", JS_NewString(ctx, name), JS_PROP_CONFIGURABLE);
    return fn;
  }
  return JS_UNDEFINED;
}

JSValue js_if(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  JSValueConst props = arg(argc, argv, 0);
  // All three props are read through getters, so when, children and else are evaluated lazily by
  // cond.
  Scoped when(ctx, props_getter(ctx, props, "when"));
  Scoped then(ctx, props_getter(ctx, props, "children"));
  Scoped otherwise(ctx, props_getter(ctx, props, "else"));
  if (when.is_exception() || then.is_exception() || otherwise.is_exception()) return JS_EXCEPTION;
  return cond(ctx, when, then, otherwise);
}

JSValue js_context(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  JSValue obj = JS_NewObjectClass(ctx, int(context_class_id));
  if (JS_IsException(obj)) return obj;
  // The default value is the first argument, or undefined.
  JS_SetOpaque(obj, new ContextRecord{JS_DupValue(ctx, arg(argc, argv, 0))});
  JSValue data = obj;
  // The Provider function keeps a reference to the context object as its data, and provider_fn
  // uses it as the context key.
  JSValue provider = JS_NewCFunctionData(ctx, provider_fn, 1, 0, 1, &data);
  if (JS_IsException(provider) || !js_define_named_property(ctx, obj, "Provider", provider, false)) {
    JS_FreeValue(ctx, obj);
    return JS_EXCEPTION;
  }
  return obj;
}

JSValue js_error_boundary(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto* rt = script_runtime(ctx);
  JSValueConst props = arg(argc, argv, 0);
  // The error signal starts undefined; error_boundary_body shows the fallback only once it holds
  // an array.
  Scoped signal(ctx, js_create_signal(ctx, JS_UNDEFINED));
  if (signal.is_exception()) return JS_EXCEPTION;
  uint32_t scope = new_script_scope(*rt);
  SavedOwner saved = save_script_owner(*rt);
  rt->owner = scope;
  // The boundary's signal is provided under the runtime's error boundary key, in the new scope.
  provide_script_context(*rt, JS_DupValue(ctx, rt->error_boundary_key), JS_DupValue(ctx, signal));
  JSValue data[2] = {signal.get(), JS_IsObject(props) ? props : JS_UNDEFINED};
  JSValue body = JS_NewCFunctionData(ctx, error_boundary_body, 0, 0, 2, data);
  // The memo is created while the owner is the new scope; the local reference to body is dropped
  // once the memo exists.
  JSValue memo = JS_IsException(body) ? JS_EXCEPTION : js_create_memo(ctx, body, false);
  JS_FreeValue(ctx, body);
  restore_script_owner(*rt, saved);
  // The scope is tied to the outer owner only after that owner is restored.
  if (!JS_IsException(memo) && !tie_scope_to_owner(ctx, scope)) {
    JS_FreeValue(ctx, memo);
    return JS_EXCEPTION;
  }
  return js_apply_signal_writes(ctx, memo);
}

bool contains_function(JSContext* ctx, JSValueConst v, uint32_t depth) {
  if (JS_IsFunction(ctx, v)) return true;
  // Past the depth limit, or for non-arrays, the answer is false; read errors are dropped and also
  // give false.
  if (depth > kChildrenDepthLimit || JS_IsArray(ctx, v) <= 0) return false;
  int64_t len = 0;
  JSValue length = JS_GetPropertyStr(ctx, v, "length");
  bool readable = !JS_IsException(length) && JS_ToInt64(ctx, &len, length) >= 0;
  JS_FreeValue(ctx, length);
  if (!readable) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  for (int64_t i = 0; i < len; ++i) {
    JSValue e = JS_GetPropertyUint32(ctx, v, uint32_t(i));
    if (JS_IsException(e)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return false;
    }
    bool found = contains_function(ctx, e, depth + 1);
    JS_FreeValue(ctx, e);
    if (found) return true;
  }
  return false;
}

JSValue resolve_slot_target(JSContext* ctx, JSValueConst parent, JSValueConst child) {
  NodeRecord* rec = record_of(parent);
  // Without a target, children go to the parent itself.
  if (!rec || rec->target == 0) return JS_DupValue(ctx, parent);
  // The target child is inserted into the parent itself, not into itself.
  if (NodeRecord* c = record_of(child); c && !c->marker && c->id == rec->target) return JS_DupValue(ctx, child);
  // The target is used only once it is a real child of the node and still in the node table; until
  // then children go to the parent.
  if (std::find(rec->children.begin(), rec->children.end(), ChildEntry{rec->target, false}) != rec->children.end()) {
    JSValue target = qev_js::dom_node_object(ctx, rec->target);
    if (!JS_IsNull(target)) return target;
  }
  return JS_DupValue(ctx, parent);
}

bool dom_set_insertion_target(JSContext*, JSValueConst node, uint32_t target) {
  NodeRecord* rec = record_of(node);
  if (!rec) return false;
  // A target of 0 removes the delegation.
  rec->target = target;
  return true;
}

size_t dom_child_entry_count(JSContext*, JSValueConst node) {
  NodeRecord* rec = record_of(node);
  // Marker entries are counted as well.
  return rec ? rec->children.size() : 0;
}

std::vector<uint32_t> dom_children_of(JSContext*, JSValueConst node) {
  std::vector<uint32_t> out;
  if (NodeRecord* rec = record_of(node))
    for (const auto& e : rec->children)
      if (!e.marker) out.push_back(e.id);
  return out;
}

}  // namespace qev_js::dom
