// The resource layouts every custom shader is compiled against, and the completion of the
// read-back mapping of a rendered frame.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "qev-engine/src/gpu.h"

namespace qev_engine {

// Index 0: per-frame values; 1: plus the shader's own values; 2: per-frame values and four
// pictures; 3: all of them. Binding numbers are the same in every layout.
using ShaderLayouts = std::array<std::shared_ptr<gpu::BindGroupLayout>, 4>;
ShaderLayouts make_shader_bind_group_layouts(gpu::Device& device);

inline constexpr std::uint8_t kReadbackFinished = 2;

struct ReadbackCompletion {
  std::atomic<std::uint8_t> status{0};
};

// The callable handed to the mapping: stores the result code with the finished bit and
// drops its share of the record.
std::function<void(std::uint8_t result)> readback_map_done(std::shared_ptr<ReadbackCompletion> completion);

}  // namespace qev_engine
