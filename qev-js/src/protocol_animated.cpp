/*
 * Decodes script-side animation descriptions into native types for the animated-value channel.
 * `animated_op_from_args` reads an operation array positionally through the `read_*` cursor
 * helpers. It hands nested payloads to `animation_config_from_script`, `output_range_from_script`
 * and `composite_from_script`, and composites recurse through `composite_children_from_script`
 * with a depth count. Object fields are read by the strict `ObjectReader` in a fixed order, so
 * script getters run in that order and the first failing read stops the decode. Failures travel up
 * as empty optionals.
 */
#include "qev-js/src/protocol_animated.h"

#include <cmath>
#include <string_view>

#include "qev-core/src/css/values.h"
#include "qev-js/src/animated/easing.h"
#include "qev-js/src/animated/keyframes.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

namespace anim = qev_core::animation;

// Strict reads of one property of a script object: a throwing getter or a value of the
// wrong type fails with the exception pending (false). Undefined and null are absent.
struct ObjectReader {
  // The reader holds no reference of its own on `obj`, so the object must outlive every read made
  // through it.
  JSContext* ctx;
  JSValueConst obj;

  // An empty result means the property getter threw and its exception is still pending; otherwise
  // the value comes back wrapped in `Value`.
  std::optional<Value> get(const char* name) {
    JSValue v = JS_GetPropertyStr(ctx, obj, name);
    if (JS_IsException(v)) return std::nullopt;
    return Value(ctx, v);
  }
  // Undefined and null both mean "not given", so `{to: null}` keeps the field's default exactly as
  // a missing `to` would.
  static bool absent(JSValueConst v) { return JS_IsUndefined(v) || JS_IsNull(v); }

  // Leaves `out` untouched when the property is absent; only a present number sets it. No coercion
  // is done: `{velocity: "5"}` throws "cannot convert a string to a 64-bit float".
  bool optional_number(const char* name, std::optional<double>& out) {
    auto v = get(name);
    if (!v) return false;
    if (absent(v->get())) return true;
    if (!JS_IsNumber(v->get())) return throw_conversion_error(ctx, v->get(), "a 64-bit float"), false;
    double d = 0;
    JS_ToFloat64(ctx, &d, v->get());
    out = d;
    return true;
  }
  // Narrows to float and keeps whatever default the caller put in `out` when the field is absent,
  // which is how config defaults survive missing fields.
  bool number_or(const char* name, float& out) {
    std::optional<double> d;
    if (!optional_number(name, d)) return false;
    if (d) out = static_cast<float>(*d);
    return true;
  }
  // Like `number_or`, but into an optional, so an absent field stays distinguishable from any
  // number.
  bool optional_float(const char* name, std::optional<float>& out) {
    std::optional<double> d;
    if (!optional_number(name, d)) return false;
    if (d) out = static_cast<float>(*d);
    return true;
  }
  // Unlike the optional readers, undefined and null fail here with the conversion error instead of
  // counting as absent.
  bool required_number(const char* name, double& out) {
    auto v = get(name);
    if (!v) return false;
    if (!JS_IsNumber(v->get())) return throw_conversion_error(ctx, v->get(), "a 64-bit float"), false;
    JS_ToFloat64(ctx, &out, v->get());
    return true;
  }
  // Only real booleans are accepted; `1` or "true" fail rather than being coerced.
  bool bool_or(const char* name, bool& out) {
    auto v = get(name);
    if (!v) return false;
    if (absent(v->get())) return true;
    if (!JS_IsBool(v->get())) return throw_conversion_error(ctx, v->get(), "a boolean"), false;
    out = JS_ToBool(ctx, v->get()) > 0;
    return true;
  }
  // The tag is checked before converting, so an object's toString is never invoked to produce the
  // string.
  bool required_string(const char* name, std::string& out) {
    auto v = get(name);
    if (!v) return false;
    if (!JS_IsString(v->get())) return throw_conversion_error(ctx, v->get(), "a string"), false;
    auto s = js_value_to_string(ctx, v->get());
    if (!s) return false;
    out = std::move(*s);
    return true;
  }
  // An array of numbers; a non-array or a non-number element fails.
  bool number_array(JSValueConst v, std::vector<double>& out) {
    // Non-objects skip `JS_IsArray`; a negative result means the array check itself threw and that
    // exception stays pending.
    int is_array = JS_IsObject(v) ? JS_IsArray(ctx, v) : 0;
    if (is_array < 0) return false;
    if (!is_array) return throw_conversion_error(ctx, v, "an array"), false;
    auto n = js_array_length(ctx, v);
    if (!n) return false;
    // Elements are read by index up to the length, so holes read as undefined and fail as
    // non-numbers. Values are appended, so anything already in `out` is kept.
    for (uint64_t i = 0; i < *n; ++i) {
      Scoped item(ctx, JS_GetPropertyUint32(ctx, v, static_cast<uint32_t>(i)));
      if (item.is_exception()) return false;
      if (!JS_IsNumber(item.get())) return throw_conversion_error(ctx, item.get(), "a 64-bit float"), false;
      double d = 0;
      JS_ToFloat64(ctx, &d, item.get());
      out.push_back(d);
    }
    return true;
  }
  // A number as a node id: required, saturated to u32.
  bool node(uint32_t& out) {
    double d = 0;
    if (!required_number("node", d)) return false;
    out = saturate_u32(d);
    return true;
  }
};

// Fields are read in this order over the defaults of `Spring`, and `velocity` stays unset when
// absent. The `||` chain stops at the first failure, so getters of later fields never run.
std::optional<AnimationConfig> spring_config(ObjectReader& r) {
  anim::config::Spring s;
  if (!r.number_or("to", s.to) || !r.number_or("stiffness", s.stiffness) || !r.number_or("damping", s.damping) ||
      !r.number_or("mass", s.mass) || !r.optional_float("velocity", s.velocity))
    return std::nullopt;
  return s;
}

std::optional<AnimationConfig> timing_config(ObjectReader& r) {
  anim::config::Timing t;
  if (!r.number_or("to", t.to) || !r.number_or("duration", t.duration)) return std::nullopt;
  // Only a throwing `easing` getter aborts; a value the easing decoder yields nothing for leaves
  // `t.easing` at its default.
  auto easing = r.get("easing");
  if (!easing) return std::nullopt;
  if (auto e = animated::easing_from_script(r.ctx, easing->get())) t.easing = *e;
  if (!r.number_or("delay", t.delay)) return std::nullopt;
  return t;
}

std::optional<AnimationConfig> decay_config(ObjectReader& r) {
  anim::config::Decay d;
  if (!r.optional_float("velocity", d.velocity) || !r.number_or("deceleration", d.deceleration)) return std::nullopt;
  auto clamp = r.get("clamp");
  if (!clamp) return std::nullopt;
  // `clamp` is optional, but when given it must be an array of exactly two numbers: `[0, 100]`
  // becomes the pair (0, 100), while `[1]` or `[0, 1, 2]` throws the `[min, max]` error.
  if (!ObjectReader::absent(clamp->get())) {
    std::vector<double> pair;
    if (!r.number_array(clamp->get(), pair)) return std::nullopt;
    if (pair.size() != 2) return js_throw_type_error(r.ctx, "decay: `clamp` must be [min, max]"), std::nullopt;
    d.clamp = std::pair{static_cast<float>(pair[0]), static_cast<float>(pair[1])};
  }
  if (!r.number_or("bounce", d.bounce)) return std::nullopt;
  return d;
}

// The whole text of an angle in degrees: a decimal number (white space around it allowed)
// followed by "deg" or "rad".
std::optional<float> angle_degrees(std::string_view text) {
  // The unit must be the last three characters, so trailing white space fails, while white space
  // before the unit is trimmed off the number. Example: " 90 deg" gives 90, and "deg" alone leaves
  // an empty number and fails.
  if (text.size() < 3) return std::nullopt;
  std::string_view unit = text.substr(text.size() - 3);
  if (unit != "deg" && unit != "rad") return std::nullopt;
  std::string_view number = qev_core::css::trim_unicode_whitespace(text.substr(0, text.size() - 3));
  // The character filter rejects forms `strtof` would otherwise accept, such as "inf", "nan" or
  // hexadecimal text.
  if (number.empty() || number.find_first_not_of("+-0123456789.eE") != std::string_view::npos) return std::nullopt;
  std::string s(number);
  char* end = nullptr;
  float v = std::strtof(s.c_str(), &end);
  // `strtof` must consume the whole number text, so "1.2.3deg" or "5-deg" fail even though each of
  // their characters passes the filter.
  if (end != s.c_str() + s.size()) return std::nullopt;
  // Radians are converted to degrees: "1.5rad" gives about 85.94.
  return unit == "rad" ? v * 57.29578f : v;
}

// Only the suffix is checked, so this picks the parsing path, not validity: "bigdeg" takes the
// angle path and is then rejected by `angle_degrees`.
bool is_angle_text(std::string_view text) {
  return text.size() >= 3 && (text.ends_with("deg") || text.ends_with("rad"));
}

// One element of an output range as text; non-strings fail with the conversion error.
std::optional<std::string> range_text(JSContext* ctx, JSValueConst range, uint32_t i) {
  Scoped item(ctx, JS_GetPropertyUint32(ctx, range, i));
  if (item.is_exception()) return std::nullopt;
  if (!JS_IsString(item.get())) return throw_conversion_error(ctx, item.get(), "a string"), std::nullopt;
  return js_value_to_string(ctx, item.get());
}

enum class RangeKind { Numbers, Angles, Colors };

// Only the first element picks the kind: an empty array or a non-string first element gives
// Numbers, a string ending in "deg" or "rad" gives Angles, and any other string gives Colors.
// Exceptions here are cleared because the chosen branch re-reads every element. Example: `["0deg",
// "red"]` is Angles and then fails on "red" as an invalid angle.
RangeKind range_kind(JSContext* ctx, JSValueConst range) {
  JSValue first = JS_GetPropertyUint32(ctx, range, 0);
  if (JS_IsException(first)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return RangeKind::Numbers;
  }
  Scoped item(ctx, first);
  if (!JS_IsString(item.get())) return RangeKind::Numbers;
  auto text = js_value_to_string(ctx, item.get());
  if (!text) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return RangeKind::Colors;
  }
  return is_angle_text(*text) ? RangeKind::Angles : RangeKind::Colors;
}

// Moves any composite node kind into the spec variant.
CompositeAnimationSpec spec(auto node) { return CompositeAnimationSpec{std::move(node)}; }

}  // namespace

// The `type` string picks the config, and only the chosen decoder reads the remaining fields. An
// unknown name goes through the bounded error, so a very long script string yields a message of at
// most 255 bytes.
std::optional<AnimationConfig> animation_config_from_script(JSContext* ctx, JSValueConst value) {
  if (!JS_IsObject(value)) return js_throw_type_error(ctx, "animation config must be an object"), std::nullopt;
  ObjectReader r{ctx, value};
  std::string type;
  if (!r.required_string("type", type)) return std::nullopt;
  if (type == "spring") return spring_config(r);
  if (type == "timing") return timing_config(r);
  if (type == "decay") return decay_config(r);
  throw_bounded_type_error(ctx, "unknown animation type `" + type + "`");
  return std::nullopt;
}

std::optional<OutputRange> output_range_from_script(JSContext* ctx, JSValueConst value) {
  int is_array = JS_IsObject(value) ? JS_IsArray(ctx, value) : 0;
  if (is_array < 0) return std::nullopt;
  if (!is_array) return js_throw_type_error(ctx, "interpolate: outputRange must be an array"), std::nullopt;
  auto n = js_array_length(ctx, value);
  if (!n) return std::nullopt;
  switch (range_kind(ctx, value)) {
    case RangeKind::Numbers: {
      ObjectReader r{ctx, value};
      std::vector<double> numbers;
      if (!r.number_array(value, numbers)) return std::nullopt;
      output_range::Numbers out;
      // Numbers are read as doubles and narrowed to float only here, after the whole array has
      // been validated.
      for (double d : numbers) out.values.push_back(static_cast<float>(d));
      return out;
    }
    case RangeKind::Angles: {
      output_range::Numbers out;
      for (uint64_t i = 0; i < *n; ++i) {
        auto text = range_text(ctx, value, static_cast<uint32_t>(i));
        if (!text) return std::nullopt;
        auto degrees = angle_degrees(*text);
        // The offending text is echoed back, truncated by the bounded error.
        if (!degrees) return throw_bounded_type_error(ctx, "interpolate: invalid angle " + *text), std::nullopt;
        out.values.push_back(*degrees);
      }
      return out;
    }
    case RangeKind::Colors: {
      output_range::Colors out;
      for (uint64_t i = 0; i < *n; ++i) {
        auto text = range_text(ctx, value, static_cast<uint32_t>(i));
        if (!text) return std::nullopt;
        // Each string goes through the CSS colour parser; one string it rejects fails the whole
        // range.
        auto color = qev_core::css::parse_color_str(*text);
        if (!color) return js_throw_type_error(ctx, "interpolate: invalid color in outputRange"), std::nullopt;
        out.values.push_back(*color);
      }
      return out;
    }
  }
  return std::nullopt;
}

// `depth` is the parent's depth, and each child is decoded at depth + 1, so a deep nest of
// sequences reaches the limit in `composite_from_script`. An empty `children` array gives an empty
// list rather than an error.
std::optional<std::vector<CompositeAnimationSpec>> composite_children_from_script(JSContext* ctx, JSValueConst object,
                                                                                  uint32_t depth) {
  ObjectReader r{ctx, object};
  auto children = r.get("children");
  if (!children) return std::nullopt;
  int is_array = JS_IsObject(children->get()) ? JS_IsArray(ctx, children->get()) : 0;
  if (is_array < 0) return std::nullopt;
  if (!is_array) return throw_conversion_error(ctx, children->get(), "an array"), std::nullopt;
  auto n = js_array_length(ctx, children->get());
  if (!n) return std::nullopt;
  std::vector<CompositeAnimationSpec> out;
  for (uint64_t i = 0; i < *n; ++i) {
    Scoped item(ctx, JS_GetPropertyUint32(ctx, children->get(), static_cast<uint32_t>(i)));
    if (item.is_exception()) return std::nullopt;
    auto child = composite_from_script(ctx, item.get(), depth + 1);
    if (!child) return std::nullopt;
    out.push_back(std::move(*child));
  }
  return out;
}

// Ids are taken by position: `[3, 4]` gives {3, 4, 0, 0, 0, 0, 0, 0, 0}. Entries past the ninth
// are ignored, and negative or NaN ids become 0.
std::array<uint32_t, 9> motion_node_slots(const std::vector<double>& nodes) {
  std::array<uint32_t, 9> slots{};
  for (size_t i = 0; i < slots.size() && i < nodes.size(); ++i) slots[i] = saturate_u32(nodes[i]);
  return slots;
}

// The operation decoder starts at depth 0, and any value at depth 64 or more is rejected, which
// bounds recursion through sequence, parallel and loop. A type not named below falls through to a
// single animation leaf, whose `type` must then be "spring", "timing" or "decay".
std::optional<CompositeAnimationSpec> composite_from_script(JSContext* ctx, JSValueConst value, uint32_t depth) {
  if (depth >= kCompositeMaxDepth || !JS_IsObject(value))
    return js_throw_type_error(ctx, "animation: invalid composite"), std::nullopt;
  ObjectReader r{ctx, value};
  std::string type;
  if (!r.required_string("type", type)) return std::nullopt;
  if (type == "sequence") {
    auto children = composite_children_from_script(ctx, value, depth);
    if (!children) return std::nullopt;
    return spec(anim::composite::Sequence{std::move(*children)});
  }
  // Children are decoded before `stopTogether` is read, so their getters run first. `stopTogether`
  // defaults to true when absent.
  if (type == "parallel") {
    auto children = composite_children_from_script(ctx, value, depth);
    if (!children) return std::nullopt;
    anim::composite::Parallel p{std::move(*children), true};
    if (!r.bool_or("stopTogether", p.stop_together)) return std::nullopt;
    return spec(std::move(p));
  }
  if (type == "delay") {
    anim::composite::Delay d;
    // A missing `ms` keeps the default of `Delay`.
    if (!r.number_or("ms", d.ms)) return std::nullopt;
    return spec(d);
  }
  if (type == "loop") {
    auto child_value = r.get("child");
    if (!child_value) return std::nullopt;
    auto child = composite_from_script(ctx, child_value->get(), depth + 1);
    if (!child) return std::nullopt;
    // The loop starts with no iteration count and with `reset` true; both are overridden only by
    // fields that are present.
    anim::composite::Loop loop{std::make_unique<CompositeAnimationSpec>(std::move(*child)), std::nullopt, true};
    std::optional<double> iterations;
    if (!r.optional_number("iterations", iterations)) return std::nullopt;
    // A negative count is ignored like a missing one, so -1 leaves `iterations` unset, while 2.7
    // saturates to 2.
    if (iterations && *iterations >= 0) loop.iterations = saturate_u32(*iterations);
    if (!r.bool_or("reset", loop.reset)) return std::nullopt;
    return spec(std::move(loop));
  }
  if (type == "keyframes") {
    uint32_t node = 0;
    if (!r.node(node)) return std::nullopt;
    // `node` is required and saturated before the keyframes decoder sees the object.
    return animated::keyframes_composite_from_script(ctx, value, node);
  }
  if (type == "motion") {
    auto nodes_value = r.get("nodes");
    if (!nodes_value) return std::nullopt;
    std::vector<double> nodes;
    if (!r.number_array(nodes_value->get(), nodes)) return std::nullopt;
    auto motion_value = r.get("motion");
    if (!motion_value) return std::nullopt;
    auto motion = animated::motion_from_script(ctx, motion_value->get());
    // Any motion the motion decoder yields nothing for is reported with this fixed message.
    if (!motion) return js_throw_type_error(ctx, "motion: unknown motion"), std::nullopt;
    bool reduced = false;
    if (!r.bool_or("reduced", reduced)) return std::nullopt;
    return anim::motion_composite(*motion, motion_node_slots(nodes), reduced);
  }
  // Example: `{type: "spring", node: 4, to: 1}` becomes an Animation on node 4, while `{type:
  // "bogus", node: 4}` gets past `node` and then fails as an unknown animation type.
  uint32_t node = 0;
  if (!r.node(node)) return std::nullopt;
  auto config = animation_config_from_script(ctx, value);
  if (!config) return std::nullopt;
  return spec(anim::composite::Animation{node, std::move(*config)});
}

// An unreadable motion gives nine empty slots instead of an error. For each track, the reverse and
// alternate-reverse directions start at the last keyframe and the other directions at the first.
// Tracks without keyframes, or with a property index of nine or more, are skipped, and a later
// track for the same property overwrites an earlier one.
std::array<std::optional<float>, 9> motion_start_values(JSContext* ctx, JSValueConst motion) {
  std::array<std::optional<float>, 9> out{};
  auto parsed = animated::motion_from_script(ctx, motion);
  if (!parsed) return out;
  auto dir = parsed->options.direction;
  bool from_last = dir == anim::AnimationDirection::Reverse || dir == anim::AnimationDirection::AlternateReverse;
  for (const auto& track : parsed->tracks) {
    if (track.keyframes.empty() || track.property >= out.size()) continue;
    out[track.property] = from_last ? track.keyframes.back().value : track.keyframes.front().value;
  }
  return out;
}

// Any name other than "extend" or "identity", including a misspelling or an empty string, gives
// Clamp.
Extrapolate extrapolate_from_name(const std::string& name) {
  if (name == "extend") return Extrapolate::Extend;
  if (name == "identity") return Extrapolate::Identity;
  return Extrapolate::Clamp;
}

// Any unrecognised name, not only a name meant for division, yields Divide.
MathOperator math_operator_from_name(const std::string& name) {
  if (name == "add") return MathOperator::Add;
  if (name == "sub") return MathOperator::Subtract;
  if (name == "mul") return MathOperator::Multiply;
  if (name == "mod") return MathOperator::Modulo;
  return MathOperator::Divide;
}

// Reads `[code, id, ...]` strictly in order; each case consumes its own arguments, and extra
// trailing elements are ignored. Example: `[3, 7, 0.5]` becomes SetValue{7, 0.5}, and `[5, 7]`
// becomes StopNode{7}.
std::optional<AnimatedOp> animated_op_from_args(JSContext* ctx, JSValueConst args) {
  AnimatedOpArgs a{ctx, args};
  auto code = read_int(a);
  if (!code) return std::nullopt;
  auto id_read = read_int(a);
  if (!id_read) return std::nullopt;
  int32_t id = *id_read;
  switch (*code) {
    // Codes 0, 3 and 12 share the same payload, one number after the id.
    case 0:
    case 3:
    case 12: {
      auto value = read_number(a);
      if (!value) return std::nullopt;
      if (*code == 0) return op::CreateValue{id, *value};
      if (*code == 3) return op::SetValue{id, *value};
      return op::SetOffset{id, *value};
    }
    case 1: {
      auto input = read_int(a);
      if (!input) return std::nullopt;
      auto input_range = read_array(a);
      if (!input_range) return std::nullopt;
      auto range_value = read_value(a);
      if (!range_value) return std::nullopt;
      auto output_range = output_range_from_script(ctx, range_value->get());
      if (!output_range) return std::nullopt;
      auto left = read_string(a);
      if (!left) return std::nullopt;
      auto right = read_string(a);
      if (!right) return std::nullopt;
      auto easing_value = read_value(a);
      if (!easing_value) return std::nullopt;
      // An easing the decoder yields nothing for silently becomes Linear instead of failing the
      // operation.
      Easing easing = animated::easing_from_script(ctx, easing_value->get()).value_or(anim::easing::Linear{});
      return op::Interpolate{id,
                             *input,
                             std::move(*input_range),
                             std::move(*output_range),
                             extrapolate_from_name(*left),
                             extrapolate_from_name(*right),
                             easing};
    }
    case 2: {
      auto name = read_string(a);
      if (!name) return std::nullopt;
      auto lhs = read_number_or_animated(a);
      if (!lhs) return std::nullopt;
      auto rhs = read_number_or_animated(a);
      if (!rhs) return std::nullopt;
      return op::Math{id, math_operator_from_name(*name), *lhs, *rhs};
    }
    case 4: {
      auto request = read_int(a);
      if (!request) return std::nullopt;
      auto config_value = read_value(a);
      if (!config_value) return std::nullopt;
      auto config = animation_config_from_script(ctx, config_value->get());
      if (!config) return std::nullopt;
      return op::Animate{id, *request, std::move(*config)};
    }
    case 5: return op::StopNode{id};
    case 6: return op::DropNode{id};
    case 7: {
      auto input = read_int(a);
      if (!input) return std::nullopt;
      auto min = read_number(a);
      if (!min) return std::nullopt;
      auto max = read_number(a);
      if (!max) return std::nullopt;
      auto snap = read_value(a);
      if (!snap) return std::nullopt;
      // Only the boolean true turns snapping on; `1` or "yes" count as false.
      bool is_true = JS_IsBool(snap->get()) && JS_VALUE_GET_BOOL(snap->get());
      return op::DiffClamp{id, *input, *min, *max, is_true};
    }
    case 8: {
      auto composite_value = read_value(a);
      if (!composite_value) return std::nullopt;
      auto composite = composite_from_script(ctx, composite_value->get(), 0);
      if (!composite) return std::nullopt;
      return op::StartComposite{id, std::move(*composite)};
    }
    case 9: return op::StopComposite{id};
    case 10: return op::ResetComposite{id};
    case 11: return op::DropComposite{id};
    case 13: return op::FlattenOffset{id};
    case 14: return op::ExtractOffset{id};
    case 15: {
      auto request = read_int(a);
      if (!request) return std::nullopt;
      return op::RequestValue{id, *request};
    }
    // Codes outside 0 to 15 throw an error naming the code.
    default:
      throw_bounded_type_error(ctx, "qev/animated: unknown operation " + std::to_string(*code));
      return std::nullopt;
  }
}

}  // namespace qev_js
