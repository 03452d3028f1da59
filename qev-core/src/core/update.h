// The records one engine turn hands to the UI thread's view tree. Six kinds carry the whole
// current value of one aspect of one node and are keyed by (kind, node); the rest are not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qev_core::core {

using NodeId = std::uint32_t;

struct CreateView {
  NodeId node = 0;
  std::uint8_t node_kind = 0;
};
struct InsertView {
  NodeId parent = 0, node = 0;
  std::uint32_t index = 0;
};
struct RemoveView {
  NodeId node = 0;
};
// Node-keyed kinds.
struct FrameUpdate {
  NodeId node = 0;
  float x = 0, y = 0, width = 0, height = 0;
};
struct ViewValuesUpdate {
  NodeId node = 0;
  std::uint32_t values[5] = {};
};
struct StyleUpdate {
  NodeId node = 0;
  std::shared_ptr<const void> style;
};
struct TextUpdate {
  NodeId node = 0;
  std::string text;
};
struct SecondRectUpdate {
  NodeId node = 0;
  float values[4] = {};
};
struct NativeViewUpdate {
  NodeId node = 0;
  std::shared_ptr<const void> settings;
};
// A scrolling view's content size, and a scroll by an amount.
struct ContentSizeUpdate {
  float width = 0, height = 0;
  NodeId view = 0;
};
struct ScrollByUpdate {
  NodeId view = 0;
  float dx = 0, dy = 0;
};

using EngineUpdate = std::variant<CreateView, InsertView, RemoveView, FrameUpdate, ViewValuesUpdate,
                                  StyleUpdate, TextUpdate, SecondRectUpdate, NativeViewUpdate,
                                  ContentSizeUpdate, ScrollByUpdate>;

// (kind, node) of a node-keyed record; none for every other record.
inline std::optional<std::pair<std::uint8_t, NodeId>> update_key(const EngineUpdate& u) {
  return std::visit(
      [&](const auto& r) -> std::optional<std::pair<std::uint8_t, NodeId>> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, FrameUpdate> || std::is_same_v<T, ViewValuesUpdate> ||
                      std::is_same_v<T, StyleUpdate> || std::is_same_v<T, TextUpdate> ||
                      std::is_same_v<T, SecondRectUpdate> || std::is_same_v<T, NativeViewUpdate>)
          return std::make_pair(static_cast<std::uint8_t>(u.index()), r.node);
        else
          return std::nullopt;
      },
      u);
}

}  // namespace qev_core::core
