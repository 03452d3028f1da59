// Element event payloads and the script value a handler receives for each, plus the
// byte-backed data part of a Blob made from owned bytes.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qev-js/src/web/blob.h"
#include "winlayer/src/result.h"

namespace qev_js {

struct EventPoint {
  float x = 0, y = 0;
};
struct EventSize {
  float width = 0, height = 0;
};
struct EventRect {
  float x = 0, y = 0, width = 0, height = 0;
};
struct EventNull {};

// Number, Bool, String, Null, Point, Size, Rect, in that order.
using EventValue = std::variant<double, bool, std::string, EventNull, EventPoint, EventSize, EventRect>;

struct EventField {
  std::string name;
  EventValue value;
};
using EventFields = std::vector<EventField>;

struct KeyModifiers {
  bool control = false, alt = false, shift = false, platform = false;
};

struct TouchPoint {
  std::vector<uint32_t> path;
  float page_x = 0, page_y = 0, location_x = 0, location_y = 0;
  int32_t identifier = 0, target = 0;
  bool changed = false;
};

struct TouchEvent {
  std::vector<TouchPoint> points;
  double timestamp = 0;
  uint8_t phase = 0;  // 0 start, 1 move, 2 end, 3 cancel
};

struct TextLayoutLine {
  std::string text;
  EventRect bounds;
  float ascender = 0, descender = 0, cap_height = 0, x_height = 0;
};

struct ClipboardFile {
  std::string name, mime_type;
  std::vector<uint8_t> content;
};

struct ClipboardData {
  std::string text, html;
  std::vector<ClipboardFile> files;
  std::vector<std::string> uris;
};

namespace payload {
struct None {};
struct Value {
  EventValue value;
};
struct Fields {
  EventFields fields;
};
struct Bounds {
  EventRect rect;
};
struct PanEnd {
  EventPoint translation, velocity;
  std::optional<float> value_x, value_y;
};
struct PanCancelled {
  PanEnd pan;
};
struct Offset {
  EventPoint point;
};
struct Size {
  int32_t width = 0, height = 0;
};
struct Message {
  std::string text;
};
struct Text {
  std::string text;
};
struct Touch {
  std::shared_ptr<TouchEvent> touch;
};
struct Pointer {
  KeyModifiers modifiers;
  EventPoint position, page_position;
};
struct PointerButton {
  Pointer pointer;
  uint8_t button = 255;  // 0 left, 1 right, 2 middle, 3 back, 4 forward, 255 none
};
struct Press {
  Pointer pointer;
  int32_t click_count = 1;
};
struct Uris {
  std::vector<std::string> uris;
};
struct UrisAt {
  std::vector<std::string> uris;
  EventPoint page_position;
};
struct Clipboard {
  std::shared_ptr<ClipboardData> data;
};
struct TextLayout {
  std::vector<TextLayoutLine> lines;
};
// The three id forms carry data that only native consumers read.
struct IdItems {
  int32_t id = 0;
  std::vector<nlohmann::json> items;
};
struct IdValue {
  int32_t id = 0;
  nlohmann::json value;
};
struct IdNamedItems {
  int32_t id = 0;
  std::vector<std::pair<std::string, nlohmann::json>> items;
  std::optional<std::string> text;
};
struct Native {
  std::shared_ptr<const std::string> name;
  nlohmann::json data;
};
struct Json {
  nlohmann::json value;
};
}  // namespace payload

using EventPayload =
    std::variant<payload::None, payload::Value, payload::Fields, payload::Bounds, payload::PanEnd,
                 payload::PanCancelled, payload::Offset, payload::Size, payload::Message, payload::Text,
                 payload::Touch, payload::PointerButton, payload::Pointer, payload::Press, payload::Uris,
                 payload::UrisAt, payload::Clipboard, payload::TextLayout, payload::IdItems, payload::IdValue,
                 payload::IdNamedItems, payload::Native, payload::Json>;

// The failures are engine errors (the exception is taken out and its text given).
using JsResult = winlayer::Result<JSValue, std::string>;

JsResult event_value_to_js(JSContext* ctx, const EventValue& v);
JsResult event_payload_to_js(JSContext* ctx, const EventPayload& p);
// "width" and "height" go into a nested `size`, set last.
JsResult event_fields_with_size_to_js(JSContext* ctx, const EventFields& fields);
JSValue json_to_js_or_undefined(JSContext* ctx, const nlohmann::json& j);

// The data part of a Blob made from owned bytes, and the bytes of a part's range.
web::BlobData blob_part_from_bytes(std::vector<uint8_t> bytes, std::string type);
std::vector<uint8_t> blob_part_bytes(const web::BlobData& part);

}  // namespace qev_js
