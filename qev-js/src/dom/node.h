// The script element tree as far as scripts build it: `Node` objects, the change list of
// the turn, props, children (static and reactive), the built-in element constructors,
// `If`, `context`, `ErrorBoundary` and the native element commands of every node. The
// engine's node tree applies the recorded changes.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <optional>
#include <string>
#include <vector>

#include "qev-js/src/dom/changes.h"

namespace qev_js {
struct ScriptVmState;
}

namespace qev_js::dom {

inline constexpr uint32_t kChildrenDepthLimit = 64;

// Element types of the script DOM.
enum NodeKind : uint8_t {
  kView = 0,
  kText = 1,
  kScroll = 2,
  kOverlay = 3,
  kShader = 4,
  kSlot = 5,
  kShaderEffect = 6,
  kShaderTransition = 7,
  kScreenEffect = 8,
  kScreenTransition = 9,
  kModalHeader = 10,
  kImage = 11,
  kVideo = 12,
  kWebView = 13,
  kInputAccessory = 14,
  kInput = 15,
};
std::optional<uint8_t> dom_node_kind_from_name(const std::string& name);

bool dom_state_setup(JSContext* ctx, ScriptVmState& st);

// Appends a change; a RangeError once the turn's limit is reached.
bool dom_push_change(JSContext* ctx, DomChange change);
// The recorded changes, taken (the list is left empty).
std::vector<DomChange> dom_take_changes(JSContext* ctx);

// The node id of a `Node` object.
std::optional<uint32_t> dom_node_id(JSContext* ctx, JSValueConst v);
// A new `Node` for an id already announced by a create-node change.
JSValue dom_create_node(JSContext* ctx, uint32_t id, uint8_t kind);
// Takes the next id, queues the create-node change and makes the node.
JSValue dom_new_node(JSContext* ctx, uint8_t kind);
bool dom_set_node_prop(JSContext* ctx, JSValueConst node, const std::string& name, JSValueConst value);
// Inserts `child` before `anchor` (appends without one) under `parent`, or under the child
// that `parent` delegates its children to.
bool dom_insert_before(JSContext* ctx, JSValueConst parent, JSValueConst child, JSValueConst anchor);
// Takes a node out of its parent.
bool dom_remove_node(JSContext* ctx, JSValueConst node);
// The node that acts as the parent when `child` is placed under `parent` (a new reference):
// the child `parent` delegates its children to, when it has one among its children.
JSValue resolve_slot_target(JSContext* ctx, JSValueConst parent, JSValueConst child);
// Makes `node` delegate its children to its child `target` (0: no delegation).
bool dom_set_insertion_target(JSContext* ctx, JSValueConst node, uint32_t target);
// The ids of a node's children, in order.
std::vector<uint32_t> dom_children_of(JSContext* ctx, JSValueConst node);
// The length of a node's child list, the markers of its regions included.
size_t dom_child_entry_count(JSContext* ctx, JSValueConst node);
// Whether `v` is a function, or an array holding one within kChildrenDepthLimit levels
// (deeper levels and unreadable lengths count as none; nothing stays pending).
bool contains_function(JSContext* ctx, JSValueConst v, uint32_t depth);
// Places a children value under `parent`, before `anchor` when it is a node.
bool dom_insert_children(JSContext* ctx, JSValueConst parent, JSValueConst children, JSValueConst anchor);
// Applies a constructor's props; "children" is left out when asked.
bool dom_apply_element_props(JSContext* ctx, JSValueConst node, JSValueConst props, bool skip_children);
// A function that reads `name` of `props` at each call.
JSValue props_getter(JSContext* ctx, JSValueConst props, const char* name);
// The reactive value showing `then` while `when` is truthy, else `otherwise`.
JSValue cond(JSContext* ctx, JSValueConst when, JSValueConst then, JSValueConst otherwise);
// Writes a Signal, refuses a Memo, calls another function (tracking off). False: not handled.
std::optional<bool> assign_ref(JSContext* ctx, JSValueConst ref, JSValueConst value);

// The rows of an `each` region, one (scope, key) per row, in an object of class EachRows.
JSValue each_rows_new(JSContext* ctx);
// Adds a row; takes nothing (the key is copied).
bool each_rows_push(JSContext* ctx, JSValueConst rows, uint32_t scope, JSValueConst key);
// Registers with the current owner the disposer that disposes every row in order.
bool each_rows_register_disposer(JSContext* ctx, JSValueConst rows);

// Exports.
JSValue element_constructor_value(JSContext* ctx, const char* name);
JSValue js_context(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_error_boundary(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);
JSValue js_if(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

}  // namespace qev_js::dom
