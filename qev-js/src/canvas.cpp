/*
 * Implements the script's 2D canvas as a recorder. Context methods and property setters append
 * numbers to a flat list, each operation code followed by its operands. Non-numeric property
 * values go to a side list and are named by index. Path2D objects keep their own list, which fill
 * and stroke splice in. draw_effect runs as an eager reactive computation: it calls the props'
 * `draw` with a fresh context and the layout, freezes and limit-checks the recording, decodes it,
 * and queues a SetDrawing change for the node.
 */
#include "qev-js/src/canvas.h"

#include <array>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "qev-js/src/dom/node.h"
#include "qev-js/src/host.h"
#include "qev-js/src/modules.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/script_state.h"
#include "qev-js/src/state.h"

namespace qev_js {

namespace canvas {

namespace {

struct OpInfo {
  const char* name;
  uint8_t operands;
  // Only operations flagged here become methods of Path2D; all of them below kSetNumber are
  // context methods.
  bool path;  // also a method of Path2D
};

// The recording's operation codes are the positions in this table.
enum Op : uint8_t {
  // The enum order must match kOps, since each code indexes that table and is written into
  // recordings.
  kBeginPath, kClosePath, kMoveTo, kLineTo, kQuadraticCurveTo, kBezierCurveTo, kArc, kArcTo, kEllipse, kRect,
  kFillRect, kStrokeRect, kClearRect, kFill, kStroke, kSave, kRestore, kTranslate, kRotate, kScale, kTransform,
  kSetTransform, kSetNumber, kSetValue, kOpCount
};

// Each operand count is how many numbers the decoder takes after the code, so changing one changes
// the recording format.
constexpr OpInfo kOps[kOpCount] = {
    {"beginPath", 0, false},    {"closePath", 0, true},      {"moveTo", 2, true},        {"lineTo", 2, true},
    {"quadraticCurveTo", 4, true}, {"bezierCurveTo", 6, true}, {"arc", 6, true},        {"arcTo", 5, true},
    {"ellipse", 8, true},       {"rect", 4, true},           {"fillRect", 4, false},     {"strokeRect", 4, false},
    {"clearRect", 4, false},    {"fill", 0, false},          {"stroke", 0, false},       {"save", 0, false},
    {"restore", 0, false},      {"translate", 2, false},     {"rotate", 1, false},       {"scale", 2, false},
    {"transform", 6, false},    {"setTransform", 6, false},  {"setNumber", 2, false},    {"setValue", 2, false},
};

}  // namespace

// Codes outside the table give an empty name.
std::string draw_op_name(uint8_t code) { return code < kOpCount ? kOps[code].name : ""; }

std::variant<Drawing, std::string> canvas_recording_decode(const std::vector<double>& recording, size_t values) {
  Drawing drawing;
  drawing.values = values;
  size_t pos = 0;
  while (pos < recording.size()) {
    double code = recording[pos];
    // The code must be an integral number inside the table; NaN fails every comparison and is
    // rejected.
    if (!(code >= 0 && code < double(kOpCount) && code == std::floor(code)))
      return fmt::format("unknown operation {} at position {}", code, pos);
    const OpInfo& op = kOps[size_t(code)];
    // pos is below size here, so the subtraction cannot wrap; it counts the numbers left after the
    // code. For [2, 10], moveTo needs 2 but only 1 remains, so decoding stops.
    if (recording.size() - pos - 1 < op.operands)
      return fmt::format("the operation {} at position {} is cut short", op.name, pos);
    DrawOp out{uint8_t(code), {recording.begin() + long(pos) + 1, recording.begin() + long(pos) + 1 + op.operands}};
    // setValue's second operand must index the side list of values; no such range check is made
    // for setNumber.
    if (out.code == kSetValue && !(out.operands[1] >= 0 && out.operands[1] < double(values)))
      return fmt::format("the operation {} at position {} names value {} of {}", op.name, pos, out.operands[1],
                         values);
    drawing.ops.push_back(std::move(out));
    // Example: [2, 10, 20, 14] decodes to moveTo(10, 20) then stroke, with pos moving 0, 3, 4.
    pos += 1 + op.operands;
  }
  return drawing;
}

}  // namespace canvas

namespace {

using namespace canvas;

// Context properties with their defaults; numbers are recorded as numbers, the rest as
// referenced values.
struct PropInfo {
  const char* name;
  bool number;
  double default_number;
  const char* default_text;
};
// A property's position in this table is the magic of its accessors and the index that setNumber
// and setValue record.
constexpr PropInfo kProps[] = {
    {"lineWidth", true, 1, nullptr},
    {"miterLimit", true, 10, nullptr},
    {"lineDashOffset", true, 0, nullptr},
    {"globalAlpha", true, 1, nullptr},
    {"shadowBlur", true, 0, nullptr},
    {"fillStyle", false, 0, "#000000"},
    {"strokeStyle", false, 0, "#000000"},
    {"lineCap", false, 0, "butt"},
    {"lineJoin", false, 0, "miter"},
    {"globalCompositeOperation", false, 0, "source-over"},
    {"shadowColor", false, 0, "rgba(0, 0, 0, 0)"},
    {"font", false, 0, "10px sans-serif"},
};
constexpr size_t kPropCount = sizeof kProps / sizeof kProps[0];

// A context's opaque state. `numbers` is shared so the finished list can be handed off without
// copying. `values`, `layout` and `props` hold references that the finalizer releases and the GC
// marks. `finished` turns later calls into no-ops.
struct Recording {
  std::shared_ptr<std::vector<double>> numbers = std::make_shared<std::vector<double>>();
  std::vector<JSValue> values;
  JSValue layout = JS_UNDEFINED;
  std::array<JSValue, kPropCount> props{};
  bool finished = false;
};

struct PathRecord {
  std::vector<double> numbers;
};

// The class ids are process-wide, assigned once in canvas_class_ids and shared by every runtime.
CanvasClassIds class_ids;

// JS_GetOpaque checks the class, so each lookup gives null for objects of another class;
// record_method uses this to tell a path from a context.
Recording* recording_of(JSValueConst v) { return static_cast<Recording*>(JS_GetOpaque(v, class_ids.context)); }
PathRecord* path_of(JSValueConst v) { return static_cast<PathRecord*>(JS_GetOpaque(v, class_ids.path)); }

template <class F>
void each_value(Recording& r, F&& f) {
  for (JSValue& v : r.values) f(v);
  f(r.layout);
  for (JSValue& v : r.props) f(v);
}

void recording_finalizer(JSRuntime* rt, JSValue val) {
  auto* r = recording_of(val);
  if (!r) return;
  each_value(*r, [&](JSValue& v) { JS_FreeValueRT(rt, v); });
  delete r;
}

void recording_mark(JSRuntime* rt, JSValueConst val, JS_MarkFunc* mark) {
  if (auto* r = recording_of(val)) each_value(*r, [&](JSValue& v) { JS_MarkValue(rt, v, mark); });
}

void path_finalizer(JSRuntime*, JSValue val) { delete path_of(val); }

// The numbers of one call: a NaN for a missing argument; booleans for the direction of arcs.
bool read_operands(JSContext* ctx, uint8_t op, int argc, JSValueConst* argv, std::vector<double>& out) {
  uint8_t n = kOps[op].operands;
  for (uint8_t i = 0; i < n; ++i) {
    // A missing argument converts from undefined, which gives NaN.
    JSValueConst a = i < argc ? argv[i] : JS_UNDEFINED;
    // Arc's sixth and ellipse's eighth argument are recorded as 1 or 0 by truthiness; an error
    // from JS_ToBool records 0.
    bool direction = (op == kArc && i == 5) || (op == kEllipse && i == 7);
    if (direction) {
      out.push_back(JS_ToBool(ctx, a) > 0 ? 1 : 0);
      continue;
    }
    double d = 0;
    // A throwing conversion aborts the whole call before anything is appended.
    if (JS_ToFloat64(ctx, &d, a) < 0) return false;
    out.push_back(d);
  }
  return true;
}

JSValue record_method(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int magic) {
  // The function's magic is its operation code.
  auto op = uint8_t(magic);
  PathRecord* path = path_of(this_val);
  // Path2D is checked first; a context is looked up only when `this` is not a path.
  Recording* rec = path ? nullptr : recording_of(this_val);
  if (!path && !rec) return js_throw_type_error(ctx, std::string("Illegal invocation: ") + kOps[op].name);
  std::vector<double> call{double(op)};
  if (!read_operands(ctx, op, argc, argv, call)) return JS_EXCEPTION;
  if (path) {
    path->numbers.insert(path->numbers.end(), call.begin(), call.end());
    return JS_UNDEFINED;
  }
  rec = recording_of(this_val);  // the conversions above may have run script code
  // Calls on a finished context are accepted and ignored.
  if (!rec || rec->finished) return JS_UNDEFINED;
  if ((op == kFill || op == kStroke) && argc > 0) {
    // A Path2D argument is recorded as beginPath, then the path's operations, then the fill or
    // stroke itself. Any other argument is not recorded.
    if (auto* given = path_of(argv[0])) {
      rec->numbers->push_back(double(kBeginPath));
      rec->numbers->insert(rec->numbers->end(), given->numbers.begin(), given->numbers.end());
    }
  }
  rec->numbers->insert(rec->numbers->end(), call.begin(), call.end());
  return JS_UNDEFINED;
}

JSValue prop_get(JSContext* ctx, JSValueConst this_val, int magic) {
  auto* rec = recording_of(this_val);
  if (!rec) return js_throw_type_error(ctx, std::string("Illegal invocation: ") + kProps[magic].name);
  // The value returned is the last one set: a coerced number, or the exact value given for other
  // properties.
  return JS_DupValue(ctx, rec->props[size_t(magic)]);
}

JSValue prop_set(JSContext* ctx, JSValueConst this_val, JSValueConst value, int magic) {
  auto* rec = recording_of(this_val);
  if (!rec) return js_throw_type_error(ctx, std::string("Illegal invocation: ") + kProps[magic].name);
  const PropInfo& info = kProps[magic];
  JSValue stored;
  // Numeric properties store the coerced number; the others keep the given value as is, whatever
  // its type.
  if (info.number) {
    double d = 0;
    if (JS_ToFloat64(ctx, &d, value) < 0) return JS_EXCEPTION;
    stored = JS_NewFloat64(ctx, d);
  } else {
    stored = JS_DupValue(ctx, value);
  }
  // Looked up again because the conversion may have run script code.
  rec = recording_of(this_val);
  if (!rec) {
    JS_FreeValue(ctx, stored);
    return JS_UNDEFINED;
  }
  // The property changes even on a finished context, so reads reflect it though nothing more is
  // recorded.
  JS_FreeValue(ctx, std::exchange(rec->props[size_t(magic)], JS_DupValue(ctx, stored)));
  if (rec->finished) {
    JS_FreeValue(ctx, stored);
    return JS_UNDEFINED;
  }
  if (info.number) {
    // Records setNumber, the property's index and the number: lineWidth = 3 appends 22, 0, 3.
    rec->numbers->insert(rec->numbers->end(), {double(kSetNumber), double(magic), JS_VALUE_GET_FLOAT64(stored)});
    JS_FreeValue(ctx, stored);
  } else {
    // The third number is the value's position in the side list, which takes over `stored`'s
    // reference.
    rec->numbers->insert(rec->numbers->end(), {double(kSetValue), double(magic), double(rec->values.size())});
    rec->values.push_back(stored);
  }
  return JS_UNDEFINED;
}

JSValue path_constructor(JSContext* ctx, JSValueConst new_target, int argc, JSValueConst* argv) {
  // The prototype comes from new_target, so a subclass of Path2D keeps its own prototype.
  Scoped proto(ctx, JS_GetPropertyStr(ctx, new_target, "prototype"));
  if (proto.is_exception()) return JS_EXCEPTION;
  JSValue obj = JS_NewObjectProtoClass(ctx, proto, class_ids.path);
  if (JS_IsException(obj)) return obj;
  auto* rec = new PathRecord;
  if (argc > 0)
    if (auto* from = path_of(argv[0])) rec->numbers = from->numbers;
  JS_SetOpaque(obj, rec);
  return obj;
}

JSValue illegal_constructor(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  return js_throw_type_error(ctx, "Illegal constructor");
}

bool define_methods(JSContext* ctx, JSValueConst proto, bool paths_only) {
  // setNumber and setValue are not methods; only the property setters write them.
  for (uint8_t op = 0; op < kSetNumber; ++op) {
    if (paths_only && !kOps[op].path) continue;
    int length = kOps[op].operands;
    if (op == kArc) length = 5;  // the direction is optional
    if (op == kEllipse) length = 7;
    JSValue fn = JS_NewCFunctionMagic(ctx, record_method, kOps[op].name, length, JS_CFUNC_generic_magic, op);
    if (JS_IsException(fn) || !js_define_named_property(ctx, proto, kOps[op].name, fn, false)) return false;
  }
  return true;
}

bool define_props(JSContext* ctx, JSValueConst proto) {
  for (size_t i = 0; i < kPropCount; ++i) {
    JSCFunctionType get{}, set{};
    get.getter_magic = prop_get;
    set.setter_magic = prop_set;
    JSValue getter = JS_NewCFunction2(ctx, get.generic, kProps[i].name, 0, JS_CFUNC_getter_magic, int(i));
    JSValue setter = JS_NewCFunction2(ctx, set.generic, kProps[i].name, 1, JS_CFUNC_setter_magic, int(i));
    JSAtom atom = JS_NewAtom(ctx, kProps[i].name);
    // The accessors are configurable but not enumerable.
    int r = JS_DefinePropertyGetSet(ctx, proto, atom, getter, setter, JS_PROP_CONFIGURABLE);
    JS_FreeAtom(ctx, atom);
    if (r < 0) return false;
  }
  return true;
}

// A class with its prototype and constructor; `methods` fills the prototype.
bool make_class(JSContext* ctx, JSClassID id, const char* name, JSCFunction* ctor, int ctor_length,
                bool (*methods)(JSContext*, JSValueConst)) {
  Scoped proto(ctx, JS_NewObject(ctx));
  // `methods` may be null, for a class whose prototype stays empty.
  if (proto.is_exception() || (methods && !methods(ctx, proto))) return false;
  JSValue constructor = JS_NewCFunction2(ctx, ctor, name, ctor_length, JS_CFUNC_constructor, 0);
  if (JS_IsException(constructor)) return false;
  JS_SetConstructor(ctx, constructor, proto);
  // JS_SetConstructor keeps its own references, so the local one is freed and the prototype's
  // ownership passes to the class.
  JS_FreeValue(ctx, constructor);
  JS_SetClassProto(ctx, id, proto.release());
  return true;
}

JSValue take_error(JSContext* ctx) { return JS_GetException(ctx); }

// data: the canvas node, its props, the layout signal.
JSValue draw_effect(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  // data[2] is called with no arguments to get the current layout.
  JSValue layout = JS_Call(ctx, data[2], JS_UNDEFINED, 0, nullptr);
  if (JS_IsException(layout)) return layout;
  Scoped layout_held(ctx, layout);
  if (!JS_IsObject(layout)) return JS_UNDEFINED;  // not laid out yet
  CanvasClassIds ids;
  if (!canvas_class_ids(ctx, ids)) return JS_EXCEPTION;
  // A new context is made on each run, so nothing recorded in an earlier run carries over.
  Scoped context(ctx, canvas_context_new(ctx, ids.context));
  if (context.is_exception()) return JS_EXCEPTION;
  // The layout is stored in the recording, so the context holds its own reference to it.
  if (auto* rec = recording_of(context)) JS_FreeValue(ctx, std::exchange(rec->layout, JS_DupValue(ctx, layout)));

  std::optional<JSValue> draw_error;
  {
    Scoped draw(ctx, JS_IsObject(data[1]) ? JS_GetPropertyStr(ctx, data[1], "draw") : JS_UNDEFINED);
    // `draw` gets the context and the layout; a missing `draw` makes the call throw, and that
    // error is captured like any other from draw.
    JSValue r = draw.is_exception() ? JS_EXCEPTION : JS_Call(ctx, draw, JS_UNDEFINED, 2, std::array<JSValueConst, 2>{context.get(), layout}.data());
    // A throw from draw is held back, so what it recorded before throwing is still decoded and
    // sent.
    if (JS_IsException(r))
      draw_error = take_error(ctx);
    else
      JS_FreeValue(ctx, r);
  }
  // Ends the run with `error`, unless `draw` threw first.
  auto end_with = [&](JSValue error) {
    // The draw error takes precedence: a later error is freed and the draw error is thrown
    // instead.
    if (!draw_error) return JS_Throw(ctx, error);
    JS_FreeValue(ctx, error);
    return JS_Throw(ctx, *draw_error);
  };

  std::shared_ptr<const std::vector<double>> numbers = std::make_shared<const std::vector<double>>();
  std::vector<Value> values;
  if (auto* rec = recording_of(context)) {
    // The context keeps the frozen list: a kept context cannot change this drawing.
    rec->finished = true;
    numbers = rec->numbers;
    // The values move into Value holders, leaving the context's side list empty.
    for (JSValue v : std::exchange(rec->values, {})) values.emplace_back(ctx, v);
  }

  VmState* vm = vm_state(ctx);
  // Without a host the limit is 1,000,000 recorded numbers.
  uint64_t limit = vm && vm->host ? vm->host->limits.count_limit_2 : 1'000'000;
  if (numbers->size() > limit) {
    values.clear();
    std::string message = fmt::format("a canvas drawing recorded {} values (limit {}) and the app was stopped",
                                      numbers->size(), limit);
    // Only the first stop reason is kept.
    if (vm && vm->host && !vm->host->stop_reason) vm->host->stop_reason = message;
    js_throw_range_error(ctx, message);
    return end_with(take_error(ctx));
  }

  auto decoded = canvas_recording_decode(*numbers, values.size());

  // The values array is attached before the decode check, so a node gets it even when decoding
  // fails.
  if (auto id = dom::dom_node_id(ctx, data[0])) {
    (void)id;
    ScriptVmState* st = script_state(ctx);
    Scoped array(ctx, JS_NewArray(ctx));
    if (array.is_exception() || !st) return end_with(take_error(ctx));
    for (uint32_t i = 0; i < values.size(); ++i)
      JS_DefinePropertyValueUint32(ctx, array, i, values[i].dup_value(), JS_PROP_C_W_E);
    // The symbol is made once per VM through the global Symbol function and cached in the script
    // state.
    if (!st->canvas.draw_key) {
      Scoped global(ctx, JS_GetGlobalObject(ctx));
      Scoped symbol_fn(ctx, JS_GetPropertyStr(ctx, global, "Symbol"));
      JSValue description = JS_NewString(ctx, "draw");
      JSValue key = JS_Call(ctx, symbol_fn, JS_UNDEFINED, 1, &description);
      JS_FreeValue(ctx, description);
      if (JS_IsException(key)) return end_with(take_error(ctx));
      st->canvas.draw_key = Value(ctx, key);
    }
    JSAtom atom = JS_ValueToAtom(ctx, st->canvas.draw_key.get());
    // The key is a symbol and the property is not enumerable; each run redefines it, replacing the
    // previous array.
    int r = JS_DefinePropertyValue(ctx, data[0], atom, array.release(), JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE);
    JS_FreeAtom(ctx, atom);
    if (r < 0) return end_with(take_error(ctx));
  }

  if (auto* text = std::get_if<std::string>(&decoded)) {
    js_throw_type_error(ctx, "qev canvas: " + *text);
    return end_with(take_error(ctx));
  }
  if (auto id = dom::dom_node_id(ctx, data[0])) {
    // Only a node with an id gets a drawing; a decode error has already returned above.
    auto drawing = std::make_shared<const Drawing>(std::move(std::get<Drawing>(decoded)));
    if (!dom::dom_push_change(ctx, dom::SetDrawing{*id, std::move(drawing)})) return end_with(take_error(ctx));
  }
  // A draw error is thrown only after the partial drawing has been queued.
  if (draw_error) return JS_Throw(ctx, *draw_error);
  return JS_UNDEFINED;
}

}  // namespace

void canvas_release(CanvasState& state) { state.draw_key.reset(); }

bool canvas_class_ids(JSContext* ctx, CanvasClassIds& ids) {
  static std::once_flag once;
  // Ids are allocated once per process, but the classes below must be registered in each runtime.
  std::call_once(once, [] {
    JS_NewClassID(&class_ids.context);
    JS_NewClassID(&class_ids.path);
    JS_NewClassID(&class_ids.gradient);
  });
  ids = class_ids;
  JSRuntime* rt = JS_GetRuntime(ctx);
  // Registration of the context class stands for all three, since they are registered together.
  if (JS_IsRegisteredClass(rt, class_ids.context)) return true;
  JSClassDef context_def{"CanvasRenderingContext2D", recording_finalizer, recording_mark, nullptr, nullptr};
  JSClassDef path_def{"Path2D", path_finalizer, nullptr, nullptr, nullptr};
  JSClassDef gradient_def{"CanvasGradient", nullptr, nullptr, nullptr, nullptr};
  if (JS_NewClass(rt, class_ids.context, &context_def) < 0 || JS_NewClass(rt, class_ids.path, &path_def) < 0 ||
      JS_NewClass(rt, class_ids.gradient, &gradient_def) < 0) {
    js_throw_internal_error(ctx, "the canvas classes could not be registered");
    return false;
  }
  return make_class(ctx, class_ids.context, "CanvasRenderingContext2D", illegal_constructor, 0,
                    [](JSContext* c, JSValueConst p) { return define_methods(c, p, false) && define_props(c, p); }) &&
         make_class(ctx, class_ids.path, "Path2D", path_constructor, 1,
                    [](JSContext* c, JSValueConst p) { return define_methods(c, p, true); }) &&
         make_class(ctx, class_ids.gradient, "CanvasGradient", illegal_constructor, 0, nullptr);
}

JSValue canvas_class_export(JSContext* ctx, const char* name, const NativeExport&) {
  CanvasClassIds ids;
  if (!canvas_class_ids(ctx, ids)) return JS_EXCEPTION;
  std::string_view n(name);
  // Any name other than "Path2D" or "CanvasGradient" gives the context class.
  JSClassID id = n == "Path2D" ? ids.path : n == "CanvasGradient" ? ids.gradient : ids.context;
  Scoped proto(ctx, JS_GetClassProto(ctx, id));
  return JS_GetPropertyStr(ctx, proto, "constructor");
}

JSValue canvas_context_new(JSContext* ctx, JSClassID context_class) {
  JSValue obj = JS_NewObjectClass(ctx, int(context_class));
  if (JS_IsException(obj)) return obj;
  auto* rec = new Recording;
  for (size_t i = 0; i < kPropCount; ++i)
    rec->props[i] = kProps[i].number ? JS_NewFloat64(ctx, kProps[i].default_number) : JS_NewString(ctx, kProps[i].default_text);
  JS_SetOpaque(obj, rec);
  return obj;
}

bool canvas_draw_effect_new(JSContext* ctx, JSValueConst node, JSValueConst props, JSValueConst layout_signal) {
  auto* rt = reactive::script_runtime(ctx);
  if (!rt) {
    js_throw_internal_error(ctx, "the script reactive runtime is not set up");
    return false;
  }
  // JS_NewCFunctionData keeps its own copies of these, which draw_effect receives as data[0] to
  // data[2].
  JSValue data[3] = {node, props, layout_signal};
  JSValue fn = JS_NewCFunctionData(ctx, draw_effect, 0, 0, 3, data);
  if (JS_IsException(fn)) return false;
  reactive::create_script_computation(*rt, reactive::ScriptNodeKind::Eager, fn, JS_UNDEFINED);
  return true;
}

}  // namespace qev_js
