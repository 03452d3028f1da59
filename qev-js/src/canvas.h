// The canvas draw effect: one run of a canvas node's `draw` prop painting on a recording
// context, turned into a drawing change for the engine, within the VM's limit on recorded
// numbers. Also the recording classes (CanvasRenderingContext2D, Path2D, CanvasGradient).
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include "qev-js/src/canvas_drawing.h"
#include "qev-js/src/value.h"

namespace qev_js {

struct NativeExport;

struct CanvasClassIds {
  JSClassID context = 0, path = 0, gradient = 0;
};

// The per-VM part: the key under which a canvas node keeps the values its drawing refers to.
struct CanvasState {
  Value draw_key;
};
void canvas_release(CanvasState& state);

// Registers the canvas classes on the VM once and gives their ids; false with an
// exception pending.
bool canvas_class_ids(JSContext* ctx, CanvasClassIds& ids);
// A new recording context (empty recording, no values, no layout).
JSValue canvas_context_new(JSContext* ctx, JSClassID context_class);

// The constructors of the canvas classes as exports of "qev/canvas".
JSValue canvas_class_export(JSContext* ctx, const char* name, const NativeExport& e);

// Creates, under the current owner, the eager computation that redraws `node` from
// `props.draw` whenever what it read or the layout signal changes. False with an
// exception pending.
bool canvas_draw_effect_new(JSContext* ctx, JSValueConst node, JSValueConst props, JSValueConst layout_signal);

}  // namespace qev_js
