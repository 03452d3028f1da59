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
  LongPress = 1,
  PanStart = 2,
  PanEnd = 3,
  Refresh = 4,
  LoadMore = 5,
  ScrollEnd = 6,
  Load = 7,
  Error = 8,
  ChangeText = 9,
  SubmitEditing = 10,
  Focus = 11,
  Blur = 12,
  PressDown = 13,
  PressUp = 14,
  Layout = 15,
  PinchStart = 16,
  PinchEnd = 17,
  RotationStart = 18,
  RotationEnd = 19,
  AccessibilityAction = 20,
  Dismiss = 21,
  RequestClose = 22,
  Show = 23,
  Insets = 24,
  LoadStart = 25,
  Message = 26,
  NavigationStateChange = 27,
  Progress = 28,
  End = 29,
  Buffer = 30,
  ViewableItemsChange = 31,
  BackPress = 32,
  Scroll = 33,
  ScrollDragStart = 34,
  ScrollDragEnd = 35,
  MomentumStart = 36,
  MomentumEnd = 37,
  Dialog = 38,
  Touch = 39,
  SelectionChange = 40,
  KeyPress = 41,
  LoadEnd = 42,
  ImageInfo = 43,
  TextLayout = 44,
  ContentSizeChange = 45,
  BackRequest = 46,
  NativeEvent = 47,
  Clipboard = 48,
  KeyCommand = 49,
  Menu = 50,
  MouseEnter = 51,
  MouseLeave = 52,
  FileDragEnter = 53,
  FileDragLeave = 54,
  FileDrop = 55,
  MouseMove = 56,
  ContextMenu = 57,
  CompositionChange = 58,
  PressOutside = 59,
  Cancel = 60,
  Position = 61,
  Host = 62,
  Pick = 63,
  LoadMoreAtStart = 64,
  OpenUrl = 65,
  CaretMove = 66,
  Paste = 67,
  ScreenColor = 68,
  FileRequest = 69,
  Speech = 70,
  Download = 71,
};
inline constexpr std::uint8_t kEventKindCount = 72;
// The variant name of a kind; the number for codes outside the table.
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
