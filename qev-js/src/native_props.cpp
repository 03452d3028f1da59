/*
 * Turns one prop that a script sets on a native element into at most one tree operation.
 * native_prop_to_op tries the cases in a fixed order: a name starting with "$" becomes a custom
 * prop (an animated reference or a JSON value), "style" is flattened into a SetStyle op, then the
 * decoder for the element's native kind gets a turn, and last the event name table yields a Listen
 * op. Any other name only adds a protocol warning. The event name table is built once, on first
 * use, from the event kinds.
 */
#include "qev-js/src/native_props.h"

#include <array>
#include <string>

#include "qev-js/src/element_props.h"
#include "qev-js/src/style_object.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

using namespace qev_core::core;

struct EventName {
  std::string name;
  EventKind kind;
};

// "on" and the kind's name, except for the kinds without a prop and three renamed ones.
const std::vector<EventName>& event_names() {
  // Built on the first call and kept in a function static, so later lookups only scan the vector.
  static const std::vector<EventName> names = [] {
    std::vector<EventName> out;
    for (std::uint8_t k = 0; k < kEventKindCount; ++k) {
      auto kind = static_cast<EventKind>(k);
      switch (kind) {
        case EventKind::Dismiss:
        case EventKind::RequestClose:
        case EventKind::Show:
        case EventKind::BackPress:
          continue;
        case EventKind::ChangeText: out.push_back({"onChange", kind}); continue;
        case EventKind::SubmitEditing: out.push_back({"onSubmit", kind}); continue;
        case EventKind::BackRequest: out.push_back({"onBackPress", kind}); continue;
        // Every other kind gets "on" plus its name, so a kind named "Press" gives "onPress".
        default: out.push_back({"on" + event_kind_name(k), kind});
      }
    }
    return out;
  }();
  return names;
}

TreeOp op_of(TreeOpKind kind, NodeId node) {
  TreeOp op;
  op.kind = kind;
  op.node = node;
  return op;
}

NativePropOutcome set_prop(NodeId node, NodeProp prop) {
  NativePropOutcome out{NativePropOutcome::Op, op_of(TreeOpKind::SetProp, node)};
  out.op.native_prop = std::move(prop);
  return out;
}

NativePropOutcome custom_prop(JSContext* ctx, NodeId node, std::string_view name, JSValueConst v) {
  auto shared = shared_str(std::string(name));
  // An animated reference wins over any JSON encoding of the same value.
  if (auto id = animated_ref_of(ctx, v)) return set_prop(node, CustomAnimatedProp{std::move(shared), *id});
  std::optional<nlohmann::json> json;
  // Undefined leaves json empty, so the custom prop is set without a value; any other value is
  // encoded, and a failed encoding returns Error with the exception pending.
  if (!JS_IsUndefined(v)) {
    uint64_t entries = 0;
    json = native_value_from_script(ctx, v, 0, entries);
    if (!json) return {NativePropOutcome::Error, {}};
  }
  return set_prop(node, CustomValueProp{std::move(shared), std::move(json)});
}

NativePropOutcome style_prop(JSContext* ctx, NodeId node, JSValueConst v, ProtocolWarnings& warnings) {
  std::vector<StyleEntry> entries;
  // Either step can fail and leave the exception pending; warnings from the style conversion go
  // into `warnings`.
  if (!flatten_style_entries(ctx, v, entries)) return {NativePropOutcome::Error, {}};
  auto style = protocol_style_from_entries(ctx, std::move(entries), warnings);
  if (!style) return {NativePropOutcome::Error, {}};
  NativePropOutcome out{NativePropOutcome::Op, op_of(TreeOpKind::SetStyle, node)};
  out.op.style = std::move(style->style);
  out.op.style_entries = std::move(style->entries);
  return out;
}

}  // namespace

// Linear scan over the table; the first match wins.
std::optional<EventKind> event_kind_of_prop(std::string_view name) {
  for (const auto& e : event_names())
    if (e.name == name) return e.kind;
  return std::nullopt;
}

NativePropOutcome native_prop_to_op(JSContext* ctx, NodeId node, std::uint8_t kind, std::string_view name,
                                    JSValue value, ProtocolWarnings& warnings) {
  // Owning the value here frees it on every return path below.
  Scoped owned(ctx, value);
  if (name.starts_with("$")) return custom_prop(ctx, node, name.substr(1), owned);
  if (name == "style") return style_prop(ctx, node, owned, warnings);

  // Without a native kind the decoder gets a default context.
  auto context = kind != kNoNativeKind ? qev_core::utility::native_prop_context_for_kind(kind)
                                       : qev_core::utility::NativePropContext{};
  auto decoded = native_element_prop_from_js(ctx, name, owned, context);
  // Warnings collected by the decoder are moved into the protocol warnings before any return.
  for (auto& w : context.warnings) protocol_warn(warnings, std::move(w));
  if (decoded.kind == NativeElementProp::Set) return set_prop(node, std::move(*decoded.prop));
  // NothingToDo ends with a Nothing outcome; any other decoder result falls through to the event
  // props.
  if (decoded.kind == NativeElementProp::NothingToDo) return {};

  if (auto event = event_kind_of_prop(name)) {
    NativePropOutcome out{NativePropOutcome::Op, op_of(TreeOpKind::Listen, node)};
    out.op.event = static_cast<std::uint8_t>(*event);
    // Listening is on only for the boolean true; any other value, a function included, gives
    // false.
    out.op.listen = JS_IsBool(owned.get()) && JS_VALUE_GET_BOOL(owned.get());
    return out;
  }
  // An unknown name is not an error: it warns and produces no op.
  protocol_warn(warnings, "unsupported prop `" + std::string(name) + "`");
  return {};
}

}  // namespace qev_js
