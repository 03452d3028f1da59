/*
 * Renders one DomChange as a line of text by visiting the variant with one overload per change
 * type. Props and component arguments print as compact JSON, and text nodes go through JSON so
 * that quotes and control characters are escaped.
 */
#include "qev-js/src/dom/changes.h"

#include <fmt/format.h>

namespace qev_js::dom {

std::string describe_change(const DomChange& change) {
  struct {
    std::string operator()(const CreateNode& c) { return fmt::format("create {} kind {}", c.node, c.kind); }
    std::string operator()(const CreateText& c) { return fmt::format("text {} {}", c.node, nlohmann::json(c.text).dump()); }
    std::string operator()(const SetProp& c) { return fmt::format("prop {} {}={}", c.node, c.name, c.value.dump()); }
    std::string operator()(const InsertBefore& c) {
      return c.anchor ? fmt::format("insert {} into {} before {}", c.child, c.parent, *c.anchor)
                      : fmt::format("insert {} into {}", c.child, c.parent);
    }
    std::string operator()(const RemoveNode& c) { return fmt::format("remove {}", c.node); }
    std::string operator()(const NodeCommandChange& c) {
      return fmt::format("command {} {}", c.node, qev_core::core::debug_text(c.request));
    }
    std::string operator()(const MeasureRequest& c) { return fmt::format("measure {} request {}", c.node, c.request); }
    std::string operator()(const ComponentCall& c) {
      // A call with no node prints "-" where the node id would be.
      return fmt::format("call {} {} request {} {}", c.node ? std::to_string(*c.node) : "-", c.method, c.request,
                         c.args.dump());
    }
    std::string operator()(const SetDrawing& c) {
      std::string ops;
      // Op names are joined with commas; two ops print as "drawing 4 [first,second]".
      for (const auto& op : c.drawing->ops) ops += (ops.empty() ? "" : ",") + canvas::draw_op_name(op.code);
      return fmt::format("drawing {} [{}]", c.node, ops);
    }
  } visit;
  return std::visit(visit, change);
}

}  // namespace qev_js::dom
