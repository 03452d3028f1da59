/*
 * Native functions behind navigation stacks and dialogs. A stack keeps a signal holding an array
 * of entry objects, each wrapping one route; every stack method reads that array without tracking,
 * builds a new array and writes it back, while a memo maps entries to routes with a tracked read.
 * A dialog is a memo over a render closure that shares the props, a plain state object and a
 * version signal with its other closures, the closure's magic number picking which piece it
 * computes. Each render builds a dialog node with forwarded props, a conditional backdrop and a
 * content view that provides safe-area insets to its children.
 */
#include "qev-js/src/navigation.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "qev-js/src/dom/node.h"
#include "qev-js/src/env.h"
#include "qev-js/src/reactive/scope.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

using reactive::js_apply_signal_writes;
using reactive::peek_script_signal_object;
using reactive::write_script_signal_object;

// Node kinds of the script DOM made here.
constexpr uint8_t kViewKind = 0;
// Passed to dom_new_node for the dialog's root node.
constexpr uint8_t kDialogKind = 9;

// These are the magic numbers of nav_stack_method and the indexes into the methods table of
// js_create_nav_stack, so the two orders must match.
enum StackMethod { kPush = 0, kPop = 1, kPopToRoot = 2, kReplace = 3, kSetRoutes = 4, kRemove = 5 };

// Wrapping the route in a new object keeps two pushes of the same route as separate entries; the
// entry holds its own reference to the route.
JSValue new_entry(JSContext* ctx, JSValueConst route) {
  JSValue entry = JS_NewObject(ctx);
  if (JS_IsException(entry)) return entry;
  if (JS_DefinePropertyValueStr(ctx, entry, "route", JS_DupValue(ctx, route), JS_PROP_C_W_E) < 0) {
    JS_FreeValue(ctx, entry);
    return JS_EXCEPTION;
  }
  return entry;
}

// NotArray is kept apart from Failed so callers choose: stack methods treat it as an empty list,
// createNavStack throws a TypeError.
enum class Read { NotArray, Ok, Failed };

// The elements of an array value as new references; Failed leaves the exception pending.
Read array_elements(JSContext* ctx, JSValueConst array, std::vector<Value>& out) {
  // JS_IsArray reports an error as a negative result.
  int is = JS_IsArray(ctx, array);
  if (is < 0) return Read::Failed;
  if (is == 0) return Read::NotArray;
  uint32_t length = 0;
  Scoped len(ctx, JS_GetPropertyStr(ctx, array, "length"));
  if (len.is_exception() || JS_ToUint32(ctx, &length, len) < 0) return Read::Failed;
  for (uint32_t i = 0; i < length; ++i) {
    JSValue v = JS_GetPropertyUint32(ctx, array, uint32_t(i));
    if (JS_IsException(v)) return Read::Failed;
    out.emplace_back(ctx, v);
  }
  return Read::Ok;
}

// Each value is duplicated, so the vector keeps its references; on failure the partial array is
// freed.
JSValue array_of(JSContext* ctx, const std::vector<Value>& values) {
  JSValue array = JS_NewArray(ctx);
  if (JS_IsException(array)) return array;
  for (uint32_t i = 0; i < values.size(); ++i) {
    if (JS_DefinePropertyValueUint32(ctx, array, i, values[i].dup_value(), JS_PROP_C_W_E) < 0) {
      JS_FreeValue(ctx, array);
      return JS_EXCEPTION;
    }
  }
  return array;
}

// Entries for each route of an array; none (exception pending) when one cannot be made.
std::optional<std::vector<Value>> entries_for(JSContext* ctx, const std::vector<Value>& routes) {
  std::vector<Value> entries;
  for (const auto& r : routes) {
    JSValue e = new_entry(ctx, r.get());
    if (JS_IsException(e)) return std::nullopt;
    entries.emplace_back(ctx, e);
  }
  return entries;
}

// A throwing route read is cleared and counts as no match, so remove never throws from it.
bool route_equals(JSContext* ctx, JSValueConst entry, JSValueConst route) {
  if (!JS_IsObject(entry)) return false;
  Scoped r(ctx, JS_GetPropertyStr(ctx, entry, "route"));
  if (r.is_exception()) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  return reactive::js_strict_equal(ctx, r, route);
}

// data[0]: the entries signal.
JSValue nav_stack_method(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic, JSValue* data) {
  // A missing argument is undefined, so push() adds an entry whose route is undefined.
  JSValueConst arg = argc > 0 ? argv[0] : JS_UNDEFINED;
  Value signal = Value::dup(ctx, data[0]);
  std::vector<Value> entries;
  // Peeking reads without tracking, so a method called inside a tracked computation does not
  // subscribe it to the stack; a non-array signal value leaves the list empty.
  if (array_elements(ctx, peek_script_signal_object(ctx, signal.get()), entries) == Read::Failed) return JS_EXCEPTION;
  switch (magic) {
    case kPush:
    case kReplace: {
      // Replace on an empty stack acts like push.
      if (magic == kReplace && !entries.empty()) entries.pop_back();
      JSValue e = new_entry(ctx, arg);
      if (JS_IsException(e)) return e;
      entries.emplace_back(ctx, e);
      break;
    }
    case kPop: {
      // Pop defaults to 1, NaN or negative counts become 0, fractions are cut, and the root entry
      // is never removed: with 3 entries, pop(5) removes 2 and pop(1.7) removes 1.
      double n = 1;
      if (!JS_IsUndefined(arg) && JS_ToFloat64(ctx, &n, arg) < 0) return JS_EXCEPTION;
      if (std::isnan(n) || n < 0) n = 0;
      size_t removable = entries.empty() ? 0 : entries.size() - 1;
      size_t count = n >= double(removable) ? removable : size_t(n);
      entries.resize(entries.size() - count);
      break;
    }
    case kPopToRoot:
      // Keeps the first entry; an empty stack stays empty.
      if (entries.size() > 1) entries.resize(1);
      break;
    case kSetRoutes: {
      std::vector<Value> routes;
      // A non-array argument gives no routes, so setRoutes then empties the stack.
      if (array_elements(ctx, arg, routes) == Read::Failed) return JS_EXCEPTION;
      auto made = entries_for(ctx, routes);
      if (!made) return JS_EXCEPTION;
      entries = std::move(*made);
      break;
    }
    case kRemove:
      // Only the first entry whose route is strictly equal to the argument is removed.
      for (size_t i = 0; i < entries.size(); ++i) {
        if (route_equals(ctx, entries[i].get(), arg)) {
          entries.erase(entries.begin() + long(i));
          break;
        }
      }
      break;
  }
  // A new array is written even when nothing changed, such as remove with no match.
  JSValue array = array_of(ctx, entries);
  if (JS_IsException(array)) return array;
  write_script_signal_object(ctx, signal.get(), array);
  return js_apply_signal_writes(ctx, JS_UNDEFINED);
}

// The computed routes of a stack: data[0] is the entries signal, read tracked.
JSValue nav_stack_routes(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  // Calling the signal reads it tracked, so the routes memo reruns on every stack write.
  Scoped entries(ctx, JS_Call(ctx, data[0], JS_UNDEFINED, 0, nullptr));
  if (entries.is_exception()) return JS_EXCEPTION;
  std::vector<Value> list;
  if (array_elements(ctx, entries, list) == Read::Failed) return JS_EXCEPTION;
  std::vector<Value> routes;
  for (const auto& e : list) {
    // A non-object entry yields an undefined route.
    JSValue r = JS_IsObject(e.get()) ? JS_GetPropertyStr(ctx, e.get(), "route") : JS_UNDEFINED;
    if (JS_IsException(r)) return r;
    routes.emplace_back(ctx, r);
  }
  return array_of(ctx, routes);
}

// data: the insets signal, the page flag.
JSValue safe_area_insets_value(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  bool page = JS_ToBool(ctx, data[1]) > 0;
  JSValue given = JS_Call(ctx, data[0], JS_UNDEFINED, 0, nullptr);
  // Any non-null value from the insets signal, undefined included, is returned as is, as is an
  // exception; only null falls back to the native safe area.
  if (JS_IsException(given) || !JS_IsNull(given)) return given;
  Scoped safe_area(ctx, native_export_by_name(ctx, "safeArea"));
  if (safe_area.is_exception()) return JS_EXCEPTION;
  JSValue insets = JS_Call(ctx, safe_area, JS_UNDEFINED, 0, nullptr);
  // Outside a page the native insets are returned unchanged.
  if (!page || JS_IsException(insets)) return insets;
  Scoped source(ctx, insets);
  Scoped out(ctx, JS_NewObject(ctx));
  if (out.is_exception()) return JS_EXCEPTION;
  // For a page, right, bottom and left are copied and top is forced to 0: {top: 44, right: 0,
  // bottom: 34, left: 0} gives {right: 0, bottom: 34, left: 0, top: 0}. Non-object insets give
  // undefined for the three.
  for (const char* key : {"right", "bottom", "left"}) {
    JSValue v = JS_IsObject(source) ? JS_GetPropertyStr(ctx, source, key) : JS_UNDEFINED;
    if (JS_IsException(v) || JS_DefinePropertyValueStr(ctx, out, key, v, JS_PROP_C_W_E) < 0) return JS_EXCEPTION;
  }
  if (JS_DefinePropertyValueStr(ctx, out, "top", JS_NewInt32(ctx, 0), JS_PROP_C_W_E) < 0) return JS_EXCEPTION;
  return out.release();
}

// A property that is present and neither undefined nor null.
std::optional<bool> given(JSContext* ctx, JSValueConst props, const char* name) {
  // Non-object props count as not given; none is returned only when the property read throws.
  if (!JS_IsObject(props)) return false;
  JSValue v = JS_GetPropertyStr(ctx, props, name);
  if (JS_IsException(v)) return std::nullopt;
  bool present = !JS_IsUndefined(v) && !JS_IsNull(v);
  JS_FreeValue(ctx, v);
  return present;
}

// Binds one prop of `node`: a function is followed, any other value set once.
bool bind_prop(JSContext* ctx, JSValueConst node, const char* name, JSValue value) {
  // The single prop goes through the same path as element props, via a one-property object.
  Scoped one(ctx, JS_NewObject(ctx));
  if (one.is_exception() || JS_DefinePropertyValueStr(ctx, one, name, value, JS_PROP_C_W_E) < 0) return false;
  return dom::dom_apply_element_props(ctx, node, one, false);
}

// Binds every own enumerable prop of `props` except `names` to `node`.
bool bind_props_except(JSContext* ctx, JSValueConst node, JSValueConst props,
                       std::initializer_list<const char*> names) {
  if (!JS_IsObject(props)) return true;
  JSPropertyEnum* list = nullptr;
  uint32_t count = 0;
  // Only own enumerable string keys are taken; symbol keys are skipped.
  if (JS_GetOwnPropertyNames(ctx, &list, &count, props, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) return false;
  Scoped rest(ctx, JS_NewObject(ctx));
  bool ok = !rest.is_exception();
  // The loop keeps running after a failure so that every atom in the list is freed.
  for (uint32_t i = 0; i < count; ++i) {
    if (ok) {
      const char* cname = JS_AtomToCString(ctx, list[i].atom);
      ok = cname != nullptr;
      bool kept = ok;
      for (const char* n : names) kept = kept && std::strcmp(cname, n) != 0;
      if (cname) JS_FreeCString(ctx, cname);
      if (kept) {
        JSValue v = JS_GetProperty(ctx, props, list[i].atom);
        ok = !JS_IsException(v) && JS_DefinePropertyValue(ctx, rest, list[i].atom, v, JS_PROP_C_W_E) >= 0;
      }
    }
    JS_FreeAtom(ctx, list[i].atom);
  }
  js_free(ctx, list);
  return ok && dom::dom_apply_element_props(ctx, node, rest, true);
}

// The magic numbers of dialog_piece.
enum DialogPiece { kHasBackdrop = 0, kBackdrop = 1, kBackdropClass = 2, kBackdropPress = 3, kRender = 4, kChildren = 5 };

JSValue dialog_backdrop_node(JSContext* ctx, JSValueConst props, JSValueConst state, JSValueConst version);

}  // namespace

JSValue dialog_build(JSContext* ctx, JSValueConst props, JSValueConst state, JSValueConst version);

namespace {

// The closures of a dialog. data: props, the state object, the version signal.
JSValue dialog_piece(JSContext* ctx, JSValueConst, int, JSValueConst*, int magic, JSValue* data) {
  // Props may be any value, so each piece checks for an object before reading it.
  JSValueConst props = data[0];
  switch (magic) {
    case kHasBackdrop: {
      auto has = dialog_has_backdrop(ctx, props);
      // An empty optional means the property read threw, so the exception is already pending.
      return has ? JS_NewBool(ctx, *has) : JS_EXCEPTION;
    }
    case kBackdrop:
      return dialog_backdrop_node(ctx, props, data[1], data[2]);
    case kBackdropClass:
      return dialog_backdrop_class(ctx, props);
    case kBackdropPress:
      return dialog_dismiss(ctx, props, data[1], data[2], "backdropPress");
    case kChildren:
      return JS_IsObject(props) ? JS_GetPropertyStr(ctx, props, "children") : JS_UNDEFINED;
    case kRender:
      break;
  }
  // The dialog's render: null while closed, else its node tree.
  JS_FreeValue(ctx, JS_Call(ctx, data[2], JS_UNDEFINED, 0, nullptr));
  // The version signal was just read only to subscribe the render memo to it. An explicit false
  // `open` hides the dialog; any other value, absent included, counts as open.
  Scoped open(ctx, JS_IsObject(props) ? JS_GetPropertyStr(ctx, props, "open") : JS_UNDEFINED);
  if (open.is_exception()) return JS_EXCEPTION;
  // Resetting `closed` on an explicit close lets a later open render again after a dismiss.
  if (JS_IsBool(open) && !JS_VALUE_GET_BOOL(open.get())) {
    if (JS_SetPropertyStr(ctx, data[1], "closed", JS_FALSE) < 0) return JS_EXCEPTION;
    return JS_NULL;
  }
  Scoped closed(ctx, JS_GetPropertyStr(ctx, data[1], "closed"));
  if (closed.is_exception()) return JS_EXCEPTION;
  // While the state says closed, nothing renders even if `open` is still true or absent.
  if (JS_IsBool(closed) && JS_VALUE_GET_BOOL(closed.get())) return JS_NULL;
  // Each rerun of the render memo builds a fresh node tree.
  return dialog_build(ctx, props, data[1], data[2]);
}

// The function data duplicates the three values, so the caller keeps its own references.
JSValue dialog_closure(JSContext* ctx, DialogPiece piece, JSValueConst props, JSValueConst state, JSValueConst version) {
  JSValue data[3] = {props, state, version};
  return JS_NewCFunctionData(ctx, dialog_piece, 0, piece, 3, data);
}

// A view covering the dialog: its class comes from backdropClass, style and testID follow
// backdropStyle and backdropTestID, and a press dismisses with the reason "backdropPress".
JSValue dialog_backdrop_node(JSContext* ctx, JSValueConst props, JSValueConst state, JSValueConst version) {
  Scoped node(ctx, dom::dom_new_node(ctx, kViewKind));
  if (node.is_exception()) return JS_EXCEPTION;
  // The chain stops binding at the first failure.
  bool ok = bind_prop(ctx, node, "class", dialog_closure(ctx, kBackdropClass, props, state, version));
  for (auto [name, from] : {std::pair{"style", "backdropStyle"}, std::pair{"testID", "backdropTestID"}})
    ok = ok && bind_prop(ctx, node, name, dom::props_getter(ctx, props, from));
  ok = ok && bind_prop(ctx, node, "onPress", dialog_closure(ctx, kBackdropPress, props, state, version));
  return ok ? node.release() : JS_EXCEPTION;
}

// Shared by the navigation components that throw when called.
JSValue not_yet(JSContext* ctx, const char* name) {
  return js_throw_internal_error(ctx, std::string("qev: `") + name + "` is not available yet");
}

}  // namespace

// Builds the stack object: one method per StackMethod code, each holding the entries signal as
// data, a `routes` memo and the signal itself.
JSValue js_create_nav_stack(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  std::vector<Value> routes;
  Read read = array_elements(ctx, argc > 0 ? argv[0] : JS_UNDEFINED, routes);
  if (read == Read::Failed) return JS_EXCEPTION;
  // A missing or non-array first argument throws a TypeError.
  if (read == Read::NotArray) return js_throw_type_error(ctx, "createNavStack: an array of routes");
  auto entries = entries_for(ctx, routes);
  if (!entries) return JS_EXCEPTION;
  Scoped initial(ctx, array_of(ctx, *entries));
  if (initial.is_exception()) return JS_EXCEPTION;
  Scoped signal(ctx, reactive::js_create_signal(ctx, initial));
  if (signal.is_exception()) return JS_EXCEPTION;
  Scoped stack(ctx, JS_NewObject(ctx));
  if (stack.is_exception()) return JS_EXCEPTION;
  // Names with their arities, indexed by StackMethod code.
  static const std::pair<const char*, int> methods[] = {{"push", 1},    {"pop", 1},      {"popToRoot", 0},
                                                        {"replace", 1}, {"setRoutes", 1}, {"remove", 1}};
  for (int code = kPush; code <= kRemove; ++code) {
    JSValue data = signal.get();
    // The function data takes its own reference; the scoped signal keeps the original.
    JSValue fn = JS_NewCFunctionData(ctx, nav_stack_method, methods[code].second, code, 1, &data);
    if (JS_IsException(fn) || !js_define_named_property(ctx, stack, methods[code].first, fn)) return JS_EXCEPTION;
  }
  JSValue data = signal.get();
  Scoped compute(ctx, JS_NewCFunctionData(ctx, nav_stack_routes, 0, 0, 1, &data));
  if (compute.is_exception()) return JS_EXCEPTION;
  JSValue routes_memo = reactive::js_create_memo(ctx, compute, false);
  if (JS_IsException(routes_memo) || !js_define_named_property(ctx, stack, "routes", routes_memo)) return JS_EXCEPTION;
  // Flags 0 make the signal property non-enumerable, non-writable and non-configurable.
  if (JS_DefinePropertyValueStr(ctx, stack, "__qevEntries", JS_DupValue(ctx, signal), 0) < 0) return JS_EXCEPTION;
  return js_apply_signal_writes(ctx, stack.release());
}

// The page flag is boxed as a boolean in the function data for safe_area_insets_value.
JSValue safe_area_insets_computed(JSContext* ctx, JSValueConst insets_signal, bool page) {
  JSValue data[2] = {insets_signal, JS_NewBool(ctx, page)};
  Scoped compute(ctx, JS_NewCFunctionData(ctx, safe_area_insets_value, 0, 0, 2, data));
  if (compute.is_exception()) return JS_EXCEPTION;
  return reactive::js_create_memo(ctx, compute, false);
}

// Calls the Provider of the environment's safe-area context with `value` and a `children` getter,
// so children are read only when the provider reads them; it throws if the environment is not set
// up.
JSValue safe_area_provide(JSContext* ctx, JSValueConst value, JSValueConst children_getter) {
  EnvState* env = env_state(ctx);
  if (!env) return js_throw_internal_error(ctx, "the environment is not set up");
  Value context = env->safe_area_context;
  Scoped provider(ctx, JS_GetPropertyStr(ctx, context.get(), "Provider"));
  Scoped props(ctx, JS_NewObject(ctx));
  if (provider.is_exception() || props.is_exception()) return JS_EXCEPTION;
  if (JS_DefinePropertyValueStr(ctx, props, "value", JS_DupValue(ctx, value), JS_PROP_C_W_E) < 0) return JS_EXCEPTION;
  JSAtom children = JS_NewAtom(ctx, "children");
  // A getter with no setter, enumerable and configurable.
  int r = JS_DefinePropertyGetSet(ctx, props, children, JS_DupValue(ctx, children_getter), JS_UNDEFINED,
                                  JS_PROP_ENUMERABLE | JS_PROP_CONFIGURABLE);
  JS_FreeAtom(ctx, children);
  if (r < 0) return JS_EXCEPTION;
  JSValueConst args[1] = {props.get()};
  return JS_Call(ctx, provider, JS_UNDEFINED, 1, args);
}

// Null, undefined and false render nothing; any other value, 0 or "" included, goes to
// modal_header with the slot.
JSValue nav_page_slot(JSContext* ctx, JSValueConst value_fn, JSValueConst slot) {
  JSValue value = JS_Call(ctx, value_fn, JS_UNDEFINED, 0, nullptr);
  if (JS_IsException(value)) return value;
  if (JS_IsNull(value) || JS_IsUndefined(value) || (JS_IsBool(value) && !JS_VALUE_GET_BOOL(value))) {
    JS_FreeValue(ctx, value);
    return JS_NULL;
  }
  return reactive::modal_header(ctx, value, slot);
}

// A backdrop exists when backdropClass is given, otherwise when backdropStyle is; none only when a
// read throws.
std::optional<bool> dialog_has_backdrop(JSContext* ctx, JSValueConst props) {
  auto cls = given(ctx, props, "backdropClass");
  if (!cls || *cls) return cls;
  return given(ctx, props, "backdropStyle");
}

// Slides when there is a backdrop, animation is absent or "slide", style sets no translate and
// reduce motion is off; for example, a backdropStyle with animation "fade" does not slide.
std::optional<bool> dialog_slides_in(JSContext* ctx, JSValueConst props) {
  auto backdrop = dialog_has_backdrop(ctx, props);
  if (!backdrop || !*backdrop) return backdrop;
  Scoped animation(ctx, JS_GetPropertyStr(ctx, props, "animation"));
  if (animation.is_exception()) return std::nullopt;
  bool slide = JS_IsUndefined(animation) || JS_IsNull(animation);
  if (!slide) {
    auto text = js_value_to_string(ctx, animation);
    // A failed conversion is cleared and leaves no text, which is not "slide".
    if (!text) JS_FreeValue(ctx, JS_GetException(ctx));
    slide = text == "slide";
  }
  Scoped style(ctx, JS_GetPropertyStr(ctx, props, "style"));
  if (style.is_exception()) return std::nullopt;
  if (JS_IsObject(style)) {
    Scoped translate(ctx, JS_GetPropertyStr(ctx, style, "translate"));
    if (translate.is_exception()) return std::nullopt;
    // Any given translate in the style turns the slide off.
    if (!JS_IsUndefined(translate) && !JS_IsNull(translate)) return false;
  }
  return slide && !env_record(ctx).reduce_motion;
}

JSValue dialog_backdrop_class(JSContext* ctx, JSValueConst props) {
  // The trailing space separates the added classes: backdropClass "bg-black" gives "absolute
  // inset-0 bg-black"; a non-string backdropClass adds nothing.
  std::string text = "absolute inset-0 ";
  if (JS_IsObject(props)) {
    Scoped cls(ctx, JS_GetPropertyStr(ctx, props, "backdropClass"));
    if (cls.is_exception()) return JS_EXCEPTION;
    if (JS_IsString(cls)) {
      auto more = js_value_to_string(ctx, cls);
      if (!more) return JS_EXCEPTION;
      text += *more;
    }
  }
  return JS_NewStringLen(ctx, text.data(), text.size());
}

JSValue dialog_dismiss(JSContext* ctx, JSValueConst props, JSValueConst state, JSValueConst version_signal,
                       const std::string& reason) {
  // "swipe" checks closeOnSwipe, "backdropPress" checks closeOnBackdropPress, and any other reason
  // checks closeOnEscape.
  const char* close_prop =
      reason == "swipe" ? "closeOnSwipe" : reason == "backdropPress" ? "closeOnBackdropPress" : "closeOnEscape";
  if (JS_IsObject(props)) {
    Scoped on_cancel(ctx, JS_GetPropertyStr(ctx, props, "onCancel"));
    if (on_cancel.is_exception()) return JS_EXCEPTION;
    // onCancel runs before the close check, so it is called even when closing is refused.
    if (JS_IsFunction(ctx, on_cancel)) {
      JSValue r = JS_Call(ctx, on_cancel, JS_UNDEFINED, 0, nullptr);
      if (JS_IsException(r)) return r;
      JS_FreeValue(ctx, r);
    }
    Scoped close(ctx, JS_GetPropertyStr(ctx, props, close_prop));
    if (close.is_exception()) return JS_EXCEPTION;
    // Only an explicit false refuses; an absent prop allows closing.
    if (JS_IsBool(close) && !JS_VALUE_GET_BOOL(close.get())) return JS_UNDEFINED;
  }
  if (JS_IsObject(state)) {
    Scoped closed(ctx, JS_GetPropertyStr(ctx, state, "closed"));
    if (closed.is_exception()) return JS_EXCEPTION;
    // A dialog already closed is left alone.
    if (JS_IsBool(closed) && JS_VALUE_GET_BOOL(closed.get())) return JS_UNDEFINED;
  }
  auto* rt = reactive::script_runtime(ctx);
  if (!rt) return js_throw_internal_error(ctx, "the script reactive runtime is not set up");
  JSValue result = JS_UNDEFINED;
  reactive::in_script_batch(*rt, [&] {
    result = reactive::modal_close_step(ctx, props, state, version_signal, reason);
    // Taken at once: the flush that ends the batch runs script code.
    if (JS_IsException(result)) reactive::set_script_pending_error(*rt, JS_GetException(ctx));
  });
  // The error now sits with the reactive runtime, so the dismiss itself returns undefined instead
  // of throwing.
  if (JS_IsException(result)) result = JS_UNDEFINED;
  return reactive::js_apply_signal_writes(ctx, result);
}

JSValue dialog_content_node(JSContext* ctx, JSValueConst props, JSValueConst insets, bool) {
  Scoped node(ctx, dom::dom_new_node(ctx, kViewKind));
  if (node.is_exception()) return JS_EXCEPTION;
  // The slide needs animated values, which the script side does not make yet: the
  // content is placed where it ends.
  if (!bind_prop(ctx, node, "class", dom::props_getter(ctx, props, "class")) ||
      !bind_prop(ctx, node, "style", dom::props_getter(ctx, props, "style")))
    return JS_EXCEPTION;
  // A closure that reads props.children on each call; it needs no state or version.
  Scoped children(ctx, dialog_closure(ctx, kChildren, props, JS_UNDEFINED, JS_UNDEFINED));
  if (children.is_exception()) return JS_EXCEPTION;
  // The insets become the safe-area context value for the dialog's children.
  Scoped provided(ctx, safe_area_provide(ctx, insets, children));
  if (provided.is_exception() || !dom::dom_insert_children(ctx, node, provided, JS_UNDEFINED)) return JS_EXCEPTION;
  return node.release();
}

JSValue dialog_build(JSContext* ctx, JSValueConst props, JSValueConst state, JSValueConst version) {
  // The excluded props are handled by the dialog's own pieces; every other prop is forwarded to
  // the root.
  Scoped root(ctx, dom::dom_new_node(ctx, kDialogKind));
  if (root.is_exception()) return JS_EXCEPTION;
  if (!bind_props_except(ctx, root, props,
                         {"children", "open", "animation", "class", "style", "backdropClass", "backdropStyle",
                          "backdropTestID", "onInsets", "onOpen", "onClose", "onCancel", "onOpenChange"}))
    return JS_EXCEPTION;
  auto slides = dialog_slides_in(ctx, props);
  if (!slides) return JS_EXCEPTION;
  // A sliding dialog is given "fade" as its native animation; otherwise the native animation
  // follows the `animation` prop.
  JSValue animation = *slides ? JS_NewString(ctx, "fade") : dom::props_getter(ctx, props, "animation");
  if (!bind_prop(ctx, root, "animation", animation)) return JS_EXCEPTION;
  // Starting the insets signal at null makes the insets memo fall back to the native safe area;
  // the page flag is false, so the insets pass unchanged.
  Scoped insets_signal(ctx, reactive::js_create_signal(ctx, JS_NULL));
  if (insets_signal.is_exception()) return JS_EXCEPTION;
  Scoped insets(ctx, safe_area_insets_computed(ctx, insets_signal, false));
  Scoped when(ctx, dialog_closure(ctx, kHasBackdrop, props, state, version));
  Scoped backdrop(ctx, dialog_closure(ctx, kBackdrop, props, state, version));
  if (insets.is_exception() || when.is_exception() || backdrop.is_exception()) return JS_EXCEPTION;
  // The backdrop shows only while the has-backdrop closure is true, and it is inserted before the
  // content.
  Scoped backdrop_region(ctx, dom::cond(ctx, when, backdrop, JS_UNDEFINED));
  if (backdrop_region.is_exception() || !dom::dom_insert_children(ctx, root, backdrop_region, JS_UNDEFINED))
    return JS_EXCEPTION;
  Scoped content(ctx, dialog_content_node(ctx, props, insets, *slides));
  if (content.is_exception() || !dom::dom_insert_children(ctx, root, content, JS_UNDEFINED)) return JS_EXCEPTION;
  return root.release();
}

// The state object and the version signal, starting at 0, are shared by every closure of this
// dialog.
JSValue js_dialog(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  JSValueConst props = argc > 0 ? argv[0] : JS_UNDEFINED;
  Scoped state(ctx, JS_NewObject(ctx));
  if (state.is_exception()) return JS_EXCEPTION;
  Scoped version(ctx, reactive::js_create_signal(ctx, JS_NewInt32(ctx, 0)));
  if (version.is_exception()) return JS_EXCEPTION;
  Scoped render(ctx, dialog_closure(ctx, kRender, props, state, version));
  if (render.is_exception()) return JS_EXCEPTION;
  // The memo yields null or the dialog's node tree.
  return js_apply_signal_writes(ctx, reactive::js_create_memo(ctx, render, false));
}

JSValue js_nav_stack(JSContext* ctx, JSValueConst, int, JSValueConst*) { return not_yet(ctx, "NavStack"); }
JSValue js_nav_page(JSContext* ctx, JSValueConst, int, JSValueConst*) { return not_yet(ctx, "NavPage"); }

}  // namespace qev_js
