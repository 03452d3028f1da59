/*
 * Renders each component request as one line of debug text in a struct-like form. Floats go
 * through float_debug_text, so whole numbers keep ".0", and booleans print as true or false.
 * Strings are quoted and escaped as JSON strings by nlohmann::json. SendInput texts nest the text
 * of their input action.
 */
#include "qev-core/src/core/component_requests.h"

#include "qev-core/src/core/layout_animation.h"

namespace qev_core::core {

namespace {

std::string f(float v) { return float_debug_text(v); }
std::string b(bool v) { return v ? "true" : "false"; }
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

std::string debug_text(const InputAction& input) {
  // Click and Text are matched first, and anything else is read as a Key. Its enum value indexes
  // kKeys, whose order matches InputKey.
  if (const auto* c = std::get_if<input::Click>(&input)) return "Click { x: " + f(c->x) + ", y: " + f(c->y) + " }";
  if (const auto* t = std::get_if<input::Text>(&input)) return "Text(" + quoted(t->text) + ")";
  static constexpr const char* kKeys[] = {"Enter", "Tab", "Escape", "Backspace"};
  return std::string("Key(") + kKeys[static_cast<int>(std::get<input::Key>(input).key)] + ")";
}

std::string debug_text(const FocusRequest&) { return "Focus"; }
std::string debug_text(const BlurRequest&) { return "Blur"; }
std::string debug_text(const ScrollToRequest& r) {
  return "ScrollTo { x: " + f(r.x) + ", y: " + f(r.y) + ", animated: " + b(r.animated) + " }";
}
std::string debug_text(const ReloadRequest&) { return "Reload"; }
std::string debug_text(const GoBackRequest&) { return "GoBack"; }
std::string debug_text(const GoForwardRequest&) { return "GoForward"; }
std::string debug_text(const StopLoadingRequest&) { return "StopLoading"; }
std::string debug_text(const InjectJavaScriptRequest& r) { return "InjectJavaScript(" + quoted(r.script) + ")"; }
std::string debug_text(const PostMessageRequest& r) { return "PostMessage(" + quoted(r.message) + ")"; }
std::string debug_text(const SendInputRequest& r) { return "SendInput(" + debug_text(r.input) + ")"; }
// The time is a double, so it is written by JSON dump rather than by float_debug_text.
std::string debug_text(const SeekRequest& r) { return "Seek(" + nlohmann::json(r.time).dump() + ")"; }
std::string debug_text(const ScrollToIndexRequest& r) {
  return "ScrollToIndex { index: " + std::to_string(r.index) + ", view_position: " + f(r.view_position) +
         ", view_offset: " + f(r.view_offset) + ", animated: " + b(r.animated) + " }";
}
std::string debug_text(const ZoomToRequest& r) {
  // A present center prints as Some((x, y)), for example Some((10.0, 20.0)); an absent one prints
  // as None.
  std::string center = r.center ? "Some((" + f(r.center->first) + ", " + f(r.center->second) + "))" : "None";
  return "ZoomTo { scale: " + f(r.scale) + ", center: " + center + ", animated: " + b(r.animated) + " }";
}
std::string debug_text(const ScrollToEndRequest& r) { return "ScrollToEnd { animated: " + b(r.animated) + " }"; }
std::string debug_text(const SetJsResponderRequest& r) { return "SetJsResponder { block: " + b(r.block) + " }"; }
std::string debug_text(const ClearJsResponderRequest&) { return "ClearJsResponder"; }
std::string debug_text(const SetSelectionRequest& r) {
  return "SetSelection { start: " + std::to_string(r.start) + ", end: " + std::to_string(r.end) + " }";
}
std::string debug_text(const NativeRequest& r) {
  // An absent name prints as an empty quoted string, so it reads the same as an empty name. args
  // prints as compact JSON.
  return "Native { name: " + quoted(r.name ? *r.name : std::string()) + ", args: " + r.args.dump() + " }";
}

}  // namespace qev_core::core
