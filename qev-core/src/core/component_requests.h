// Requests that scripts send to one native component: scrolling, web view navigation and
// input, media seeking, text selection, touch responder control and named native commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "qev-core/src/core/node_prop.h"

namespace qev_core::core {

// The order of these keys indexes the name table in debug_text, so a new key needs its name added
// there at the same position.
enum class InputKey : std::uint8_t { Enter, Tab, Escape, Backspace };

namespace input {
// Each input form compares field by field through defaulted equality; two clicks at the same x and
// y are equal.
struct Click { float x = 0, y = 0; bool operator==(const Click&) const = default; };
struct Text { std::string text; bool operator==(const Text&) const = default; };
struct Key { InputKey key = InputKey::Enter; bool operator==(const Key&) const = default; };
}  // namespace input

// The input injected into a web view.
using InputAction = std::variant<input::Click, input::Text, input::Key>;

struct FocusRequest {};
struct BlurRequest {};
// A request built with only x keeps y at 0 and stays animated.
struct ScrollToRequest { float x = 0, y = 0; bool animated = true; };
struct ReloadRequest {};
struct GoBackRequest {};
struct GoForwardRequest {};
struct StopLoadingRequest {};
struct InjectJavaScriptRequest { std::string script; };
struct PostMessageRequest { std::string message; };
struct SendInputRequest { InputAction input; };
// Seek time is a double, unlike the float fields of the other requests.
struct SeekRequest { double time = 0; };
// The index and both view values are carried as given; nothing here checks them against a list.
struct ScrollToIndexRequest {
  std::uint32_t index = 0;
  float view_position = 0, view_offset = 0;
  bool animated = true;
};
struct ZoomToRequest {
  float scale = 1;
  std::optional<std::pair<float, float>> center;
  bool animated = true;
};
struct ScrollToEndRequest { bool animated = true; };
struct SetJsResponderRequest { bool block = true; };
struct ClearJsResponderRequest {};
// start and end are plain unsigned values; the type does not enforce any order between them.
struct SetSelectionRequest { std::uint32_t start = 0, end = 0; };
// name may be absent, and debug_text then prints it as an empty quoted string. A default-built
// args is JSON null.
struct NativeRequest {
  SharedStr name;
  nlohmann::json args;
};

// Debug texts in the form `ScrollTo { x: 0.0, y: 0.0, animated: true }`.
std::string debug_text(const InputAction& input);
std::string debug_text(const FocusRequest&);
std::string debug_text(const BlurRequest&);
std::string debug_text(const ScrollToRequest& r);
std::string debug_text(const ReloadRequest&);
std::string debug_text(const GoBackRequest&);
std::string debug_text(const GoForwardRequest&);
std::string debug_text(const StopLoadingRequest&);
std::string debug_text(const InjectJavaScriptRequest& r);
std::string debug_text(const PostMessageRequest& r);
std::string debug_text(const SendInputRequest& r);
std::string debug_text(const SeekRequest& r);
std::string debug_text(const ScrollToIndexRequest& r);
std::string debug_text(const ZoomToRequest& r);
std::string debug_text(const ScrollToEndRequest& r);
std::string debug_text(const SetJsResponderRequest& r);
std::string debug_text(const ClearJsResponderRequest&);
std::string debug_text(const SetSelectionRequest& r);
std::string debug_text(const NativeRequest& r);

}  // namespace qev_core::core
