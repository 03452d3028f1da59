// The value protocol toward native code: the warnings sink shared by its conversions,
// animated-value references, the bounded conversion of script values into JSON for
// native components, style entry flattening, script truthiness, the commands sent to
// native elements and the argument readers of "qev/animated" operations.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qev-core/src/core/tree.h"
#include "qev-js/src/value.h"

namespace qev_js {

// Collect mode keeps every message in order; log mode logs each distinct message once
// (at most kProtocolWarningsSeenCap of them, then stays silent).
struct ProtocolWarnings {
  std::optional<std::vector<std::string>> collected;
  std::set<std::string> seen;

  static ProtocolWarnings collecting() { return ProtocolWarnings{std::vector<std::string>{}, {}}; }
  static ProtocolWarnings logging() { return ProtocolWarnings{}; }
};

inline constexpr size_t kProtocolWarningsSeenCap = 1024;

void protocol_warn(ProtocolWarnings& sink, std::string message);
// Consumes `source`: a collecting source's messages go to `target` in order.
void protocol_warnings_forward(ProtocolWarnings& target, ProtocolWarnings&& source);

// The id of the animated value that `v` refers to (an object whose `__av` holds a u32);
// never throws, never leaves an exception pending.
std::optional<uint32_t> animated_ref_of(JSContext* ctx, JSValueConst v);

inline constexpr uint32_t kNativeValueMaxDepth = 64;
inline constexpr uint64_t kNativeValueMaxEntries = 1048576;

// Script value to JSON for native components. Keys come out in byte order; functions,
// symbols and undefined are left out of objects and become null elsewhere. Too deep or
// too many entries throw a RangeError; none means an exception is pending.
std::optional<nlohmann::json> native_value_from_script(JSContext* ctx, JSValueConst v, uint32_t depth,
                                                       uint64_t& entries);

struct StyleEntry {
  std::string key;
  Value value;
};

inline constexpr uint32_t kStyleMaxDepth = 64;

// Adds the entries of a style value (an object, or arrays nested in arrays with gaps) in
// first-appearance order, later values overriding. False with an exception pending when a
// read throws or arrays nest deeper than kStyleMaxDepth (a RangeError).
bool flatten_style_entries(JSContext* ctx, JSValueConst v, std::vector<StyleEntry>& entries);

// The language's truth value of `v`; never fails.
bool script_truthy(JSContext* ctx, JSValueConst v);

// Script numbers as u32: negative and NaN give 0, the fraction is dropped, values above the
// range give 4294967295.
uint32_t saturate_u32(double d);

// The binding's conversion error: a TypeError "cannot convert <what `v` is> to <wanted>"
// (wanted such as "a 64-bit float"). Returns the exception marker.
JSValue throw_conversion_error(JSContext* ctx, JSValueConst v, const char* wanted);

// A TypeError whose message is cut to the 255 bytes that the binding passes on (at a
// character boundary).
JSValue throw_bounded_type_error(JSContext* ctx, std::string message);

}  // namespace qev_js

namespace qev_js {

// The cursor over the argument array of one "qev/animated" operation. Every reader moves
// past one argument (reading past the end reads undefined); none means a script exception
// is pending.
struct AnimatedOpArgs {
  JSContext* ctx;
  JSValueConst args;
  uint32_t next = 0;
};

struct NumberOrAnimated {
  enum Kind { Number, Animated } kind = Number;
  float number = 0;
  uint32_t id = 0;
};

std::optional<int32_t> read_int(AnimatedOpArgs& a);
std::optional<Value> read_value(AnimatedOpArgs& a);
std::optional<float> read_number(AnimatedOpArgs& a);
std::optional<std::string> read_string(AnimatedOpArgs& a);
std::optional<std::vector<float>> read_array(AnimatedOpArgs& a);
std::optional<NumberOrAnimated> read_number_or_animated(AnimatedOpArgs& a);

}  // namespace qev_js

namespace qev_js {

// What a component command makes: a request for the platform, no request (an unknown
// name, an input it cannot read), or a pending script exception.
struct NativeCommandOutcome {
  enum Kind { Request, None, Exception } kind = None;
  std::optional<qev_core::core::PlatformRequest> request;
};

// A command name (compared byte for byte) and its argument, which the call takes over.
NativeCommandOutcome native_command_from_script(JSContext* ctx, const std::string& name, JSValue argument);
// The input that `sendInput` injects; none when the argument describes none.
std::optional<qev_core::core::InputAction> input_action_from_script(JSContext* ctx, JSValueConst argument);
// The text of a string, an empty text for anything else; none with the exception pending.
std::optional<std::string> script_string_or_empty(JSContext* ctx, JSValueConst value);

}  // namespace qev_js
