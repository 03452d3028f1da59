// A canvas drawing as the engine receives it: the operations one run of a canvas's `draw`
// recorded, decoded from the recording's numbers.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qev_js::canvas {

struct DrawOp {
  uint8_t code;
  std::vector<double> operands;
};

struct Drawing {
  std::vector<DrawOp> ops;
  size_t values = 0;  // script values the operations refer to by index
};

// The name of an operation code (empty for an unknown one).
std::string draw_op_name(uint8_t code);

// The operations of a recording, or the error text of a malformed one.
std::variant<Drawing, std::string> canvas_recording_decode(const std::vector<double>& recording, size_t values);

}  // namespace qev_js::canvas
