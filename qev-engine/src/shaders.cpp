/*
 * Builds the four bind group layouts that custom shaders are compiled against, and the callback
 * that a read-back mapping reports to. The layouts come from three building blocks: the per-frame
 * uniform buffer at binding 0, the shader's own uniform buffer at binding 1, and a sampler at
 * binding 2 followed by four float textures at bindings 3 to 6. The callback writes the mapping's
 * result into a shared completion record.
 */
#include "qev-engine/src/shaders.h"

namespace qev_engine {

using namespace gpu;

ShaderLayouts make_shader_bind_group_layouts(Device& device) {
  const BindGroupLayoutEntry frame{0, kVertex | kFragment, UniformBufferBinding{}, std::nullopt};
  const BindGroupLayoutEntry own{1, kVertex | kFragment, UniformBufferBinding{}, std::nullopt};
  std::vector<BindGroupLayoutEntry> pictures = {{2, kFragment, FilteringSamplerBinding{}, std::nullopt}};
  for (std::uint32_t slot = 0; slot < 4; ++slot)
    pictures.push_back({3 + slot, kFragment, FloatTextureBinding{}, std::nullopt});

  // `head` is taken by value, so each combination is a new list and `frame`, `own` and `pictures`
  // stay unchanged for the next one.
  auto with = [](std::vector<BindGroupLayoutEntry> head, const std::vector<BindGroupLayoutEntry>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The order here sets the layout index. Index 2 has no binding 1, while bindings 2 to 6 keep
  // their numbers in every layout.
  const std::array<std::vector<BindGroupLayoutEntry>, 4> lists = {
      std::vector{frame}, std::vector{frame, own}, with({frame}, pictures), with({frame, own}, pictures)};
  ShaderLayouts out;
  for (std::size_t i = 0; i < lists.size(); ++i)
    out[i] = device.create_bind_group_layout(BindGroupLayoutDescriptor{"qev shader", lists[i]});
  return out;
}

std::function<void(std::uint8_t)> readback_map_done(std::shared_ptr<ReadbackCompletion> completion) {
  return [completion = std::move(completion)](std::uint8_t result) mutable {
    if (!completion) return;
    // The result is ORed with the finished bit (2), so a result of 1 is stored as 3. A release
    // store lets a reader that acquire-loads the bit also see the writes made before it.
    completion->status.store(static_cast<std::uint8_t>(result | kReadbackFinished), std::memory_order_release);
    // The record's share is released after the first call, so any later call returns at the null
    // check.
    completion.reset();
  };
}

}  // namespace qev_engine
