/*
 * Helpers for event payloads: naming an event kind, turning a paste list into clipboard content,
 * and merging two pending touch moves into one.
 */
#include "qev-core/src/core/event.h"

namespace qev_core::core {

std::string event_kind_name(std::uint8_t kind) {
  // The names follow EventKind order, so each name's index is its kind code; a new kind needs its
  // name at the same position and a larger kEventKindCount.
  static constexpr const char* kNames[kEventKindCount] = {
      "Press",
      "LongPress",
      "PanStart",
      "PanEnd",
      "Refresh",
      "LoadMore",
      "ScrollEnd",
      "Load",
      "Error",
      "ChangeText",
      "SubmitEditing",
      "Focus",
      "Blur",
      "PressDown",
      "PressUp",
      "Layout",
      "PinchStart",
      "PinchEnd",
      "RotationStart",
      "RotationEnd",
      "AccessibilityAction",
      "Dismiss",
      "RequestClose",
      "Show",
      "Insets",
      "LoadStart",
      "Message",
      "NavigationStateChange",
      "Progress",
      "End",
      "Buffer",
      "ViewableItemsChange",
      "BackPress",
      "Scroll",
      "ScrollDragStart",
      "ScrollDragEnd",
      "MomentumStart",
      "MomentumEnd",
      "Dialog",
      "Touch",
      "SelectionChange",
      "KeyPress",
      "LoadEnd",
      "ImageInfo",
      "TextLayout",
      "ContentSizeChange",
      "BackRequest",
      "NativeEvent",
      "Clipboard",
      "KeyCommand",
      "Menu",
      "MouseEnter",
      "MouseLeave",
      "FileDragEnter",
      "FileDragLeave",
      "FileDrop",
      "MouseMove",
      "ContextMenu",
      "CompositionChange",
      "PressOutside",
      "Cancel",
      "Position",
      "Host",
      "Pick",
      "LoadMoreAtStart",
      "OpenUrl",
      "CaretMove",
      "Paste",
      "ScreenColor",
      "FileRequest",
      "Speech",
      "Download",
  };
  if (kind < kEventKindCount) return kNames[kind];
  // Codes from 72 up print as their decimal number: kind 80 gives "80".
  return std::to_string(kind);
}

ClipboardRecord paste_to_clipboard_content(const PasteItems& items) {
  ClipboardRecord out;
  for (const auto& item : items) {
    if (!item.data) continue;
    if (item.type == "text") out.text = *item.data;
    else if (item.type == "html") out.html = *item.data;
  }
  return out;
}

// A newer touch stays marked changed if the same id was changed in the pending list, so no change
// is lost between merged moves. Touches found only in the pending list are dropped.
void merge_touch_moves(TouchRecord& pending, TouchRecord&& newer) {
  for (auto& t : newer.touches)
    for (const auto& old : pending.touches)
      if (old.id == t.id) t.changed = t.changed || old.changed;
  // The first flag word is the union of both. The second comes from the newer move only when bit 0
  // of its first word is set: pending {2, 5} with newer {1, 9} gives {3, 9}, and with newer {4, 9}
  // gives {6, 5}.
  std::uint32_t first = pending.flags[0] | newer.flags[0];
  std::uint32_t second = (newer.flags[0] & 1u) ? newer.flags[1] : pending.flags[1];
  pending.touches = std::move(newer.touches);
  pending.flags[0] = first;
  pending.flags[1] = second;
  pending.coalesce = newer.coalesce;
}

}  // namespace qev_core::core
