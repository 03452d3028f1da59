// The canvas interface description: the path methods, the context methods and the context
// properties that the script canvas classes offer, with their parameters, defaults and the
// opcodes they record. Built once per process by the script host.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qev_core::canvas {

struct CanvasParam {
  std::string name;
  std::optional<std::string> default_json;  // a default written as JSON text
};

struct CanvasMethod {
  std::string name;
  std::vector<CanvasParam> params;
  int32_t opcode = 0;
};

struct CanvasProperty {
  std::string name;
  std::string default_json;
  uint32_t opcode = 0;
};

// The names the builders met, each with the order it was first seen in; scratch only.
using CanvasNameMap = std::map<std::string, uint32_t>;

// Each appends its entries, in table order, to `out` and their names to `names`.
void canvas_path_methods(CanvasNameMap& names, std::vector<CanvasMethod>& out);
void canvas_context_methods(CanvasNameMap& names, std::vector<CanvasMethod>& out);
void canvas_context_properties(CanvasNameMap& names, std::vector<CanvasProperty>& out);

}  // namespace qev_core::canvas
