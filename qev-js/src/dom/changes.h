// The changes that scripts make to the element tree in one turn, recorded in order for the
// engine's node tree to apply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev-js/src/canvas_drawing.h"
#include "qev-js/src/protocol_values.h"

namespace qev_js::dom {

struct CreateNode {
  uint32_t node;
  uint8_t kind;
};
struct CreateText {
  uint32_t node;
  std::string text;
};
struct SetProp {
  uint32_t node;
  std::string name;
  nlohmann::json value;  // functions and other non-data values as null
};
struct InsertBefore {
  uint32_t parent;
  uint32_t child;
  std::optional<uint32_t> anchor;
};
struct RemoveNode {
  uint32_t node;
};
struct NodeCommandChange {
  uint32_t node;
  qev_core::core::PlatformRequest request;
};
struct MeasureRequest {
  uint32_t node;
  uint32_t request;
};
// A method call of a native component, or (node absent, request 0) two words from native code.
struct ComponentCall {
  std::optional<uint32_t> node;
  uint32_t request = 0;
  std::string method;
  nlohmann::json args;
};

// A canvas node's new drawing.
struct SetDrawing {
  uint32_t node;
  std::shared_ptr<const canvas::Drawing> drawing;
};

using DomChange =
    std::variant<CreateNode, CreateText, SetProp, InsertBefore, RemoveNode, NodeCommandChange, MeasureRequest,
                 ComponentCall, SetDrawing>;

// One line of text per change, for logs and tests.
std::string describe_change(const DomChange& change);

}  // namespace qev_js::dom
