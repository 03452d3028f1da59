/*
 * Reads keyframe animations from script values into core animation types. Both entry points go
 * through the Reads helper, which decides what a throwing getter does. motion_from_script reads
 * quietly and drops every exception, while keyframes_composite_from_script reads strictly,
 * stopping at the first throw and leaving it pending. Keyframe values are numbers or angle strings
 * turned into degrees. An animation object's options and its `keyframes` are read separately, the
 * keyframes as either an array of multi-property objects or an object mapping property names to
 * lists.
 */
#include "qev-js/src/animated/keyframes.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "qev-core/src/css/values.h"
#include "qev-js/src/animated/easing.h"
#include "qev-js/src/protocol_values.h"
#include "qev-js/src/value.h"

namespace qev_js::animated {

namespace {

namespace anim = qev_core::animation;

// Property reads of the keyframe readers. Quiet readers take a throwing getter as an absent
// value; strict ones stop (`failed`) with the exception pending.
struct Reads {
  JSContext* ctx;
  bool strict;
  // Once set, get, index and elements return undefined or nothing without touching the object, so
  // a strict reader stops at its first throw.
  bool failed = false;

  // The result of one read: a throw counts as undefined (and stops a strict reader).
  Value settle(JSValue v) {
    if (JS_IsException(v)) {
      // A strict reader leaves the exception pending for its caller and only records the failure.
      if (strict) failed = true;
      else JS_FreeValue(ctx, JS_GetException(ctx));
      v = JS_UNDEFINED;
    }
    return Value(ctx, v);
  }
  Value get(JSValueConst obj, const char* name) {
    if (failed || !JS_IsObject(obj)) return Value(ctx, JS_UNDEFINED);
    return settle(JS_GetPropertyStr(ctx, obj, name));
  }
  Value index(JSValueConst array, uint32_t i) {
    if (failed) return Value(ctx, JS_UNDEFINED);
    return settle(JS_GetPropertyUint32(ctx, array, i));
  }
  // The elements of an array value (anything else: none).
  std::vector<Value> elements(JSValueConst v) {
    std::vector<Value> out;
    // Non-objects are not passed to JS_IsArray and give no elements.
    int is_array = JS_IsObject(v) ? JS_IsArray(ctx, v) : 0;
    if (is_array <= 0) return out;
    auto n = js_array_length(ctx, v);
    // A failed length read is handled like a throwing getter: strict readers stop, quiet ones drop
    // the exception.
    if (!n) {
      if (strict) failed = true;
      else JS_FreeValue(ctx, JS_GetException(ctx));
      return out;
    }
    // Indices after a failing one are not read; the values gathered before the failure are still
    // returned.
    for (uint64_t i = 0; i < *n && !failed; ++i) out.push_back(index(v, static_cast<uint32_t>(i)));
    return out;
  }
  std::optional<double> number(JSValueConst v) {
    if (!JS_IsNumber(v)) return std::nullopt;
    double d = 0;
    JS_ToFloat64(ctx, &d, v);
    return d;
  }
  // Conversion failures are dropped even by a strict reader, so a string that cannot be converted
  // reads as none without setting `failed`.
  std::optional<std::string> string(JSValueConst v) {
    if (!JS_IsString(v)) return std::nullopt;
    auto s = js_value_to_string(ctx, v);
    if (!s) JS_FreeValue(ctx, JS_GetException(ctx));
    return s;
  }
};

// An angle text in degrees: deg, rad, grad and turn units, or a bare zero.
std::optional<float> angle_from_text(std::string_view text) {
  text = qev_core::css::trim_unicode_whitespace(text);
  static const struct {
    std::string_view unit;
    double factor;
  } kUnits[] = {{"grad", 0.9}, {"turn", 360.0}, {"deg", 1.0}, {"rad", 180.0 / M_PI}};
  for (const auto& u : kUnits) {
    if (!text.ends_with(u.unit)) continue;
    auto v = qev_core::css::css_float_from_text(text.substr(0, text.size() - u.unit.size()));
    // Once a unit matches, a bad number in front of it ends the search rather than trying the
    // other units.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return static_cast<float>(*v * u.factor);
  }
  auto v = qev_core::css::css_float_from_text(text);
  // Without a unit only zero is accepted: "0" gives 0, "45" gives none.
  if (v && *v == 0) return 0.0f;
  return std::nullopt;
}

std::optional<float> keyframe_value(Reads& r, JSValueConst v) {
  if (auto d = r.number(v)) {
    float f = static_cast<float>(*d);
    // Finiteness is checked after narrowing to float, so a double such as 1e39 that overflows to
    // infinity is rejected as well.
    return std::isfinite(f) ? std::optional<float>(f) : std::nullopt;
  }
  if (auto s = r.string(v)) return angle_from_text(*s);
  return std::nullopt;
}

// One entry of a keyframe list: a bare value, or {value, offset, easing}.
std::optional<anim::Keyframe> keyframe_from_entry(Reads& r, JSValueConst entry) {
  // A bare number or angle string is a keyframe with no offset and no easing.
  if (auto v = keyframe_value(r, entry)) return anim::Keyframe{std::nullopt, std::nullopt, *v};
  if (!JS_IsObject(entry)) return std::nullopt;
  Value value = r.get(entry, "value");
  auto v = keyframe_value(r, value.get());
  if (!v) return std::nullopt;
  anim::Keyframe k{std::nullopt, std::nullopt, *v};
  Value offset = r.get(entry, "offset");
  // A non-number offset leaves the keyframe's offset unset.
  if (auto o = r.number(offset.get())) k.offset = static_cast<float>(*o);
  Value easing = r.get(entry, "easing");
  k.easing = easing_from_script(r.ctx, easing.get());
  return k;
}

anim::KeyframeOptions keyframe_options(Reads& r, JSValueConst obj) {
  anim::KeyframeOptions o;
  Value iterations = r.get(obj, "iterations");
  // "infinite" and +Infinity both clear the count, and NaN or -Infinity fall back to 1. Other
  // numbers are clamped at 0 and rounded, so 2.5 gives 3 and -4 gives 0. A missing value keeps the
  // KeyframeOptions default.
  if (r.string(iterations.get()) == "infinite") {
    o.iterations = std::nullopt;
  } else if (auto x = r.number(iterations.get())) {
    if (std::isinf(*x) && *x > 0) o.iterations = std::nullopt;
    else if (std::isnan(*x) || std::isinf(*x)) o.iterations = 1;
    else o.iterations = saturate_u32(std::round(std::max(*x, 0.0)));
  }
  Value duration = r.get(obj, "duration");
  // Non-finite durations and delays keep the default; negative ones become 0.
  if (auto x = r.number(duration.get()); x && std::isfinite(*x)) o.duration = std::max(static_cast<float>(*x), 0.0f);
  Value delay = r.get(obj, "delay");
  if (auto x = r.number(delay.get()); x && std::isfinite(*x)) o.delay = std::max(static_cast<float>(*x), 0.0f);
  Value easing = r.get(obj, "easing");
  if (auto e = easing_from_script(r.ctx, easing.get())) o.easing = *e;
  Value direction = r.get(obj, "direction");
  auto d = r.string(direction.get());
  // Unrecognised or missing direction text keeps the default direction.
  if (d == "reverse") o.direction = anim::AnimationDirection::Reverse;
  else if (d == "alternate") o.direction = anim::AnimationDirection::Alternate;
  else if (d == "alternate-reverse") o.direction = anim::AnimationDirection::AlternateReverse;
  return o;
}

// Keyframe objects that each name several properties: one track per property, in slot order.
void array_form(Reads& r, const std::vector<Value>& items, anim::KeyframeAnimation& out) {
  size_t n = items.size();
  // The outer loop runs over property slots, so tracks come out in slot order whatever order an
  // object lists them in, and every item is read once per slot.
  for (uint8_t p = 0; p < anim::kMotionSlots; ++p) {
    anim::KeyframeTrack track{p, {}};
    for (size_t i = 0; i < n; ++i) {
      JSValueConst item = items[i].get();
      if (!JS_IsObject(item)) continue;
      Value v = r.get(item, anim::animated_property_name(p));
      if (JS_IsUndefined(v.get())) continue;
      auto value = keyframe_value(r, v.get());
      if (!value) continue;
      Value offset = r.get(item, "offset");
      // The default offset spreads items by their index among all items, counting those that lack
      // this property. With three items the offsets are 0, 0.5 and 1; a single item sits at 1.
      float at = n == 1 ? 1.0f : static_cast<float>(i) / static_cast<float>(n - 1);
      if (auto o = r.number(offset.get())) at = static_cast<float>(*o);
      Value easing = r.get(item, "easing");
      std::optional<anim::Easing> e;
      // An undefined easing stays unset without going through the parser.
      if (!JS_IsUndefined(easing.get())) e = easing_from_script(r.ctx, easing.get());
      track.keyframes.push_back({at, e, *value});
    }
    // A slot with no usable keyframe gets no track.
    if (!track.keyframes.empty()) out.tracks.push_back(std::move(track));
  }
}

// An object whose keys name properties and whose values list entries.
void per_property_form(Reads& r, JSValueConst obj, anim::KeyframeAnimation& out) {
  JSPropertyEnum* tab = nullptr;
  uint32_t len = 0;
  // Only enumerable own string keys are read; if listing them fails, this object adds no tracks.
  if (JS_GetOwnPropertyNames(r.ctx, &tab, &len, obj, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
    JS_FreeValue(r.ctx, JS_GetException(r.ctx));
    return;
  }
  for (uint32_t i = 0; i < len; ++i) {
    const char* key = JS_AtomToCString(r.ctx, tab[i].atom);
    // Keys that are not animated property names are skipped.
    auto property = key ? anim::animated_property_from_name(key) : std::nullopt;
    if (key) JS_FreeCString(r.ctx, key);
    if (!property) continue;
    JSValue list = JS_GetProperty(r.ctx, obj, tab[i].atom);
    if (JS_IsException(list)) {
      JS_FreeValue(r.ctx, JS_GetException(r.ctx));
      continue;
    }
    Value held(r.ctx, list);
    std::vector<anim::Keyframe> keyframes;
    // Each entry that is neither a usable value nor an object holding one is dropped on its own.
    for (const auto& e : r.elements(held.get()))
      if (auto k = keyframe_from_entry(r, e.get())) keyframes.push_back(*k);
    if (keyframes.empty()) continue;
    // An existing track for the same property has its keyframes replaced, so of two keys naming
    // one property the later-listed wins.
    auto same = std::find_if(out.tracks.begin(), out.tracks.end(), [&](const auto& t) { return t.property == *property; });
    if (same != out.tracks.end()) same->keyframes = std::move(keyframes);
    else out.tracks.push_back({*property, std::move(keyframes)});
  }
  // The atoms are freed only after the loop, since each key's list is read through its atom.
  for (uint32_t i = 0; i < len; ++i) JS_FreeAtom(r.ctx, tab[i].atom);
  js_free(r.ctx, tab);
}

}  // namespace

std::optional<anim::KeyframeAnimation> motion_from_script(JSContext* ctx, JSValueConst value) {
  Reads r{ctx, false};
  // A string is only ever a preset name; an unknown name gives none.
  if (auto name = r.string(value)) {
    const auto* preset = anim::motion_preset_find(*name);
    if (!preset) return std::nullopt;
    return anim::keyframe_animation_from_preset(*preset);
  }
  if (!JS_IsObject(value)) return std::nullopt;
  anim::KeyframeAnimation out;
  // Options are read before `keyframes` and are kept even when the keyframes yield no tracks.
  out.options = keyframe_options(r, value);
  Value keyframes = r.get(value, "keyframes");
  JSValueConst k = keyframes.get();
  // A missing `keyframes` makes the object unusable, but a non-object one gives an animation with
  // options and no tracks.
  if (JS_IsUndefined(k)) return std::nullopt;
  if (!JS_IsObject(k)) return out;
  int is_array = JS_IsArray(ctx, k);
  if (is_array > 0) array_form(r, r.elements(k), out);
  else if (is_array == 0) per_property_form(r, k, out);
  else JS_FreeValue(ctx, JS_GetException(ctx));
  return out;
}

std::optional<anim::CompositeAnimationSpec> keyframes_composite_from_script(JSContext* ctx, JSValueConst object,
                                                                           uint32_t node) {
  // Strict reads: a throw in any getter sets `failed` and stays pending for the caller.
  Reads r{ctx, true};
  std::vector<anim::Keyframe> keyframes;
  Value list = r.get(object, "keyframes");
  for (const auto& e : r.elements(list.get()))
    if (auto k = keyframe_from_entry(r, e.get())) keyframes.push_back(*k);
  // Options are read after the keyframes; once `failed` is set their reads give undefined, and the
  // result is discarded below.
  auto options = keyframe_options(r, object);
  if (r.failed) return std::nullopt;
  return anim::keyframes_to_composite(node, keyframes, options);
}

}  // namespace qev_js::animated
