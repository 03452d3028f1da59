/*
 * Converts script style entries into a native ComputedStyle plus the builder entries accepted
 * along the way. One StyleConverter starts from the default style, is fed each entry in order, and
 * then finish() moves both results out. For each entry, entry() picks one path from the key and
 * the shape of the value: shadow arrays, transform lists, the standalone translate, rotate and
 * scale, word lists, animated bindings, or a plain null, number or string. A bad value only warns
 * and drops that entry. A false return means a script exception is pending, and it ends the whole
 * conversion.
 */
#include "qev-js/src/style_object.h"

#include <cmath>
#include <string_view>

#include "qev-core/src/css/values.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

using namespace qev_core::element;
using qev_core::css::css_float_from_text;
using qev_core::css::css_length_from_text;
using qev_core::css::css_number_text;
using qev_core::css::trim_unicode_whitespace;

// 180 divided by pi, used to turn a `rad` amount into the degrees that angle transforms are stored
// in.
constexpr float kRadiansToDegrees = 57.29578f;

// Wraps a key in backticks for warning texts, so opacity becomes `opacity`.
std::string ticked(std::string_view key) { return "`" + std::string(key) + "`"; }

// A number of the script (integer or float) as f32.
std::optional<float> number_of(JSValueConst v) {
  if (!JS_IsNumber(v)) return std::nullopt;
  // Integer-tagged numbers are read as int and every other number as float64, so 3 and 3.0 both
  // give 3.0f.
  if (JS_VALUE_GET_TAG(v) == JS_TAG_INT) return static_cast<float>(JS_VALUE_GET_INT(v));
  return static_cast<float>(JS_VALUE_GET_FLOAT64(v));
}

bool is_array(JSContext* ctx, JSValueConst v, bool& failed) {
  // Only objects are passed to JS_IsArray. Its negative result means it threw (as for a revoked
  // proxy), and that is reported through `failed`.
  if (!JS_IsObject(v)) return false;
  int r = JS_IsArray(ctx, v);
  failed = r < 0;
  return r > 0;
}

// The pending exception as its display text (taken from the context).
std::string take_error_text(JSContext* ctx) {
  Scoped e(ctx, JS_GetException(ctx));
  auto text = js_value_to_string(ctx, e);
  // If turning the exception into text throws again, that second exception is taken and dropped so
  // none stays pending, and the fixed text "exception" is returned.
  if (!text) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return "exception";
  }
  return *text;
}

const char* type_name(JSValueConst v) {
  // Used only in messages about non-objects; every tag not listed, objects included, reads as
  // "value".
  switch (JS_VALUE_GET_NORM_TAG(v)) {
    case JS_TAG_INT:
    case JS_TAG_FLOAT64: return "number";
    case JS_TAG_STRING: return "string";
    case JS_TAG_BOOL: return "boolean";
    case JS_TAG_NULL: return "null";
    case JS_TAG_UNDEFINED: return "undefined";
    case JS_TAG_SYMBOL: return "symbol";
    case JS_TAG_BIG_INT: return "bigint";
    default: return "value";
  }
}

// Only these six keys can take a native animated binding; any other key gets none, and binding()
// warns.
std::optional<std::uint8_t> binding_target(std::string_view key) {
  static constexpr std::pair<std::string_view, std::uint8_t> kTargets[] = {
      {"opacity", kAnimatedOpacity}, {"backgroundColor", kAnimatedBackgroundColor},
      {"borderColor", kAnimatedBorderColor}, {"color", kAnimatedColor},
      {"top", kAnimatedTop}, {"left", kAnimatedLeft},
  };
  for (const auto& [name, target] : kTargets)
    if (name == key) return target;
  return std::nullopt;
}

// Kinds 2 to 4 are the ones standalone_item and standalone_animated give a scale, so an animated
// scale starts at 1 and every other kind at 0.
float animated_start(std::uint8_t kind) { return kind >= 2 && kind <= 4 ? 1.0f : 0.0f; }

// The text's number before `suffix`, or none when the text does not end with it.
std::optional<std::optional<float>> before_suffix(std::string_view text, std::string_view suffix) {
  // The outer none means the suffix is absent; the inner none means the part before it is no
  // number. For example, "90deg" parses "90", while "xdeg" gives an inner none.
  if (!text.ends_with(suffix)) return std::nullopt;
  return css_float_from_text(text.substr(0, text.size() - suffix.size()));
}

// A transform amount written as text: angles in deg, rad or bare degrees; the rest plain.
std::optional<float> transform_text_amount(std::uint8_t kind, std::string_view text) {
  // Kinds 5 to 9 hold angles: "30deg" and "30" both give 30, and "1rad" gives about 57.3. A `deg`
  // or `rad` text whose number fails gives none instead of falling through to the plain parse.
  // Other kinds are parsed as a plain float.
  bool angle = kind >= 5 && kind <= 9;
  if (angle) {
    if (auto deg = before_suffix(text, "deg")) return *deg;
    if (auto rad = before_suffix(text, "rad")) {
      if (!*rad) return std::nullopt;
      return **rad * kRadiansToDegrees;
    }
  }
  return css_float_from_text(text);
}

// Holds the style being built and the list of accepted builder entries for one conversion. Every
// private path writes into both, and finish() hands them out.
class StyleConverter {
 public:
  StyleConverter(JSContext* ctx, ProtocolWarnings& warnings)
      : ctx_(ctx), warnings_(warnings), style_(std::make_unique<ComputedStyle>(computed_style_default())) {}

  // False with the exception pending.
  bool entry(const std::string& key, JSValueConst v) {
    // Undefined values are skipped entirely, so a key set to undefined leaves the style as it was.
    if (JS_IsUndefined(v)) return true;
    bool failed = false;
    bool array = is_array(ctx_, v, failed);
    if (failed) return false;
    // Keys whose array form has its own meaning are tested first. An array for any other key falls
    // through to the binding or plain path, where plain() warns about it.
    if (array && (key == "textShadow" || key == "boxShadow")) return shadow_layers(key, v);
    if (array && key == "transform") return transform_list(v);
    bool standalone = key == "translate" || key == "rotate" || key == "scale";
    if (standalone && array) return standalone_array(key, v);
    // `__av` is read at most once, and only when a rule asks for it.
    std::optional<std::optional<std::uint32_t>> ref;
    // The outer optional records whether the ref was read; the inner one records whether the value
    // held a ref.
    auto ref_of = [&] {
      if (!ref) ref = animated_ref_of(ctx_, v);
      return *ref;
    };
    // A non-array translate, rotate or scale with a ref becomes one animated transform item;
    // without a ref it continues to the plain path.
    if (standalone && ref_of()) return standalone_animated(key, *ref_of());
    if (array && (key == "transformOrigin" || key == "fontVariant")) return word_list(key, v);
    // Any other key holding a ref goes to binding(), which only warns for keys it cannot animate;
    // the entry still counts as handled.
    if (ref_of()) {
      binding(key, *ref_of());
      return true;
    }
    return plain(key, v);
  }

  // Moves both results out, leaving style_ empty, so the converter must not take entries
  // afterwards.
  ProtocolStyle finish() { return ProtocolStyle{std::move(style_), std::move(entries_)}; }

 private:
  void warn(std::string message) { protocol_warn(warnings_, std::move(message)); }

  // Any error from applying the text becomes a warning naming the key and the error; the entry is
  // still counted as handled.
  void apply_text(const std::string& key, std::string text) {
    if (auto e = style_apply_named(entries_, *style_, key, StyleInput::of_str(std::move(text))))
      warn("style " + ticked(key) + ": " + style_apply_error_name(*e));
  }

  // A false merge result is reported as the step limit being reached, with one warning for the
  // whole group of items.
  void merge_transforms(std::uint8_t group, std::vector<TransformItem> items) {
    if (!style_list_merge_entry(entries_, *style_, TransformListEntry{group, std::move(items)}))
      warn("too many transforms (at most " + std::to_string(kMaxTransformSteps) + ")");
  }

  // (A) One layer's text, or the reason it fails.
  struct Layer {
    std::optional<std::string> text;
    std::string reason;
  };

  // Reads the layer's own enumerable keys in property order. Undefined fields are skipped, and the
  // first bad field ends the layer with its reason. Script exceptions here are taken off the
  // context and become that reason, so a failing shadow never aborts the conversion. `spread` and
  // `inset` exist only for box shadows; on a text shadow they count as unsupported fields.
  Layer shadow_layer(bool box, JSValueConst layer) {
    if (!JS_IsObject(layer)) return {std::nullopt, "a layer is an object"};
    JsOwnKeys keys(ctx_);
    if (!keys.read(layer)) return {std::nullopt, take_error_text(ctx_)};
    std::optional<float> x, y;
    float blur = 0, spread = 0;
    bool inset = false;
    std::optional<std::string> color;
    for (uint32_t i = 0; i < keys.size(); ++i) {
      auto key = keys.name(i);
      if (!key) return {std::nullopt, take_error_text(ctx_)};
      Scoped value(ctx_, JS_GetProperty(ctx_, layer, keys.atom(i)));
      if (value.is_exception()) return {std::nullopt, take_error_text(ctx_)};
      if (JS_IsUndefined(value.get())) continue;
      const std::string& k = *key;
      if (k == "x" || k == "y" || k == "blur" || (box && k == "spread")) {
        // A field holding an animated ref is refused, since the shadow is built as static text.
        if (animated_ref_of(ctx_, value)) return {std::nullopt, ticked(k) + " cannot be animated natively"};
        auto n = number_of(value);
        if (!n) return {std::nullopt, ticked(k) + " is a number"};
        // Negative blur is clamped to 0, so -4 becomes 0; spread keeps its sign.
        if (k == "x") x = *n;
        else if (k == "y") y = *n;
        else if (k == "blur") blur = *n > 0 ? *n : 0;
        else spread = *n;
      } else if (k == "color") {
        // Only a string is converted. A string conversion that throws yields its exception text as
        // the reason, and any other type yields the type message.
        auto s = JS_IsString(value.get()) ? js_value_to_string(ctx_, value) : std::nullopt;
        if (!s) {
          if (JS_IsString(value.get())) return {std::nullopt, take_error_text(ctx_)};
          return {std::nullopt, "`color` is a color string"};
        }
        color = std::move(*s);
      } else if (box && k == "inset") {
        if (!JS_IsBool(value.get())) return {std::nullopt, "`inset` is a boolean"};
        inset = JS_VALUE_GET_BOOL(value.get());
      } else {
        return {std::nullopt, "unsupported field " + ticked(k)};
      }
    }
    // Both offsets are required; blur and spread default to 0, and the colour is left out when not
    // given.
    if (!x || !y) return {std::nullopt, "a layer needs `x` and `y`"};
    // The text follows the CSS shadow order: optional inset, then x, y and blur in px, spread in
    // px for boxes only, then the colour. For example, box {x: 1, y: 2, inset: true} yields inset
    // followed by the px texts of 1, 2, 0 and 0.
    std::string text = inset ? "inset " : "";
    text += css_number_text(*x) + "px " + css_number_text(*y) + "px " + css_number_text(blur) + "px";
    if (box) text += " " + css_number_text(spread) + "px";
    if (color) text += " " + *color;
    return {std::move(text), {}};
  }

  // Joins the layers' texts with ", " in array order and applies the result as one text. The first
  // bad layer drops the whole property with a single warning, and nothing is applied. It always
  // returns true, since every exception met is taken and turned into that warning.
  bool shadow_layers(const std::string& key, JSValueConst v) {
    bool box = key == "boxShadow";
    auto n = js_array_length(ctx_, v);
    std::string joined;
    std::optional<std::string> reason;
    if (!n) reason = take_error_text(ctx_);
    // The `!reason` test must come first, because `n` is empty when the length read failed.
    for (uint64_t i = 0; !reason && i < *n; ++i) {
      Scoped layer(ctx_, JS_GetPropertyUint32(ctx_, v, static_cast<uint32_t>(i)));
      Layer l = layer.is_exception() ? Layer{std::nullopt, take_error_text(ctx_)} : shadow_layer(box, layer);
      if (!l.text) {
        reason = std::move(l.reason);
        break;
      }
      if (!joined.empty()) joined += ", ";
      joined += *l.text;
    }
    if (reason) {
      warn("style " + ticked(key) + ": " + *reason);
      return true;
    }
    // An empty array clears the property by applying "none".
    apply_text(key, joined.empty() ? "none" : joined);
    return true;
  }

  // (B)
  bool transform_list(JSValueConst v) {
    // Unlike with shadows, exceptions here stay pending and fail the whole conversion, and an
    // element that is no object throws a TypeError. Unknown transform names and unusable amounts
    // only warn and skip that key. One element may name several transforms, which are added in its
    // key order, and all items go into the transform group in a single merge.
    auto n = js_array_length(ctx_, v);
    if (!n) return false;
    std::vector<TransformItem> items;
    for (uint64_t i = 0; i < *n; ++i) {
      Scoped element(ctx_, JS_GetPropertyUint32(ctx_, v, static_cast<uint32_t>(i)));
      if (element.is_exception()) return false;
      if (!JS_IsObject(element.get())) {
        js_throw_type_error(ctx_, std::string("cannot convert a ") + type_name(element.get()) + " to an object");
        return false;
      }
      JsOwnKeys keys(ctx_);
      if (!keys.read(element)) return false;
      for (uint32_t k = 0; k < keys.size(); ++k) {
        auto name = keys.name(k);
        if (!name) return false;
        Scoped value(ctx_, JS_GetProperty(ctx_, element, keys.atom(k)));
        if (value.is_exception()) return false;
        std::uint8_t kind = transform_kind_from_name(*name);
        if (kind == kTransformNone) {
          warn("unsupported transform " + ticked(*name));
          continue;
        }
        // An animated amount starts at the kind's start value and carries the ref id instead of a
        // fixed amount.
        if (auto ref = animated_ref_of(ctx_, value)) {
          items.push_back({animated_start(kind), kind, 1, *ref});
          continue;
        }
        std::optional<float> amount = number_of(value);
        // Only string amounts go through transform_text_amount, so angle units are read only from
        // text; a number is taken as it is.
        if (!amount && JS_IsString(value.get())) {
          auto text = js_value_to_string(ctx_, value);
          if (!text) return false;
          amount = transform_text_amount(kind, *text);
        }
        if (!amount) {
          warn("invalid transform " + ticked(*name));
          continue;
        }
        items.push_back({*amount, kind, 0, 0});
      }
    }
    merge_transforms(kGroupTransform, std::move(items));
    return true;
  }

  // (C) One element of a standalone array; none (with `failed` set when an exception is
  // pending) when it is unusable.
  std::optional<TransformItem> standalone_item(const std::string& key, JSValueConst item, uint64_t i, uint64_t n,
                                               bool& failed) {
    bool translate = key == "translate";
    // translate uses kind 0 or 1 by index. scale uses kind 2 for a single value and kinds 3 and 4
    // for a pair, so scale [1.5, 2] gives kinds 3 and 4 while scale [1.5] gives kind 2. rotate
    // never reaches here, since standalone_array refuses it.
    std::uint8_t kind = translate ? static_cast<std::uint8_t>(i) : n == 1 ? 2 : static_cast<std::uint8_t>(3 + i);
    if (auto ref = animated_ref_of(ctx_, item)) return TransformItem{animated_start(kind), kind, 1, *ref};
    if (auto number = number_of(item)) return TransformItem{*number, kind, 0, 0};
    // Any other type is unusable without an exception, so `failed` stays clear.
    if (!JS_IsString(item)) return std::nullopt;
    auto raw = js_value_to_string(ctx_, item);
    if (!raw) {
      failed = true;
      return std::nullopt;
    }
    std::string_view text = trim_unicode_whitespace(*raw);
    // A percent is stored as a fraction, so "50%" becomes 0.5. For translate it must also be
    // finite and switches to kind 11 or 12, so translate ["50%", 10] gives {0.5, kind 11} then
    // {10, kind 1}.
    if (auto percent = before_suffix(text, "%")) {
      if (!*percent || (translate && !std::isfinite(**percent))) return std::nullopt;
      std::uint8_t fraction_kind = translate ? static_cast<std::uint8_t>(11 + i) : kind;
      return TransformItem{**percent / 100, fraction_kind, 0, 0};
    }
    // Without a percent, translate reads a CSS length and scale a bare number.
    auto amount = translate ? css_length_from_text(text) : css_float_from_text(text);
    if (!amount) return std::nullopt;
    return TransformItem{*amount, kind, 0, 0};
  }

  bool standalone_array(const std::string& key, JSValueConst v) {
    auto n = js_array_length(ctx_, v);
    if (!n) return false;
    // A rotate array, or an array not of one or two items, is refused with a warning. One unusable
    // item drops the whole property, so nothing is merged; only exceptions return false.
    if (key == "rotate" || *n < 1 || *n > 2) {
      warn("style " + ticked(key) + " takes one value, or `[x, y]`");
      return true;
    }
    std::vector<TransformItem> items;
    for (uint64_t i = 0; i < *n; ++i) {
      Scoped item(ctx_, JS_GetPropertyUint32(ctx_, v, static_cast<uint32_t>(i)));
      if (item.is_exception()) return false;
      bool failed = false;
      auto step = standalone_item(key, item, i, *n, failed);
      if (failed) return false;
      if (!step) {
        warn("invalid value in style " + ticked(key));
        return true;
      }
      items.push_back(*step);
    }
    merge_transforms(key == "translate" ? kGroupTranslate : kGroupScale, std::move(items));
    return true;
  }

  // (D)
  bool standalone_animated(const std::string& key, std::uint32_t id) {
    // A single animated value maps to kind 0 for translate, 5 for rotate and 2 for scale, so it
    // starts at 0, 0 and 1 respectively.
    std::uint8_t group = key == "translate" ? kGroupTranslate : key == "rotate" ? kGroupRotate : kGroupScale;
    std::uint8_t kind = key == "translate" ? 0 : key == "rotate" ? 5 : 2;
    merge_transforms(group, {TransformItem{animated_start(kind), kind, 1, id}});
    return true;
  }

  // (E)
  bool word_list(const std::string& key, JSValueConst v) {
    // Numbers become px words, strings pass as they are, and other items are skipped silently.
    // Words are joined by single spaces, so [10, "top"] gives the number's text with px, then top.
    // An empty array applies empty text.
    auto n = js_array_length(ctx_, v);
    if (!n) return false;
    std::string words;
    for (uint64_t i = 0; i < *n; ++i) {
      Scoped item(ctx_, JS_GetPropertyUint32(ctx_, v, static_cast<uint32_t>(i)));
      if (item.is_exception()) return false;
      std::string word;
      if (JS_IsNumber(item.get())) {
        double d = 0;
        JS_ToFloat64(ctx_, &d, item);
        word = css_number_text(d) + "px";
      } else if (JS_IsString(item.get())) {
        auto s = js_value_to_string(ctx_, item);
        if (!s) return false;
        word = std::move(*s);
      } else {
        continue;
      }
      if (!words.empty()) words += " ";
      words += word;
    }
    apply_text(key, std::move(words));
    return true;
  }

  // (F)
  void binding(const std::string& key, std::uint32_t id) {
    // Keys outside the six animatable ones only warn and add nothing to the style.
    auto target = binding_target(key);
    if (!target) {
      warn("style " + ticked(key) + " cannot be animated natively");
      return;
    }
    style_list_merge_entry(entries_, *style_, AnimatedBindingEntry{id, *target});
  }

  // (G)
  bool plain(const std::string& key, JSValueConst v) {
    // Null, numbers and strings map to the three StyleInput forms; booleans, and objects or arrays
    // without a ref, only warn.
    StyleInput input;
    if (JS_IsNull(v)) {
      input = StyleInput::null();
    } else if (auto n = number_of(v)) {
      input = StyleInput::of_number(*n);
    } else if (JS_IsString(v)) {
      auto s = js_value_to_string(ctx_, v);
      if (!s) return false;
      input = StyleInput::of_str(std::move(*s));
    } else {
      warn("style " + ticked(key) + ": unsupported value type");
      return true;
    }
    // An unknown key and a rejected value each get their own warning; any other result adds none.
    auto e = style_apply_named(entries_, *style_, key, input);
    if (e == StyleApplyError::UnknownProperty) warn("unsupported style property " + ticked(key));
    else if (e == StyleApplyError::InvalidValue) warn("invalid value for style " + ticked(key) + ": " + debug_text(input));
    return true;
  }

  JSContext* ctx_;
  ProtocolWarnings& warnings_;
  std::unique_ptr<ComputedStyle> style_;
  std::vector<StyleBuilderEntry> entries_;
};

}  // namespace

std::optional<ProtocolStyle> protocol_style_from_entries(JSContext* ctx, std::vector<StyleEntry> entries,
                                                         ProtocolWarnings& warnings) {
  // Entries are converted in order into one converter; the first one that leaves an exception
  // pending discards everything built so far.
  StyleConverter converter(ctx, warnings);
  for (const auto& e : entries)
    if (!converter.entry(e.key, e.value.get())) return std::nullopt;
  return converter.finish();
}

std::optional<ProtocolStyle> protocol_style_from_value(JSContext* ctx, JSValueConst v, ProtocolWarnings& warnings) {
  std::vector<StyleEntry> entries;
  // A failed flatten keeps its own pending exception and returns none.
  if (!flatten_style_entries(ctx, v, entries)) return std::nullopt;
  return protocol_style_from_entries(ctx, std::move(entries), warnings);
}

}  // namespace qev_js
