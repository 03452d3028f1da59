// The small graphics interface the custom-shader renderer draws through, in the shape of
// the WebGPU model: a device makes resource layouts whose problems are reported by the
// device, not at the call. `RecordingDevice` keeps what it was asked to make; a software
// renderer implements the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qev_engine::gpu {

enum ShaderStage : std::uint32_t { kVertex = 1, kFragment = 2 };

struct UniformBufferBinding {
  bool has_dynamic_offset = false;
  std::optional<std::uint64_t> min_binding_size;
  bool operator==(const UniformBufferBinding&) const = default;
};
struct FilteringSamplerBinding {
  bool operator==(const FilteringSamplerBinding&) const = default;
};
struct FloatTextureBinding {  // a two-dimensional, filterable, single-sampled view
  bool filterable = true;
  bool multisampled = false;
  bool operator==(const FloatTextureBinding&) const = default;
};
using BindingResource = std::variant<UniformBufferBinding, FilteringSamplerBinding, FloatTextureBinding>;

struct BindGroupLayoutEntry {
  std::uint32_t binding = 0;
  std::uint32_t visibility = 0;  // ShaderStage bits
  BindingResource resource;
  std::optional<std::uint32_t> count;  // array count; none here
  bool operator==(const BindGroupLayoutEntry&) const = default;
};

struct BindGroupLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

struct BindGroupLayout {
  BindGroupLayoutDescriptor descriptor;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& descriptor) = 0;
};

class RecordingDevice final : public Device {
 public:
  std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& descriptor) override {
    std::lock_guard lk(m_);
    auto layout = std::make_shared<BindGroupLayout>(BindGroupLayout{descriptor});
    made_.push_back(layout);
    return layout;
  }
  std::vector<std::weak_ptr<BindGroupLayout>> made() const {
    std::lock_guard lk(m_);
    return made_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::weak_ptr<BindGroupLayout>> made_;
};

}  // namespace qev_engine::gpu
