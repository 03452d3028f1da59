/*
 * Builds the canvas interface tables from fixed rows. Each builder appends its methods or
 * properties in row order to `out` and notes every name it meets in a shared name map. For
 * methods, the parameter names are noted before the method's own name. A name already in the map
 * keeps its first position, so positions show first sighting across every builder called with the
 * same map.
 */
#include "qev-core/src/canvas/interface.h"

#include <initializer_list>

namespace qev_core::canvas {

namespace {

// emplace leaves an existing key untouched, so the value is the map's size when the name was first
// seen: on an empty map "x" gets 0 and "y" gets 1, and a later "x" stays 0.
void note(CanvasNameMap& names, const std::string& name) {
  names.emplace(name, static_cast<uint32_t>(names.size()));
}

struct MethodRow {
  const char* name;
  int32_t opcode;
  std::initializer_list<const char*> params;
};

// For each row the parameters are noted in order and then the method name, so moveTo on an empty
// map gives x 0, y 1 and moveTo 2; a row with no parameters, such as closePath, notes only its
// name.
void append_methods(CanvasNameMap& names, std::vector<CanvasMethod>& out, std::initializer_list<MethodRow> rows) {
  for (const auto& row : rows) {
    CanvasMethod m{row.name, {}, row.opcode};
    for (const char* p : row.params) {
      // The one parameter with a default: the direction flag of arcs.
      std::optional<std::string> def;
      if (std::string(p) == "counterclockwise") def = "false";
      m.params.push_back({p, def});
      note(names, p);
    }
    note(names, m.name);
    out.push_back(std::move(m));
  }
}

}  // namespace

void canvas_path_methods(CanvasNameMap& names, std::vector<CanvasMethod>& out) {
  append_methods(names, out,
                 {
                     {"moveTo", 8, {"x", "y"}},
                     {"lineTo", 9, {"x", "y"}},
                     {"quadraticCurveTo", 10, {"cpx", "cpy", "x", "y"}},
                     {"bezierCurveTo", 11, {"cp1x", "cp1y", "cp2x", "cp2y", "x", "y"}},
                     {"arc", 12, {"x", "y", "radius", "startAngle", "endAngle", "counterclockwise"}},
                     {"arcTo", 13, {"x1", "y1", "x2", "y2", "radius"}},
                     {"ellipse",
                      14,
                      {"x", "y", "radiusX", "radiusY", "rotation", "startAngle", "endAngle", "counterclockwise"}},
                     {"rect", 15, {"x", "y", "w", "h"}},
                     {"closePath", 17, {}},
                 });
}

void canvas_context_methods(CanvasNameMap& names, std::vector<CanvasMethod>& out) {
  append_methods(names, out,
                 {
                     {"translate", 2, {"x", "y"}},
                     {"scale", 3, {"x", "y"}},
                     {"rotate", 4, {"angle"}},
                     {"transform", 5, {"a", "b", "c", "d", "e", "f"}},
                     {"setTransform", 6, {"a", "b", "c", "d", "e", "f"}},
                     {"beginPath", 7, {}},
                     {"fillRect", 21, {"x", "y", "w", "h"}},
                     {"strokeRect", 22, {"x", "y", "w", "h"}},
                     {"clearRect", 23, {"x", "y", "w", "h"}},
                 });
}

// Rows are copied from a static table whose defaults are already JSON texts, with string values
// quoted. They are appended exactly as listed, not sorted by opcode: fontVariantNumeric, 43, comes
// before textAlign, 38.
void canvas_context_properties(CanvasNameMap& names, std::vector<CanvasProperty>& out) {
  static const CanvasProperty kRows[] = {
      {"lineWidth", "1", 26},
      {"lineCap", "\"butt\"", 27},
      {"lineJoin", "\"miter\"", 28},
      {"miterLimit", "10", 29},
      {"lineDashOffset", "0", 31},
      {"globalAlpha", "1", 32},
      {"globalCompositeOperation", "\"source-over\"", 33},
      {"shadowColor", "\"rgba(0,0,0,0)\"", 34},
      {"shadowBlur", "0", 35},
      {"font", "\"10px sans-serif\"", 37},
      {"fontVariantNumeric", "\"normal\"", 43},
      {"textAlign", "\"start\"", 38},
      {"textBaseline", "\"alphabetic\"", 39},
  };
  for (const auto& row : kRows) {
    note(names, row.name);
    out.push_back(row);
  }
}

}  // namespace qev_core::canvas
