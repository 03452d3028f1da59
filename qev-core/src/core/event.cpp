#include "qev-core/src/core/event.h"

namespace qev_core::core {

std::string event_kind_name(std::uint8_t kind) {
  switch (static_cast<EventKind>(kind)) {
    case EventKind::Press: return "Press";
    case EventKind::ChangeText: return "ChangeText";
    case EventKind::Touch: return "Touch";
    case EventKind::Scroll: return "Scroll";
    case EventKind::MouseMove: return "MouseMove";
    case EventKind::Pick: return "Pick";
    case EventKind::CaretMove: return "CaretMove";
    case EventKind::Paste: return "Paste";
    case EventKind::FileRequest: return "FileRequest";
  }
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

void merge_touch_moves(TouchRecord& pending, TouchRecord&& newer) {
  for (auto& t : newer.touches)
    for (const auto& old : pending.touches)
      if (old.id == t.id) t.changed = t.changed || old.changed;
  std::uint32_t first = pending.flags[0] | newer.flags[0];
  std::uint32_t second = (newer.flags[0] & 1u) ? newer.flags[1] : pending.flags[1];
  pending.touches = std::move(newer.touches);
  pending.flags[0] = first;
  pending.flags[1] = second;
  pending.coalesce = newer.coalesce;
}

}  // namespace qev_core::core
