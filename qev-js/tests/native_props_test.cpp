// Props that scripts set on native elements, from real script values: custom props, the
// style prop, native element props and event props become one tree operation each, or a
// warning, or the script error of the value conversion.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qev-js/src/native_props.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using namespace qev_core::core;
using testing::LogCapture;
using testing::make_host;
using testing::nothing_pending;
using testing::take_pending_error;
using testing::with_script_value;

// Renders a NodeProp as short text. A custom prop shows its JSON dump, or "absent" when it has no
// value. An accessibility prop other than Role shows only its variant index, so "#5" in the cases
// is what accessibilityState yields.
std::string prop_text(const NodeProp& p) {
  if (const auto* c = std::get_if<CustomValueProp>(&p))
    return fmt::format("custom {}={}", *c->name, c->value ? c->value->dump() : "absent");
  if (const auto* a = std::get_if<CustomAnimatedProp>(&p)) return fmt::format("animated {}@{}", *a->name, a->id);
  if (const auto* a = std::get_if<AccessibilityProp>(&p)) {
    if (const auto* r = std::get_if<AccessibilityProp::Role>(&a->v)) return fmt::format("role {}", r->role);
    return fmt::format("accessibility #{}", a->v.index());
  }
  if (const auto* pan = std::get_if<PanActivationProp>(&p)) return pan->options ? "pan options" : "pan none";
  return std::get<RippleProp>(p).options ? "ripple options" : "ripple none";
}

// An Error outcome consumes the pending exception through take_pending_error, which lets set's
// nothing_pending check still pass.
std::string outcome_text(JSContext* ctx, const NativePropOutcome& o) {
  switch (o.kind) {
    case NativePropOutcome::Nothing: return "nothing";
    case NativePropOutcome::Error: return "error " + take_pending_error(ctx);
    case NativePropOutcome::Op: break;
  }
  // Every operation must target node 7, the id that set passes to native_prop_to_op.
  EXPECT_EQ(o.op.node, 7u);
  switch (o.op.kind) {
    case TreeOpKind::SetProp: return "set-prop " + prop_text(*o.op.native_prop);
    case TreeOpKind::SetStyle: {
      EXPECT_TRUE(o.op.style);
      return fmt::format("set-style {} entries", o.op.style_entries.size());
    }
    case TreeOpKind::Listen: return fmt::format("listen {} {}", event_kind_name(o.op.event), o.op.listen);
    default: return "unexpected op";
  }
}

struct Outcome {
  std::string text;
  std::vector<std::string> warnings;
};

// Converts one prop on node 7 and returns the outcome text with the collected warnings. kind
// defaults to 0.
Outcome set(ScriptHost& host, std::string_view name, const std::string& js, std::uint8_t kind = 0) {
  Outcome out;
  with_script_value(host, js, [&](JSContext* ctx, JSValueConst v) {
    // This sink gathers warnings into collected instead of logging them, so each call's warnings
    // can be compared exactly.
    auto sink = ProtocolWarnings::collecting();
    // The value is duplicated before the call, so v stays under with_script_value's own reference.
    auto o = native_prop_to_op(ctx, 7, kind, name, JS_DupValue(ctx, v), sink);
    out.text = outcome_text(ctx, o);
    out.warnings = *sink.collected;
    EXPECT_TRUE(nothing_pending(ctx)) << name;
  });
  return out;
}

// A custom prop's name is whatever follows "$", and it may be empty. Its JSON has sorted keys, so
// "a" comes before "b". {__av: 12} becomes an animated prop with id 12. Values nested past 64
// levels, such as 70 arrays or a self-containing style array, fail with a RangeError. A style
// value of an unsupported type is skipped with a warning. Only true listens to an event; false and
// a function both give false. onChange maps to ChangeText, yet onChangeText itself is unsupported.
TEST(NativeProps, EachFamilyGivesOneOperation) {
  auto host = make_host();
  struct Case {
    std::string name;
    std::string js;
    std::string outcome;
    std::vector<std::string> warnings;
    // The element's native kind. The role, accessibility, pan and ripple cases give the same kind
    // of result for 0, 17 and kNoNativeKind.
    std::uint8_t kind = 0;
  } cases[] = {
      // Custom props.
      {"$size", "3", "set-prop custom size=3", {}},
      {"$size", "undefined", "set-prop custom size=absent", {}},
      {"$size", "null", "set-prop custom size=null", {}},
      {"$progress", "({__av: 12})", "set-prop animated progress@12", {}},
      {"$", "({b: [1, 'x'], a: true})", R"(set-prop custom ={"a":true,"b":[1,"x"]})", {}},
      {"$deep", "(() => { let v = 1; for (let i = 0; i < 70; i++) v = [v]; return v; })()",
       "error RangeError: a native component value is nested deeper than 64 or has more than 1048576 entries", {}},
      // The style prop.
      {"style", "[{opacity: 0.5, width: 1}, {opacity: 1}]", "set-style 2 entries", {}},
      {"style", "undefined", "set-style 0 entries", {}},
      {"style", "null", "set-style 0 entries", {}},
      {"style", "({opacity: true, color: 'red'})", "set-style 1 entries", {"style `opacity`: unsupported value type"}},
      {"style", "({transform: [1]})", "error TypeError: cannot convert a number to an object", {}},
      {"style", "(() => { const a = []; a.push(a); return a; })()",
       "error RangeError: a style value is nested deeper than 64 arrays", {}},
      // Native element props, on an element of a native kind and on one without.
      {"role", "'button'", "set-prop role 1", {}},
      {"role", "'Button'", "set-prop role 0", {"unknown role `Button`"}, kNoNativeKind},
      {"accessibilityState", "4", "set-prop accessibility #5", {}, 17},
      {"panActivation", "({activeOffsetX: 4})", "set-prop pan options", {}},
      {"panActivation", "true", "set-prop pan none", {}},
      {"ripple", "'#fff'", "set-prop ripple none", {}},
      {"ripple", "({color: 'red'})", "set-prop ripple options", {}, kNoNativeKind},
      // Event props.
      {"onPress", "true", "listen Press true", {}},
      {"onPress", "false", "listen Press false", {}},
      {"onPress", "() => 1", "listen Press false", {}},
      {"onChange", "true", "listen ChangeText true", {}},
      {"onSubmit", "true", "listen SubmitEditing true", {}},
      {"onBackPress", "true", "listen BackRequest true", {}},
      {"onDownload", "true", "listen Download true", {}},
      {"onScroll", "true", "listen Scroll true", {}},
      {"onChangeText", "true", "nothing", {"unsupported prop `onChangeText`"}},
      {"onDismiss", "true", "nothing", {"unsupported prop `onDismiss`"}},
      {"onBackRequest", "true", "nothing", {"unsupported prop `onBackRequest`"}},
      {"onpress", "true", "nothing", {"unsupported prop `onpress`"}},
      {"madeUp", "1", "nothing", {"unsupported prop `madeUp`"}},
  };
  for (const auto& c : cases) {
    auto got = set(*host, c.name, c.js, c.kind);
    EXPECT_EQ(got.text, c.outcome) << c.name << " = " << c.js;
    EXPECT_EQ(got.warnings, c.warnings) << c.name << " = " << c.js;
  }
}

// Counts the kinds whose name, prefixed with "on", maps back to that kind. 65 of them do.
// ChangeText is reached through "onChange" instead, and near-miss names such as "onBackPressX" map
// to nothing.
TEST(NativeProps, EventPropNamesFollowTheKindNames) {
  size_t named = 0;
  for (std::uint8_t k = 0; k < kEventKindCount; ++k)
    if (event_kind_of_prop("on" + event_kind_name(k)) == static_cast<EventKind>(k)) ++named;
  EXPECT_EQ(named, 65u);
  EXPECT_EQ(event_kind_of_prop("onChange"), EventKind::ChangeText);
  EXPECT_EQ(event_kind_of_prop("onShow"), std::nullopt);
  EXPECT_EQ(event_kind_of_prop("onRequestClose"), std::nullopt);
  EXPECT_EQ(event_kind_of_prop("onBackPressX"), std::nullopt);
}

// Each of the three calls collects one warning and forwards it to the VM-wide logging sink. The
// log still holds the message only once, under "qev_js::protocol".
TEST(NativeProps, AVmWideSinkLogsAnUnknownPropOnce) {
  LogCapture log;
  auto host = make_host();
  auto vm_sink = ProtocolWarnings::logging();
  for (int i = 0; i < 3; ++i)
    with_script_value(*host, "1", [&](JSContext* ctx, JSValueConst v) {
      auto call_sink = ProtocolWarnings::collecting();
      auto o = native_prop_to_op(ctx, 7, 0, "madeUp", JS_DupValue(ctx, v), call_sink);
      EXPECT_EQ(o.kind, NativePropOutcome::Nothing);
      EXPECT_EQ(call_sink.collected->size(), 1u);
      // call_sink is moved into the forward, so it is not used again after this.
      protocol_warnings_forward(vm_sink, std::move(call_sink));
    });
  EXPECT_EQ(log.messages("qev_js::protocol"), std::vector<std::string>{"unsupported prop `madeUp`"});
}

}  // namespace
}  // namespace qev_js
