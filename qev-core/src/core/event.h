// The value a view event carries. The engine tells three forms apart (text, touch and
// clipboard) and a paste list it converts; every other form travels as a JSON value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qev_core::core {

enum class EventKind : std::uint8_t {
  Press = 0,
  ChangeText = 9,
  Touch = 39,
  Scroll = 41,
  MouseMove = 56,
  Pick = 63,
  CaretMove = 66,
  Paste = 67,
  FileRequest = 69,
};
// The name of a kind for log records; the number for kinds without a name here.
std::string event_kind_name(std::uint8_t kind);

struct TextForm {
  std::string text;
  std::uint32_t value = 0;
};
struct Touch {
  std::uint32_t id = 0;
  bool changed = false;
  float x = 0, y = 0;
};
struct TouchRecord {
  std::vector<Touch> touches;
  std::uint32_t flags[2] = {};
  std::uint8_t coalesce = 0;  // 1: may merge with the next move
};
struct ClipboardRecord {
  std::string text, html;
  std::vector<std::string> files, types;
};
struct PasteItem {
  std::string type;
  std::optional<std::string> data;
};
using PasteItems = std::vector<PasteItem>;

struct EventPayload {
  nlohmann::json value;
  std::optional<std::string> error;
  std::uint32_t request = 0;
  std::variant<std::monostate, TextForm, std::unique_ptr<TouchRecord>, std::unique_ptr<ClipboardRecord>,
               PasteItems>
      form;
};

// The clipboard form of a paste: the data of the last item typed exactly "text" and of the
// last typed exactly "html"; items without data are skipped.
ClipboardRecord paste_to_clipboard_content(const PasteItems& items);
// The pending move takes the newer touch list with the changed flags of both.
void merge_touch_moves(TouchRecord& pending, TouchRecord&& newer);

}  // namespace qev_core::core
