/*
 * Turns native event payloads into the plain script objects that element handlers receive, and
 * wraps owned bytes as Blob data parts. Each payload kind is matched by a `std::visit` visitor
 * onto small builders (points, sizes, rects, modifiers, touches, clipboard data, text lines),
 * which compose one another through the `Obj` helper. A builder that fails returns JS_EXCEPTION
 * with the exception left pending in the context. The public entry points then pass that through
 * `engine_result`, which takes the exception out and turns it into an error string.
 */
#include "qev-js/src/events.h"


#include <cmath>

#include "qev-core/src/time.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

// A plain object under construction: every `set` consumes its value, and the first
// failure leaves the exception pending and the object released by its owner.
struct Obj {
  Scoped v;
  JSContext* ctx;
  explicit Obj(JSContext* c) : v(c, JS_NewObject(c)), ctx(c) {}
  // JS_NewObject can itself fail, so callers check this before the first `set`.
  bool ok() const { return !JS_IsException(v.get()); }
  bool set(const char* name, JSValue value) {
    // A failed inner builder arrives here as JS_EXCEPTION; stopping at once lets the whole chain
    // of `||` tests short-circuit.
    if (JS_IsException(value)) return false;
    // QuickJS takes ownership of `value` whether or not the define succeeds, so the caller never
    // frees it afterwards.
    return JS_DefinePropertyValueStr(ctx, v.get(), name, value, JS_PROP_C_W_E) >= 0;
  }
  JSValue take() { return v.release(); }
};

// The widening to double is exact, so scripts see the f32's exact binary value, e.g. 0.1f arrives
// as 0.10000000149011612.
JSValue f32(JSContext* ctx, float f) { return JS_NewFloat64(ctx, static_cast<double>(f)); }
JSValue text(JSContext* ctx, const std::string& s) { return JS_NewStringLen(ctx, s.data(), s.size()); }

JSValue point_object(JSContext* ctx, float x, float y) {
  Obj o(ctx);
  if (!o.ok() || !o.set("x", f32(ctx, x)) || !o.set("y", f32(ctx, y))) return JS_EXCEPTION;
  return o.take();
}

JSValue size_object(JSContext* ctx, float w, float h) {
  Obj o(ctx);
  if (!o.ok() || !o.set("width", f32(ctx, w)) || !o.set("height", f32(ctx, h))) return JS_EXCEPTION;
  return o.take();
}

JSValue rect_object(JSContext* ctx, const EventRect& r) {
  Obj o(ctx);
  if (!o.ok() || !o.set("origin", point_object(ctx, r.x, r.y)) || !o.set("size", size_object(ctx, r.width, r.height)))
    return JS_EXCEPTION;
  return o.take();
}

JSValue modifiers_object(JSContext* ctx, const KeyModifiers& m) {
  Obj o(ctx);
  if (!o.ok() || !o.set("control", JS_NewBool(ctx, m.control)) || !o.set("alt", JS_NewBool(ctx, m.alt)) ||
      !o.set("shift", JS_NewBool(ctx, m.shift)) || !o.set("platform", JS_NewBool(ctx, m.platform)))
    return JS_EXCEPTION;
  return o.take();
}

template <class T, class F>
JSValue array_of(JSContext* ctx, const std::vector<T>& items, F&& make) {
  Scoped a(ctx, JS_NewArray(ctx));
  if (a.is_exception()) return JS_EXCEPTION;
  for (size_t i = 0; i < items.size(); ++i) {
    JSValue item = make(items[i]);
    // JS_SetPropertyUint32 consumes `item` even when it fails, so an early return leaves only the
    // scoped array to release.
    if (JS_IsException(item) || JS_SetPropertyUint32(ctx, a, static_cast<uint32_t>(i), item) < 0) return JS_EXCEPTION;
  }
  return a.release();
}

JSValue strings_array(JSContext* ctx, const std::vector<std::string>& items) {
  return array_of(ctx, items, [&](const std::string& s) { return text(ctx, s); });
}

// Maps each alternative of EventValue onto its script form: numbers and bools stay primitive,
// EventNull becomes `null`, and geometry becomes nested objects.
JSValue value_js(JSContext* ctx, const EventValue& v) {
  struct V {
    JSContext* ctx;
    JSValue operator()(double d) const { return JS_NewFloat64(ctx, d); }
    JSValue operator()(bool b) const { return JS_NewBool(ctx, b); }
    JSValue operator()(const std::string& s) const { return text(ctx, s); }
    JSValue operator()(EventNull) const { return JS_NULL; }
    JSValue operator()(const EventPoint& p) const { return point_object(ctx, p.x, p.y); }
    JSValue operator()(const EventSize& s) const { return size_object(ctx, s.width, s.height); }
    JSValue operator()(const EventRect& r) const { return rect_object(ctx, r); }
  };
  return std::visit(V{ctx}, v);
}

// Fields by name in list order; a repeated name keeps its first place and takes the later value.
bool set_fields(JSContext* ctx, Obj& o, const EventFields& fields, bool skip_size) {
  for (const auto& f : fields) {
    if (skip_size && (f.name == "width" || f.name == "height")) continue;
    if (!o.set(f.name.c_str(), value_js(ctx, f.value))) return false;
  }
  return true;
}

// Adds the shared pointer fields to an object the caller owns; the result is only a success marker
// (undefined) or JS_EXCEPTION, never a value to keep.
JSValue pointer_fields(JSContext* ctx, Obj& o, const payload::Pointer& p) {
  if (!o.set("position", point_object(ctx, p.position.x, p.position.y)) ||
      !o.set("pagePosition", point_object(ctx, p.page_position.x, p.page_position.y)) ||
      !o.set("modifiers", modifiers_object(ctx, p.modifiers)))
    return JS_EXCEPTION;
  return JS_UNDEFINED;
}

// `cancelled` tells a finished pan from a cancelled one, since both share this shape.
JSValue pan_object(JSContext* ctx, const payload::PanEnd& p, bool cancelled) {
  Obj o(ctx);
  if (!o.ok() || !o.set("cancelled", JS_NewBool(ctx, cancelled)) ||
      !o.set("translation", point_object(ctx, p.translation.x, p.translation.y)) ||
      !o.set("velocity", point_object(ctx, p.velocity.x, p.velocity.y)))
    return JS_EXCEPTION;
  // `value` appears only when at least one axis is present, and holds only the axes that are; e.g.
  // only `value_y` = 3 gives `value: {y: 3}`.
  if (p.value_x || p.value_y) {
    Obj value(ctx);
    if (!value.ok() || (p.value_x && !value.set("x", f32(ctx, *p.value_x))) ||
        (p.value_y && !value.set("y", f32(ctx, *p.value_y))) || !o.set("value", value.take()))
      return JS_EXCEPTION;
  }
  return o.take();
}

// Wraps a single value as `{name: v}`; a failing `v` is refused by `set`, so the exception stays
// pending.
JSValue one(JSContext* ctx, const char* name, JSValue v) {
  Obj o(ctx);
  if (!o.ok() || !o.set(name, v)) return JS_EXCEPTION;
  return o.take();
}

JSValue touch_object(JSContext* ctx, const TouchEvent& t) {
  // Indexed by `phase`; any code above 3 is reported as "cancel".
  static const char* kPhases[] = {"start", "move", "end", "cancel"};
  Obj o(ctx);
  // Every point also repeats the event's timestamp, so a handler holding a single point still
  // knows when it was taken.
  JSValue points = array_of(ctx, t.points, [&](const TouchPoint& p) -> JSValue {
    Obj po(ctx);
    if (!po.ok() || !po.set("identifier", JS_NewInt32(ctx, p.identifier)) ||
        !po.set("target", JS_NewInt32(ctx, p.target)) ||
        !po.set("path", array_of(ctx, p.path, [&](uint32_t id) { return JS_NewUint32(ctx, id); })) ||
        !po.set("pageX", f32(ctx, p.page_x)) || !po.set("pageY", f32(ctx, p.page_y)) ||
        !po.set("locationX", f32(ctx, p.location_x)) || !po.set("locationY", f32(ctx, p.location_y)) ||
        !po.set("changed", JS_NewBool(ctx, p.changed)) || !po.set("timestamp", JS_NewFloat64(ctx, t.timestamp)))
      return JS_EXCEPTION;
    return po.take();
  });
  // Codes 0..3 index `kPhases`; every other code gives "cancel".
  if (!o.ok() || !o.set("phase", JS_NewString(ctx, t.phase < 4 ? kPhases[t.phase] : "cancel")) ||
      !o.set("timestamp", JS_NewFloat64(ctx, t.timestamp)) || !o.set("points", points))
    return JS_EXCEPTION;
  return o.take();
}

JSValue clipboard_object(JSContext* ctx, const ClipboardData& c) {
  Obj o(ctx);
  if (!o.ok() || !o.set("text", text(ctx, c.text)) || !o.set("html", text(ctx, c.html))) return JS_EXCEPTION;
  // Each file becomes a script File object over its own bytes, stamped with the current time in
  // whole milliseconds.
  JSValue files = array_of(ctx, c.files, [&](const ClipboardFile& f) {
    return web::file_object_new(ctx, blob_part_from_bytes(f.content, f.mime_type), f.name,
                                std::trunc(qev_core::date_now_ms()));
  });
  if (!o.set("files", files) || !o.set("uris", strings_array(ctx, c.uris))) return JS_EXCEPTION;
  return o.take();
}

JSValue lines_object(JSContext* ctx, const std::vector<TextLayoutLine>& lines) {
  return one(ctx, "lines", array_of(ctx, lines, [&](const TextLayoutLine& l) -> JSValue {
               Obj o(ctx);
               if (!o.ok() || !o.set("text", text(ctx, l.text)) || !o.set("bounds", rect_object(ctx, l.bounds)) ||
                   !o.set("ascender", f32(ctx, l.ascender)) || !o.set("descender", f32(ctx, l.descender)) ||
                   !o.set("capHeight", f32(ctx, l.cap_height)) || !o.set("xHeight", f32(ctx, l.x_height)))
                 return JS_EXCEPTION;
               return o.take();
             }));
}

// Picks the script shape for each payload kind; a handler receives undefined for None, a bare
// value for Value and Json, and an object otherwise.
JSValue payload_js(JSContext* ctx, const EventPayload& p) {
  namespace P = payload;
  struct V {
    JSContext* ctx;
    JSValue operator()(const P::None&) const { return JS_UNDEFINED; }
    JSValue operator()(const P::Value& v) const { return value_js(ctx, v.value); }
    JSValue operator()(const P::Fields& f) const {
      Obj o(ctx);
      if (!o.ok() || !set_fields(ctx, o, f.fields, false)) return JS_EXCEPTION;
      return o.take();
    }
    JSValue operator()(const P::Bounds& b) const { return one(ctx, "bounds", rect_object(ctx, b.rect)); }
    JSValue operator()(const P::PanEnd& e) const { return pan_object(ctx, e, false); }
    JSValue operator()(const P::PanCancelled& e) const { return pan_object(ctx, e.pan, true); }
    JSValue operator()(const P::Offset& o) const { return one(ctx, "offset", point_object(ctx, o.point.x, o.point.y)); }
    JSValue operator()(const P::Size& s) const {
      return one(ctx, "size", size_object(ctx, static_cast<float>(s.width), static_cast<float>(s.height)));
    }
    JSValue operator()(const P::Message& m) const { return one(ctx, "message", text(ctx, m.text)); }
    JSValue operator()(const P::Text& t) const { return one(ctx, "text", text(ctx, t.text)); }
    // A missing touch event is built from a default TouchEvent: phase "start", timestamp 0 and an
    // empty `points` array.
    JSValue operator()(const P::Touch& t) const { return t.touch ? touch_object(ctx, *t.touch) : touch_object(ctx, {}); }
    JSValue operator()(const P::PointerButton& b) const {
      // Indexed by `button`; codes of 5 and above, including 255 for no button, give
      // `pressedButton: null`.
      static const char* kButtons[] = {"left", "right", "middle", "back", "forward"};
      Obj o(ctx);
      if (!o.ok() || JS_IsException(pointer_fields(ctx, o, b.pointer)) ||
          !o.set("pressedButton", b.button < 5 ? JS_NewString(ctx, kButtons[b.button]) : JS_NULL))
        return JS_EXCEPTION;
      return o.take();
    }
    JSValue operator()(const P::Pointer& p) const {
      Obj o(ctx);
      if (!o.ok() || JS_IsException(pointer_fields(ctx, o, p))) return JS_EXCEPTION;
      return o.take();
    }
    JSValue operator()(const P::Press& p) const {
      Obj o(ctx);
      if (!o.ok() || JS_IsException(pointer_fields(ctx, o, p.pointer)) ||
          !o.set("clickCount", JS_NewInt32(ctx, p.click_count)))
        return JS_EXCEPTION;
      return o.take();
    }
    JSValue operator()(const P::Uris& u) const { return one(ctx, "uris", strings_array(ctx, u.uris)); }
    JSValue operator()(const P::UrisAt& u) const {
      Obj o(ctx);
      if (!o.ok() || !o.set("uris", strings_array(ctx, u.uris)) ||
          !o.set("pagePosition", point_object(ctx, u.page_position.x, u.page_position.y)))
        return JS_EXCEPTION;
      return o.take();
    }
    // A missing clipboard record becomes empty text and html and empty `files` and `uris` arrays.
    JSValue operator()(const P::Clipboard& c) const { return clipboard_object(ctx, c.data ? *c.data : ClipboardData{}); }
    JSValue operator()(const P::TextLayout& t) const { return lines_object(ctx, t.lines); }
    // Only the id reaches scripts for the three id forms; their items and values stay on the
    // native side.
    JSValue operator()(const P::IdItems& i) const { return one(ctx, "id", JS_NewInt32(ctx, i.id)); }
    JSValue operator()(const P::IdValue& i) const { return one(ctx, "id", JS_NewInt32(ctx, i.id)); }
    JSValue operator()(const P::IdNamedItems& i) const { return one(ctx, "id", JS_NewInt32(ctx, i.id)); }
    JSValue operator()(const P::Native& n) const {
      Obj o(ctx);
      // A missing name is given as the empty string.
      if (!o.ok() || !o.set("name", text(ctx, n.name ? *n.name : std::string())) || !o.set("data", json_to_js(ctx, n.data)))
        return JS_EXCEPTION;
      return o.take();
    }
    JSValue operator()(const P::Json& j) const { return json_to_js(ctx, j.value); }
  };
  return std::visit(V{ctx}, p);
}

// The pending exception as an engine error.
JsResult engine_result(JSContext* ctx, JSValue v) {
  // Success passes through unchanged; only JS_EXCEPTION needs the pending exception taken out.
  if (!JS_IsException(v)) return v;
  Scoped e(ctx, JS_GetException(ctx));
  // Prefers the error's `message`, then its string form; when neither can be read, a fixed text is
  // used.
  auto message = js_string_property(ctx, e, "message");
  if (!message) message = js_value_to_string(ctx, e);
  // Reading the text may itself throw; that new exception is taken out and dropped so none stays
  // pending after the call.
  if (!message) JS_FreeValue(ctx, JS_GetException(ctx));
  return winlayer::err(message.value_or(std::string("the event object could not be made")));
}

}  // namespace

JsResult event_value_to_js(JSContext* ctx, const EventValue& v) { return engine_result(ctx, value_js(ctx, v)); }

JsResult event_payload_to_js(JSContext* ctx, const EventPayload& p) { return engine_result(ctx, payload_js(ctx, p)); }

// E.g. fields x=1, width=10, height=20 give `{x: 1, size: {width: 10, height: 20}}`; with neither
// size field present the result still carries `size: {}`.
JsResult event_fields_with_size_to_js(JSContext* ctx, const EventFields& fields) {
  Obj outer(ctx);
  Obj inner(ctx);
  if (!outer.ok() || !inner.ok() || !set_fields(ctx, outer, fields, true)) return engine_result(ctx, JS_EXCEPTION);
  // A second pass collects only the size fields, in list order, into the inner object.
  for (const auto& f : fields)
    if ((f.name == "width" || f.name == "height") && !inner.set(f.name.c_str(), value_js(ctx, f.value)))
      return engine_result(ctx, JS_EXCEPTION);
  // `size` is defined after all the other fields, so it is the last key the handler sees.
  if (!outer.set("size", inner.take())) return engine_result(ctx, JS_EXCEPTION);
  return outer.take();
}

// A conversion failure is swallowed here: the pending exception is dropped and the script receives
// undefined.
JSValue json_to_js_or_undefined(JSContext* ctx, const nlohmann::json& j) {
  JSValue v = json_to_js(ctx, j);
  if (!JS_IsException(v)) return v;
  JS_FreeValue(ctx, JS_GetException(ctx));
  return JS_UNDEFINED;
}

// The part covers the whole byte vector, from 0 to its size, and shares ownership of it through a
// `shared_ptr` to const.
web::BlobData blob_part_from_bytes(std::vector<uint8_t> bytes, std::string type) {
  uint64_t n = bytes.size();
  return web::BlobData{std::move(type), std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), 0, n};
}

std::vector<uint8_t> blob_part_bytes(const web::BlobData& part) {
  // A missing buffer, a reversed range or an end beyond the buffer gives no bytes rather than a
  // read past the data.
  if (!part.bytes || part.start > part.end || part.end > part.bytes->size()) return {};
  return std::vector<uint8_t>(part.bytes->begin() + part.start, part.bytes->begin() + part.end);
}

}  // namespace qev_js
