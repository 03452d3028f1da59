// The script-side part of a VM's state: the script reactive runtime first, then what the
// script element tree keeps per VM (the change list of the turn, node ids, request ids and
// the replies waiting for the native side). Found from the context, or from the engine
// runtime by the garbage collector's hooks.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qev-js/src/canvas.h"
#include "qev-js/src/dom/changes.h"
#include "qev-js/src/env.h"
#include "qev-js/src/reactive/runtime.h"

namespace qev_js {

struct PendingReply {
  JSValue resolve = JS_UNDEFINED;
  JSValue reject = JS_UNDEFINED;
};

struct ScriptDomState {
  JSClassID node_class = 0, context_class = 0, each_rows_class = 0;
  uint32_t next_node_id = 2;  // even; the root element is node 1
  uint32_t request_counter = 0;
  uint32_t marker_counter = 0;  // the places of reactive regions, known to the script side only
  std::vector<dom::DomChange> changes;
  uint64_t change_limit = 8'000'000;
  bool limit_reported = false;
  std::map<uint32_t, PendingReply> pending_replies;
  // Handler props collected per component node, by event name.
  std::map<uint32_t, std::vector<std::string>> component_events;
};

// Values that native code keeps across calls: retained values by retention number and the
// one script object made for each native object.
struct ScriptHeldValues {
  std::map<uint64_t, JSValue> retained;
  uint64_t next_retention = 1;
  std::map<const void*, JSValue> native_objects;
};

struct ScriptVmState {
  reactive::ScriptReactiveRuntime reactive;
  ScriptDomState dom;
  ScriptHeldValues held;
  EnvState env;
  CanvasState canvas;
};

// The state of a context (none before installation or after release).
ScriptVmState* script_state(JSContext* ctx);
// The state registered for an engine runtime on this thread, or none.
ScriptVmState* script_state_for_runtime(JSRuntime* rt);

// Registers the reactive and DOM classes, sets the reactive runtime up and installs the
// global functions; the state is released with the VM. False with an exception pending.
bool script_state_install(JSContext* ctx);

// Takes the next node id (ids advance by 2).
uint32_t take_node_id(ScriptVmState& st);
// Takes the next request id (0 is never used).
uint32_t take_request_id(ScriptVmState& st);

}  // namespace qev_js
