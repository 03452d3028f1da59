// The "qev/animated" side of the value protocol: animation configurations, interpolation
// output ranges, composite animations and the decoder of one animated-value operation.
// Every failure is a script exception left pending (the readers answer none).
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qev-core/src/animation/easing.h"
#include "qev-core/src/animation/motion.h"
#include "qev-js/src/protocol_values.h"

namespace qev_js {

using qev_core::animation::AnimationConfig;
using qev_core::animation::CompositeAnimationSpec;
using qev_core::animation::Easing;

std::optional<AnimationConfig> animation_config_from_script(JSContext* ctx, JSValueConst value);

namespace output_range {
struct Numbers {
  std::vector<float> values;  // angles in degrees
};
struct Colors {
  std::vector<uint32_t> values;  // packed as the colour parser packs them
};
}  // namespace output_range
using OutputRange = std::variant<output_range::Numbers, output_range::Colors>;

std::optional<OutputRange> output_range_from_script(JSContext* ctx, JSValueConst value);

inline constexpr uint32_t kCompositeMaxDepth = 64;

std::optional<CompositeAnimationSpec> composite_from_script(JSContext* ctx, JSValueConst value, uint32_t depth);
// The children of a sequence or parallel object, each read one level deeper.
std::optional<std::vector<CompositeAnimationSpec>> composite_children_from_script(JSContext* ctx, JSValueConst object,
                                                                                  uint32_t depth);
// The animated-value ids of the nine motion property slots; missing ones are 0.
std::array<uint32_t, 9> motion_node_slots(const std::vector<double>& nodes);
// Where each of the nine motion properties starts; never fails.
std::array<std::optional<float>, 9> motion_start_values(JSContext* ctx, JSValueConst motion);

enum class Extrapolate : uint8_t { Extend, Clamp, Identity };
enum class MathOperator : uint8_t { Modulo, Add, Subtract, Multiply, Divide };

Extrapolate extrapolate_from_name(const std::string& name);
MathOperator math_operator_from_name(const std::string& name);

namespace op {
struct CreateValue { int32_t id; float value; };
struct Interpolate {
  int32_t id;
  int32_t input;
  std::vector<float> input_range;
  OutputRange output_range;
  Extrapolate extrapolate_left;
  Extrapolate extrapolate_right;
  Easing easing;
};
struct Math { int32_t id; MathOperator op; NumberOrAnimated a; NumberOrAnimated b; };
struct SetValue { int32_t id; float value; };
struct Animate { int32_t id; int32_t request; AnimationConfig config; };
struct StopNode { int32_t id; };
struct DropNode { int32_t id; };
struct DiffClamp { int32_t id; int32_t input; float min; float max; bool snap; };
struct StartComposite { int32_t id; CompositeAnimationSpec composite; };
struct StopComposite { int32_t id; };
struct ResetComposite { int32_t id; };
struct DropComposite { int32_t id; };
struct SetOffset { int32_t id; float value; };
struct FlattenOffset { int32_t id; };
struct ExtractOffset { int32_t id; };
struct RequestValue { int32_t id; int32_t request; };
}  // namespace op

// In operation-code order (0 to 15).
using AnimatedOp = std::variant<op::CreateValue, op::Interpolate, op::Math, op::SetValue, op::Animate, op::StopNode,
                                op::DropNode, op::DiffClamp, op::StartComposite, op::StopComposite, op::ResetComposite,
                                op::DropComposite, op::SetOffset, op::FlattenOffset, op::ExtractOffset,
                                op::RequestValue>;

// Decodes one operation array [code, id, ...arguments].
std::optional<AnimatedOp> animated_op_from_args(JSContext* ctx, JSValueConst args);

}  // namespace qev_js
